#include "detect/modMei.h"

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/failure.h"
#include "platform/file_open.h"
#include "platform/win32_file_api.h"

namespace modMei {

namespace {

namespace w32 = platform::win32api;

constexpr std::int64_t kLongFile = 4520;
// Where the windows lie: near the start of a short file, past 3910 in a long one.
constexpr std::int64_t kShortA = 0;
constexpr std::int64_t kShortB = 400;
constexpr std::int64_t kLongA = 3910;
constexpr std::int64_t kLongB = 4310;
constexpr std::int32_t kShortBound = 202;

// A window's bytes, all zero at first: on the stack for the window length
// the scanner passes, so that no fingerprint allocates one.
class Window {
 public:
  explicit Window(std::size_t size) : size_(size) {
    if (size > sizeof inline_) heap_.assign(size, 0);
  }
  unsigned char* data() { return size_ > sizeof inline_ ? heap_.data() : inline_; }
  std::size_t size() const { return size_; }
  unsigned char operator[](std::size_t i) const { return size_ > sizeof inline_ ? heap_[i] : inline_[i]; }

 private:
  std::size_t size_;
  unsigned char inline_[256] = {};
  std::vector<unsigned char> heap_;
};

constexpr w32::DWORD kShareAll = w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE;

// Closes the handle on every path out of the read.
class OpenFile {
 public:
  // A file of a listed folder opens through the folder's own handle.
  OpenFile(const std::filesystem::path& path, const platform::Folder* in)
      : handle_(in ? platform::OpenFileAt({in, nullptr}, path.c_str(), w32::FILE_READ_DATA, kShareAll)
                   : w32::CreateFileW(path.c_str(), w32::FILE_READ_DATA, kShareAll, nullptr,
                                      w32::OPEN_EXISTING, 0, 0)) {
    if (handle_ <= 0) platform::Fail("File not found, or not to be opened for reading");
  }
  ~OpenFile() { w32::CloseHandle(handle_); }

  // The length of the file this handle is on, not of whatever the name
  // names by now, with what the layer knows of that file into `opened`.
  std::int64_t Describe(platform::DetectedFile& opened) const {
    const std::int64_t length = platform::DescribeHandle(handle_, opened);
    if (length < 0) platform::Fail("cannot measure the file");
    return length;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Reads up to window.size() bytes from offset; the end of the file is no failure.
  void Read(w32::LONG offset, Window& window) const {
    if (w32::SetFilePointer(handle_, offset, nullptr, w32::FILE_BEGIN) == w32::INVALID_SET_FILE_POINTER)
      platform::Fail("cannot seek in the file");
    w32::DWORD done = 0;
    if (!w32::ReadFile(handle_, window.data(), static_cast<w32::DWORD>(window.size()), &done, nullptr))
      platform::Fail("cannot read the file");
  }

 private:
  w32::HANDLE handle_;
};

// Upper-case hexadecimal of the value at `out`; gives the end.
char* Hex(char* out, char* end, std::int32_t value) {
  char* const last = std::to_chars(out, end, static_cast<std::uint32_t>(value), 16).ptr;
  for (char* c = out; c != last; ++c)
    if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
  return last;
}

// Sum of the cubes of elements 1..bound, exact: a cube is below 2^24, so
// 64 bits hold any sum a window can have, and the sums run without a check
// per element (the checks below find where one passes).
constexpr auto kCubes = [] {
  std::array<std::int32_t, 256> cubes{};
  for (std::int32_t x = 0; x < 256; ++x) cubes[static_cast<std::size_t>(x)] = x * x * x;
  return cubes;
}();

std::int64_t SumOfCubes(const unsigned char* v, std::int32_t bound) {
  // Four sums side by side, so that the additions do not wait on each other.
  std::int64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::int32_t j = 1;
  for (; j <= bound - 3; j += 4) {  // not j + 3: bound may be near the 32-bit end
    s0 += kCubes[v[j]];
    s1 += kCubes[v[j + 1]];
    s2 += kCubes[v[j + 2]];
    s3 += kCubes[v[j + 3]];
  }
  for (; j <= bound; ++j) s0 += kCubes[v[j]];
  return s0 + s1 + s2 + s3;
}

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// What the open knew of the file goes into `opened` (all but its path).
void CheckWindowLength(std::int32_t n) {
  if (n < 0 || n == std::numeric_limits<std::int32_t>::max())
    platform::Fail("Subscript out of range: window length");
}

// The fingerprint of windows a and b (n+1 bytes each) of a file on that side of 4520 bytes.
std::string FromWindows(const unsigned char* a, const unsigned char* b, bool shortFile, std::int32_t n) {
  // A short file sums a fixed 202 elements whatever n is.
  const std::int32_t bound = shortFile ? kShortBound : n;
  if (bound > n) platform::Fail("Subscript out of range: window shorter than 202");

  const std::int64_t wideA = SumOfCubes(a, bound);
  const std::int64_t wideB = SumOfCubes(b, bound);
  if (wideB > kInt32Max) {
    // Window B adds in 32 bits: the first element that takes it past fails.
    std::int64_t sumB = 0;
    std::int32_t j = 1;
    for (; j <= bound; ++j) {
      const std::int64_t v = b[static_cast<std::size_t>(j)];
      sumB += v * v * v;
      if (sumB > kInt32Max) break;
    }
    platform::Fail("Overflow: window B's sum passes 2147483647 at element " + std::to_string(j));
  }
  if (wideA > kInt32Max) {
    // Window A adds in doubles, exact below 2^53; past that the text gives
    // the double's own rounded sum.
    double sumA = static_cast<double>(wideA);
    if (wideA >= (std::int64_t{1} << 53)) {
      sumA = 0;
      for (std::int32_t j = 1; j <= bound; ++j) {
        const double v = a[static_cast<std::size_t>(j)];
        sumA += v * v * v;
      }
    }
    platform::Fail("Overflow: window A's sum " + std::to_string(static_cast<long long>(sumA)) +
                   " passes 2147483647");
  }

  char text[64];
  char* end = Hex(text, text + 16, static_cast<std::int32_t>(wideA));
  end = Hex(end, end + 16, static_cast<std::int32_t>(wideB));
  for (const char* c = kSuffix; *c != '\0'; ++c) *end++ = *c;
  return std::string(text, end);
}

std::string FingerprintOf(const std::filesystem::path& path, std::int32_t n, const platform::Folder* in,
                          platform::DetectedFile& opened) {
  CheckWindowLength(n);
  Window a(static_cast<std::size_t>(n) + 1);
  Window b(static_cast<std::size_t>(n) + 1);

  // Length, bytes and identity all come from the one open, so a name
  // swapped meanwhile cannot mix two files.
  bool shortFile = false;
  {
    const OpenFile file(path, in);
    shortFile = file.Describe(opened) < kLongFile;
    file.Read(static_cast<w32::LONG>(shortFile ? kShortA : kLongA), a);
    file.Read(static_cast<w32::LONG>(shortFile ? kShortB : kLongB), b);
  }
  return FromWindows(a.data(), b.data(), shortFile, n);
}

}  // namespace

std::string Fingerprint(const std::filesystem::path& path, std::int32_t n) {
  platform::DetectedFile opened;
  return FingerprintOf(path, n, nullptr, opened);
}

Fingerprinted ComputeFingerprint(const std::filesystem::path& path, std::int32_t n, platform::TextBox& Text1,
                                 const platform::Folder* in) {
  // On a failure the slot keeps the last fingerprint, and nothing is given
  // back that a check could take for this file's.
  Fingerprinted out;
  out.text = FingerprintOf(path, n, in, out.file);
  Text1.SetText(out.text);
  out.file.path = path;
  out.folder = in;
  return out;
}

Fingerprinted ComputeFingerprint(const std::filesystem::path& path, std::int32_t n, platform::TextBox& Text1,
                                 const platform::FileRead& read, const platform::Folder& in) {
  CheckWindowLength(n);
  // The read is paired with its file by the walk's order alone: a read of
  // another name must not lend its bytes to this one.
  if (read.name != path.filename().native()) platform::Fail("the read is of another file");
  using Outcome = platform::FileRead::Outcome;
  switch (read.outcome) {
    case Outcome::kRead:
      break;
    case Outcome::kTimedOut:
      platform::Fail("the file's file system does not answer");
    case Outcome::kSkipped:
      platform::Fail("the file system of the file's folder does not answer");
    case Outcome::kFailed:
    case Outcome::kNotRegular:
      platform::Fail("File not found, or not to be opened for reading");
  }
  // The open at the file's turn would be refused by the process's own
  // handles (a file the monitor holds): so is what was read of it.
  if (!platform::OpenAdmitted(read.identity, w32::FILE_READ_DATA, kShareAll))
    platform::Fail("File not found, or not to be opened for reading");
  const std::size_t size = static_cast<std::size_t>(n) + 1;
  if (read.a.size() != size || read.b.size() != size)
    platform::Fail("the file was read for another window length");
  Fingerprinted out;
  out.text = FromWindows(read.a.data(), read.b.data(), read.length < kLongFile, n);
  Text1.SetText(out.text);
  out.file = {path, read.identity};
  platform::DescribeFolder(in, out.file);
  out.folder = &in;
  return out;
}

platform::WindowPlan Plan(std::int32_t n) {
  CheckWindowLength(n);
  platform::WindowPlan plan;
  plan.size = static_cast<std::size_t>(n) + 1;
  plan.longFrom = kLongFile;
  plan.shortA = kShortA;
  plan.shortB = kShortB;
  plan.longA = kLongA;
  plan.longB = kLongB;
  return plan;
}

}  // namespace modMei
