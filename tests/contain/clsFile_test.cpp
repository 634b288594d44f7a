/*
 * Tests for clsFile, which wraps files in integer handles. VbOpenFile takes a path, an access
 * mode, a share mode and an optional FileAt, and returns a positive handle or 0. VbFileLen,
 * VbReadFileB and VbCloseFile then work on that handle, and VbCloseFile returns nonzero on
 * success. Handles are not tied to the object that opened them, so any clsFile can use or close
 * them. Each fixture test gets a fresh temporary folder that holds a ten-byte file.
 */
#include "contain/clsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/file_open.h"
#include "platform/fileinfo.h"
#include "platform/runtime.h"
#include "support/fake_runtime.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Turns a read buffer into a string so it can be compared with the expected text.
std::string Bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

class ClsFile : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // The ten bytes make the whole-file read in ReadCodesAndRanges a length of 10.
  fs::path ten = dir.Write("ten.bin", "0123456789");
  clsFile f;
};

// On the second pass every yield throws through platform::Fail, yet the counts still reach 1 after
// construction and 2 after destruction, and nothing escapes the scope.
TEST(ClsFileYield, CreatingAndDestroyingYieldOnceAndSwallowFailures) {
  testsupport::FakeRuntime rt;
  bool failing = false;
  rt.onYield = [&] {
    if (failing) platform::Fail("yield failed");
  };
  platform::SetRuntime(&rt);
  for (const bool fails : {false, true}) {
    rt.yields = 0;
    failing = fails;
    {
      clsFile f;
      EXPECT_EQ(rt.yields, 1);
    }
    EXPECT_EQ(rt.yields, 2);
  }
  // Detaches the fake before it goes out of scope, so later tests never yield into a dead object.
  platform::SetRuntime(nullptr);
}

TEST_F(ClsFile, UnknownAccessModeNeitherOpensNorCreates) {
  for (int mode : {0, 5, -1}) {
    // Access modes outside 1..4 return 0 for an existing file as well as a new one.
    EXPECT_EQ(f.VbOpenFile(ten, mode, 4), 0) << mode;
    EXPECT_EQ(f.VbOpenFile(dir.path() / "new.bin", mode, 4), 0) << mode;
    EXPECT_FALSE(fs::exists(dir.path() / "new.bin")) << mode;
  }
}

TEST_F(ClsFile, UnknownShareModeSharesNothing) {
  for (int share : {0, 5}) {
    const auto h = f.VbOpenFile(ten, 1, share);
    ASSERT_GT(h, 0) << share;
    // While h holds the file with share mode 0 or 5, every mode opened with share mode 4 is
    // refused, just as in an exclusive open.
    for (int mode : {1, 2, 3, 4}) EXPECT_EQ(f.VbOpenFile(ten, mode, 4), 0) << share << "/" << mode;
    // Closes h on each pass so the next share value starts with the file free.
    EXPECT_NE(f.VbCloseFile(h), 0);
  }
}

TEST_F(ClsFile, MissingPath) {
  struct Case {
    int mode;
    bool opens;
  } cases[] = {{1, false}, {2, true}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    const fs::path p = dir.path() / ("missing" + std::to_string(c.mode));
    const auto h = f.VbOpenFile(p, c.mode, 4);
    EXPECT_EQ(h > 0, c.opens) << c.mode;
    EXPECT_EQ(fs::exists(p), c.opens) << c.mode;
    if (h > 0) {
      EXPECT_EQ(f.VbFileLen(h), 0);
      f.VbCloseFile(h);
    }
  }
  // Creating fails when the parent folders are missing, because no folders are made.
  EXPECT_EQ(f.VbOpenFile(dir.path() / "no" / "such" / "folder", 2, 4), 0);
}

TEST_F(ClsFile, HeldFileRefusesReadersAndAdmitsWriters) {
  const auto held = f.VbOpenFile(ten, 1, 2);
  ASSERT_GT(held, 0);
  struct Case {
    int mode;
    bool opens;
  } cases[] = {{1, false}, {2, true}, {3, false}, {4, false}};
  for (const auto& c : cases) {
    const auto h = f.VbOpenFile(ten, c.mode, 4);
    EXPECT_EQ(h > 0, c.opens) << c.mode;
    if (h > 0) f.VbCloseFile(h);
  }
  f.VbCloseFile(held);
  // Once held is closed, a reader opens again, so the close released the share lock.
  const auto after = f.VbOpenFile(ten, 1, 4);
  EXPECT_GT(after, 0);
  f.VbCloseFile(after);
}

// An open bound to a file's identity opens only that file and is never
// retried by a name that would drop the binding.
TEST_F(ClsFile, ABoundOpenAdmitsOnlyItsFile) {
  const fs::path other = dir.Write("other.bin", "another file");
  const platform::FileIdentity id = platform::IdentifyFile(ten);
  ASSERT_TRUE(id.known);
  // The second field points at the identity of ten, so only a file with that identity may open.
  const platform::FileAt at{nullptr, &id};
  EXPECT_EQ(f.VbOpenFile(other, 1, 2, &at), 0) << "another file was opened";
  EXPECT_EQ(f.VbOpenFile(dir.path() / "missing.bin", 2, 4, &at), 0) << "a bound open created a file";
  EXPECT_FALSE(fs::exists(dir.path() / "missing.bin"));
  const auto h = f.VbOpenFile(ten, 1, 2, &at);
  EXPECT_GT(h, 0);
  if (h > 0) f.VbCloseFile(h);
}

TEST_F(ClsFile, PathWithNulOpensNothing) {
  // The embedded NUL must not cut the name back to ten, whether the open reads or creates.
  const fs::path::string_type name = ten.native() + fs::path::string_type(1, 0) + fs::path("tail").native();
  EXPECT_EQ(f.VbOpenFile(fs::path(name), 1, 4), 0);
  EXPECT_EQ(f.VbOpenFile(fs::path(name), 2, 4), 0);
}

TEST_F(ClsFile, FileLenKeepsTheLow32BitsSigned) {
  struct Case {
    std::uintmax_t size;
    std::int32_t len;
  } cases[] = {
      {0, 0}, {10, 10}, {(2ull << 30) - 1, 0x7FFFFFFF}, {3ull << 30, -1073741824}, {5ull << 30, 1 << 30}};
  for (const auto& c : cases) {
    // Rewriting sparse.bin empties it before each resize.
    const fs::path p = dir.Write("sparse.bin", "");
    fs::resize_file(p, c.size);
    const auto h = f.VbOpenFile(p, 1, 4);
    ASSERT_GT(h, 0);
    EXPECT_EQ(f.VbFileLen(h), c.len) << c.size;
    f.VbCloseFile(h);
  }
}

TEST_F(ClsFile, ClosedHandle) {
  const auto h = f.VbOpenFile(ten, 1, 4);
  ASSERT_GT(h, 0);
  EXPECT_NE(f.VbCloseFile(h), 0);
  // A second close returns 0. After that the handle is unknown: the length is -1, and a read
  // returns -1 and empties the buffer.
  EXPECT_EQ(f.VbCloseFile(h), 0);
  EXPECT_EQ(f.VbFileLen(h), -1);
  std::vector<std::uint8_t> out{1, 2, 3};
  EXPECT_EQ(f.VbReadFileB(h, 1, 1, out), -1);
  EXPECT_TRUE(out.empty());
}

TEST_F(ClsFile, ReadCodesAndRanges) {
  struct Case {
    std::int32_t start, length, result;
    std::string bytes;
  } cases[] = {
      {1, 10, 10, "0123456789"}, {10, 10, 1, "9"},  // runs past the end: a short read, no error
      {5, 3, 3, "456"},          {8, 5, 3, "789"}, {0, 0, -4, ""},  // the start is tested before the length
      {11, 0, -3, ""},                                              // size + 1
      {11, 5, -3, ""},           {-3, 5, -4, ""},  {1, 0, -5, ""},
      {1, -1, -5, ""},           {1, 11, -6, ""},  {10, 11, -6, ""},
  };
  // Start is 1-based. Codes: -4 for start below 1, -3 for start past the size, -5 for length below
  // 1, -6 for length over the size. Start 8, length 5 reads bytes 8..10, giving "789" and a result
  // of 3.
  const auto h = f.VbOpenFile(ten, 1, 4);
  ASSERT_GT(h, 0);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(4, 'x');  // emptied on every call
    EXPECT_EQ(f.VbReadFileB(h, c.start, c.length, out), c.result) << c.start << "," << c.length;
    EXPECT_EQ(Bytes(out), c.bytes) << c.start << "," << c.length;
  }
  f.VbCloseFile(h);
}

TEST_F(ClsFile, ReadCodesOfWholeFileSizes) {
  struct Case {
    std::uintmax_t size;
    std::int32_t result;
  } cases[] = {{0, -2}, {3ull << 30, -1}};
  for (const auto& c : cases) {
    const fs::path p = dir.Write("sparse.bin", "");
    fs::resize_file(p, c.size);
    const auto h = f.VbOpenFile(p, 1, 4);
    ASSERT_GT(h, 0);
    std::vector<std::uint8_t> out(3, 'x');
    EXPECT_EQ(f.VbReadFileB(h, 1, 1, out), c.result) << c.size;
    EXPECT_TRUE(out.empty());
    f.VbCloseFile(h);
  }
}

TEST_F(ClsFile, HandleWithoutReadRightReadsNothing) {
  const auto h = f.VbOpenFile(ten, 2, 4);
  ASSERT_GT(h, 0);
  std::vector<std::uint8_t> out(3, 'x');
  // A mode-2 handle reads nothing and returns 0, but the buffer is still emptied.
  EXPECT_EQ(f.VbReadFileB(h, 1, 5, out), 0);
  EXPECT_TRUE(out.empty());
  f.VbCloseFile(h);
}

TEST_F(ClsFile, HandlesOutliveTheObject) {
  std::int32_t h = 0;
  {
    clsFile other;
    h = other.VbOpenFile(ten, 1, 4);
  }
  ASSERT_GT(h, 0);
  // f reads a handle that a destroyed clsFile opened.
  EXPECT_EQ(f.VbFileLen(h), 10);
  EXPECT_NE(f.VbCloseFile(h), 0);
}

}  // namespace
