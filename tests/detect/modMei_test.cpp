/*
 * Checks modMei's fingerprint of a file. Each of two windows sums the cubes of its element bytes,
 * and the two sums are written as upper-case hex without leading zeros or a separator, followed by
 * a fixed tail. Files shorter than 4520 bytes use windows that start at offsets 0 and 400, longer
 * ones at 3910 and 4310, and element 0 of each window is never summed. Fingerprint returns the
 * text; ComputeFingerprint also writes it into a window's text slot and returns what it read.
 * Overflowing sums, unreadable paths and some window lengths throw platform::Failure.
 */
#include "detect/modMei.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/failure.h"
#include "platform/filesystem.h"
#include "platform/memory_window.h"
#include "platform/win32_file_api.h"
#include "support/modules.h"
#include "support/tempdir.h"

namespace {

const std::string kSuffix = "79914R102910492019018";

std::string Bytes(std::size_t count, unsigned char value) {
  return std::string(count, static_cast<char>(value));
}

// Byte k is k mod 256, so every offset has a known value that is mostly non-zero.
std::string Ramp(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<char>(k % 256);
  return out;
}

// `base` with the given offsets set to `value`. Not inlined: GCC 12 at -O3
// warns falsely (-Wstringop-overflow) where it is.
[[gnu::noinline]] std::string With(std::string base, std::initializer_list<std::size_t> offsets,
                                   unsigned char value) {
  for (std::size_t k : offsets) base[k] = static_cast<char>(value);
  return base;
}

class FingerprintTest : public testsupport::ModulesTest {
 protected:
  void SetUp() override { ModulesTest::SetUp(); }

  std::string Of(const std::string& bytes) {
    std::string name(1, 'f');  // not "f" + ...: GCC 12 warns falsely (-Wrestrict) at -O3
    name += std::to_string(++files);
    return modMei::Fingerprint(dir.Write(name, bytes), 202);
  }

  testsupport::TempDir dir;
  platform::MemoryWindow window;
  int files = 0;
};

// Bytes 1 to 10 sit at offsets 0 to 9. Window A sums offsets 1 to 9, 2 cubed through 10 cubed =
// 3024 = BD0, and window B gives 0. For 600 bytes of 1, window A sums 202 = CA, but window B sees
// only offsets 401 to 599, so 199 = C7. For 203 bytes of DB, the sum is 219 cubed × 202 =
// 2121698718.
TEST_F(FingerprintTest, WorkedExamples) {
  std::string tenBytes;
  for (int i = 1; i <= 10; ++i) tenBytes += static_cast<char>(i);
  struct Case {
    const char* what;
    std::string bytes;
    std::string fingerprint;
  } cases[] = {
      {"empty", "", "00" + kSuffix},
      {"zero bytes, short", Bytes(3000, 0), "00" + kSuffix},
      {"zero bytes, long", Bytes(9000, 0), "00" + kSuffix},
      {"a single byte", Bytes(1, 0xFF), "00" + kSuffix},
      {"01 02 .. 0A", tenBytes, "BD00" + kSuffix},
      {"600 bytes of 01", Bytes(600, 1), "CAC7" + kSuffix},
      {"1000 bytes of 01", Bytes(1000, 1), "CACA" + kSuffix},
      {"203 bytes of DB", Bytes(203, 0xDB), "7E768D9E0" + kSuffix},
      {"5000 bytes k mod 256", Ramp(5000), "3F224E4729D83037" + kSuffix},
      // The parts are joined without a separator: 18 and 3, 1 and 35.
      {"sum A 18, sum B 3", With(With(Bytes(404, 0), {1, 2}, 2), {3, 4, 401, 402, 403}, 1), "123" + kSuffix},
      {"sum A 1, sum B 35", With(With(With(Bytes(404, 0), {1}, 1), {401}, 3), {402}, 2), "123" + kSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Of(c.bytes), c.fingerprint);
  }
}

// 220 cubed × 202 is 2150896000, past 2147483647, so 203 bytes of DC fail in window A with that
// sum in the text.
TEST_F(FingerprintTest, OverflowsFail) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string says;
  } cases[] = {
      {"203 bytes of DC: sum A", Bytes(203, 0xDC), "window A's sum 2150896000 passes"},
      {"401 zero bytes then 202 of FF: sum B", Bytes(401, 0) + Bytes(202, 0xFF), "element 130"},
      {"both windows overflow: B is summed first", Bytes(700, 0xFF), "window B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Of(c.bytes);
      ADD_FAILURE() << "no failure";
    } catch (const platform::Failure& f) {
      EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos) << f.what();
    }
  }
}

// 4519 bytes is still short, so both windows see only ones and give CACA; at 4520 the windows move
// to offsets 3911 onward, where every byte is 2.
TEST_F(FingerprintTest, LengthThresholdMovesTheWindows) {
  // Ones up to offset 3910, twos from 3911 on.
  const auto file = [](std::size_t length) {
    std::string s = Bytes(length, 1);
    for (std::size_t k = 3911; k < length; ++k) s[k] = 2;
    return s;
  };
  EXPECT_EQ(Of(file(4519)), "CACA" + kSuffix);
  EXPECT_EQ(Of(file(4520)), "650650" + kSuffix);  // 202 * 8 each
}

// Offsets just outside each window do not change the fingerprint: the uncounted element 0, the
// byte after the last element and the gap between windows. Offset 202, the last element of short
// window A, and 4512, the last of long window B, do change it.
TEST_F(FingerprintTest, OnlyCountedOffsetsMatter) {
  struct Case {
    const char* what;
    std::string base;
    std::initializer_list<std::size_t> outside;
  } cases[] = {
      {"short file", Ramp(4000), {0, 203, 300, 400, 603, 3999}},
      {"long file", Ramp(6000), {0, 1, 3910, 4113, 4310, 4513, 5999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Of(With(c.base, c.outside, 0xFF)), Of(c.base));
  }
  // A one-byte file sums nothing, whatever its byte is.
  EXPECT_EQ(Of(Bytes(1, 0x41)), Of(Bytes(1, 0)));
  EXPECT_NE(Of(With(Ramp(4000), {202}, 0xFF)), Of(Ramp(4000)));
  EXPECT_NE(Of(With(Ramp(6000), {4512}, 0xFF)), Of(Ramp(6000)));
}

// A failing compute leaves the slot holding the last good fingerprint, whether the path is
// missing, is a folder or holds an overflowing file.
TEST_F(FingerprintTest, FailureKeepsThePreviousFingerprintInTheSlot) {
  modMei::ComputeFingerprint(dir.Write("good", Bytes(1000, 1)), 202, window.Text1());
  EXPECT_EQ(window.slot.text, "CACA" + kSuffix);

  const std::filesystem::path failing[] = {dir.path() / "missing", dir.path(),
                                           dir.Write("overflow", Bytes(203, 0xDC))};
  for (const auto& path : failing) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(modMei::ComputeFingerprint(path, 202, window.Text1()), platform::Failure);
    EXPECT_EQ(window.slot.text, "CACA" + kSuffix);
  }
}

// What a fingerprint read carries the walk's top folder for a file of a
// listed folder, and none for a file opened by its path.
TEST_F(FingerprintTest, ReadCarriesTheWalksTopOnlyForItsFiles) {
  // The file under top is read twice through the same folder; both reads carry top, the file's
  // path and that folder object.
  const auto top = dir.path() / "top";
  const auto inWalk = dir.Write("top/a", Bytes(10, 1));
  const auto outside = dir.Write("b", Bytes(10, 1));
  {
    const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(top);
    for (int i = 0; i < 2; ++i) {
      const modMei::Fingerprinted read =
          modMei::ComputeFingerprint(inWalk, 202, window.Text1(), folder.get());
      EXPECT_EQ(read.file.top, top);
      EXPECT_EQ(read.file.path, inWalk);
      EXPECT_EQ(read.folder, folder.get());
    }
  }
  // A file opened by its path has no walk top and no folder, but its identity is still read.
  const modMei::Fingerprinted read = modMei::ComputeFingerprint(outside, 202, window.Text1());
  EXPECT_TRUE(read.file.top.empty());
  EXPECT_TRUE(read.file.identity.known);
  EXPECT_EQ(read.folder, nullptr);
}

// A handle that shares write and delete but not read keeps modMei from reading the file; once it
// closes, the file fingerprints as 1000 ones do.
TEST_F(FingerprintTest, FileHeldWithoutReadSharingCannotBeFingerprinted) {
  namespace w32 = platform::win32api;
  const auto path = dir.Write("held", Bytes(1000, 1));
  const w32::HANDLE held =
      w32::CreateFileW(path.c_str(), w32::FILE_READ_DATA, w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE,
                       nullptr, w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_GT(held, 0);
  EXPECT_THROW(modMei::Fingerprint(path, 202), platform::Failure);
  w32::CloseHandle(held);
  EXPECT_EQ(modMei::Fingerprint(path, 202), "CACA" + kSuffix);
}

// A long file of ones sums n elements per window, so n = 10 gives A twice and 203 gives CB twice.
// The short file still gives CACA with 300 but fails with 10 or -1.
TEST_F(FingerprintTest, WindowLength) {
  // A short file always sums 202 elements; a long one sums n.
  const auto shortFile = dir.Write("short", Bytes(1000, 1));
  const auto longFile = dir.Write("long", Bytes(5000, 1));
  EXPECT_EQ(modMei::Fingerprint(shortFile, 300), "CACA" + kSuffix);
  // Lengths of every remainder by four.
  EXPECT_EQ(modMei::Fingerprint(longFile, 10), "AA" + kSuffix);
  EXPECT_EQ(modMei::Fingerprint(longFile, 12), "CC" + kSuffix);
  EXPECT_EQ(modMei::Fingerprint(longFile, 13), "DD" + kSuffix);
  EXPECT_EQ(modMei::Fingerprint(longFile, 203), "CBCB" + kSuffix);
  EXPECT_THROW(modMei::Fingerprint(shortFile, 10), platform::Failure);
  EXPECT_THROW(modMei::Fingerprint(shortFile, -1), platform::Failure);
}

}  // namespace
