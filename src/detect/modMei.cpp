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
                                 w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE, nullptr,
                                 w32::OPEN_EXISTING, 0, 0)) {
    if (handle_ <= 0) platform::Fail("cannot open the file for reading");
  }
  ~OpenFile() { w32::CloseHandle(handle_); }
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

std::string Fingerprint(const std::filesystem::path& path, std::int32_t n) {
  if (n < 0 || n == std::numeric_limits<std::int32_t>::max()) platform::Fail("Subscript out of range: window length");
  std::vector<unsigned char> a(static_cast<std::size_t>(n) + 1, 0);
  std::vector<unsigned char> b(static_cast<std::size_t>(n) + 1, 0);

  const std::int64_t length = platform::FileLen(path);
  const bool shortFile = length < kLongFile;
  {
    const OpenFile file(path);
    file.Read(shortFile ? 0 : 3910, a);
    file.Read(shortFile ? 400 : 4310, b);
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

void ComputeFingerprint(const std::filesystem::path& path, std::int32_t n) {
  const std::string fingerprint = Fingerprint(path, n);
  platform::Form1().Text1().SetText(fingerprint);
}

}  // namespace modMei
