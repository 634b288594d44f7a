/*
 * Checks FileList and how Folder::ListFiles relates to Files. A FileList gives prefix plus name in
 * insertion order, with odd bytes kept, and can be walked repeatedly. A folder that supplies only
 * Files gets it back unchanged from ListFiles. The native folder's compact listing must match its
 * own Files exactly, both in a prepared temporary directory and at the root. The Walked helper
 * drains a fresh cursor; Next returns false once the list is exhausted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

Paths Walked(const platform::FileList& list) {
  Paths out;
  fs::path path;
  for (auto cursor = list.Walk(); cursor.Next(path);) out.push_back(path);
  return out;
}

// A listing without a compact form of its own.
class ListedFolder final : public platform::Folder {
 public:
  explicit ListedFolder(Paths files) : files_(std::move(files)) {}
  fs::path Path() const override { return "/top"; }
  Paths Files() override { return files_; }
  Paths SubFolders() override { return {}; }

 private:
  Paths files_;
};

TEST(FileList, GivesEveryEntryInOrderAsPrefixAndName) {
  const struct {
    const char* what;
    std::string prefix;
    std::vector<std::string> names;
    Paths expected;
  } cases[] = {
      {"empty", "/a/", {}, {}},
      {"one", "/a/", {"x"}, {"/a/x"}},
      {"order kept, odd bytes unchanged",
       "/a b/",
       {"z", "a", "with space", "new\nline", "bad\xff\xfe", "#%;"},
       {"/a b/z", "/a b/a", "/a b/with space", "/a b/new\nline", "/a b/bad\xff\xfe", "/a b/#%;"}},
      {"root", "/", {"etc", "x"}, {"/etc", "/x"}},
      {"no prefix: full paths", "", {"/p/q", "/r"}, {"/p/q", "/r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The prefix is prepended as it stands: "/" with "x" gives "/x", and an empty prefix leaves
    // the names as full paths.
    platform::FileList list(c.prefix);
    for (const std::string& name : c.names) list.Add(name);
    EXPECT_EQ(list.size(), c.names.size());
    EXPECT_EQ(list.empty(), c.names.empty());
    EXPECT_EQ(Walked(list), c.expected);
    // Must equal the first walk, so Walk must leave the list unchanged.
    EXPECT_EQ(Walked(list), c.expected) << "a second walk";
  }
}

TEST(FileList, AListingWithoutItsOwnGivesItsFilesAsTheyAre) {
  const Paths files = {"/top/b", "/top/a", "/elsewhere/c"};
  ListedFolder folder(files);
  EXPECT_EQ(Walked(folder.ListFiles()), files);
  ListedFolder none({});
  EXPECT_TRUE(none.ListFiles().empty());
}

// The native listing's compact form lists what Files() lists, in the same
// order: regular files only, links and FIFOs left out, the root joined with
// one slash.
TEST(FileList, NativeListingGivesWhatFilesGives) {
  testsupport::TempDir dir;
  // Five regular files, among them a hidden one and one with a byte that is not UTF-8; a
  // subfolder, a symlink and a FIFO are added next.
  for (const char* name : {"b", "a", "with space", "bad\xff", ".hidden"}) dir.Write(name, "x");
  dir.Write("sub/inner", "x");
  fs::create_symlink("a", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  const auto fso = platform::CreateNativeFileSystemObject();
  // The root checks that the native listing joins "/" and a name with one slash, as Files does.
  for (const fs::path& folder : {dir.path(), fs::path("/")}) {
    SCOPED_TRACE(folder.native());
    const auto listed = fso->GetFolder(folder);
    const Paths files = listed->Files();
    EXPECT_EQ(Walked(listed->ListFiles()), files);
    if (folder == dir.path()) {
      // Five means the hidden file counts while the link, the FIFO and the subfolder do not.
      EXPECT_EQ(files.size(), 5u);
    }
  }
}

}  // namespace
