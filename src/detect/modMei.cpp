#include "detect/modMei.h"

#include <charconv>
#include <limits>
#include <vector>

#include "platform/failure.h"
#include "platform/fileinfo.h"
#include "platform/window.h"
#include "platform/winfile.h"

namespace modMei {

namespace {

namespace w32 = platform::win32;

constexpr std::int64_t kLongFile = 4520;
constexpr std::int32_t kShortBound = 202;

// Closes the handle on every path out of the read.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path)
      : handle_(w32::CreateFileW(path.c_str(), w32::FILE_READ_DATA,
                                 w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE,
                                 nullptr, w32::OPEN_EXISTING, 0, 0)) {
    if (handle_ <= 0) platform::Fail("File not found, or not to be opened for reading");
  }
  ~OpenFile() { w32::CloseHandle(handle_); }

  // The length of the file this handle is on, not of whatever the name
  // names by now.
  std::int64_t Length() const {
    w32::DWORD high = 0;
    const w32::DWORD low = w32::GetFileSize(handle_, &high);
    if (low == w32::INVALID_FILE_SIZE && high == 0) platform::Fail("cannot measure the file");
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
  }
  platform::DetectedFile Identity() const { return platform::IdentifyHandle(handle_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Reads up to window.size() bytes from offset; the end of the file is no failure.
  void Read(w32::LONG offset, std::vector<unsigned char>& window) const {
    if (w32::SetFilePointer(handle_, offset, nullptr, w32::FILE_BEGIN) == w32::INVALID_SET_FILE_POINTER)
      platform::Fail("cannot seek in the file");
    w32::DWORD done = 0;
    if (!w32::ReadFile(handle_, window.data(), static_cast<w32::DWORD>(window.size()), &done, nullptr))
      platform::Fail("cannot read the file");
  }

 private:
  w32::HANDLE handle_;
};

std::string Hex(std::int32_t value) {
  char buffer[16];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(value), 16).ptr;
  std::string out(buffer, end);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

State& state() {
  static State s;
  return s;
}

namespace {

std::string FingerprintOf(const std::filesystem::path& path, std::int32_t n, platform::DetectedFile* opened) {
  if (n < 0 || n == std::numeric_limits<std::int32_t>::max())
    platform::Fail("Subscript out of range: window length");
  std::vector<unsigned char> a(static_cast<std::size_t>(n) + 1, 0);
  std::vector<unsigned char> b(static_cast<std::size_t>(n) + 1, 0);

  // Length, bytes and identity all come from the one open, so a name
  // swapped meanwhile cannot mix two files.
  bool shortFile = false;
  {
    const OpenFile file(path);
    shortFile = file.Length() < kLongFile;
    file.Read(shortFile ? 0 : 3910, a);
    file.Read(shortFile ? 400 : 4310, b);
    if (opened) *opened = file.Identity();
  }

  // A short file sums a fixed 202 elements whatever n is.
  const std::int32_t bound = shortFile ? kShortBound : n;
  if (bound > n) platform::Fail("Subscript out of range: window shorter than 202");

  double sumA = 0;
  for (std::int32_t j = 1; j <= bound; ++j) {
    const double v = a[static_cast<std::size_t>(j)];
    sumA += v * v * v;
  }
  std::int32_t sumB = 0;
  for (std::int32_t j = 1; j <= bound; ++j) {
    const std::int32_t v = b[static_cast<std::size_t>(j)];
    const std::int32_t cube = v * v * v;
    if (sumB > std::numeric_limits<std::int32_t>::max() - cube)
      platform::Fail("Overflow: window B's sum passes 2147483647 at element " + std::to_string(j));
    sumB += cube;
  }
  if (sumA > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    platform::Fail("Overflow: window A's sum " + std::to_string(static_cast<long long>(sumA)) +
                   " passes 2147483647");

  return Hex(static_cast<std::int32_t>(sumA)) + Hex(sumB) + kSuffix;
}

}  // namespace

std::string Fingerprint(const std::filesystem::path& path, std::int32_t n) {
  return FingerprintOf(path, n, nullptr);
}

void ComputeFingerprint(const std::filesystem::path& path, std::int32_t n) {
  State& s = state();
  // The slot keeps the last fingerprint on a failure; what it was of stays
  // unknown, so no later check can take it for this file's.
  s.fingerprinted = {};
  platform::DetectedFile opened;
  const std::string fingerprint = FingerprintOf(path, n, &opened);
  platform::Form1().Text1().SetText(fingerprint);
  opened.path = path;
  s.fingerprinted = std::move(opened);
}

}  // namespace modMei
