/*
 * Checks FileList, a prefix with an ordered list of names, by draining a fresh cursor from Walk
 * into a vector. Each listing must give prefix plus name in the order the names were added, with
 * odd bytes kept, and must give the same result when walked a second time. A minimal Folder that
 * supplies only Path, Files and SubFolders checks that ListFiles on it gives those paths
 * unchanged, including an empty listing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/filesystem.h"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Next fills the out-parameter and returns false once the list is exhausted, so an empty list
// gives an empty vector.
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
      {"order kept, odd bytes unchanged", "/a b/",
       {"z", "a", "with space", "new\nline", "bad\xff\xfe", "#%;"},
       {"/a b/z", "/a b/a", "/a b/with space", "/a b/new\nline", "/a b/bad\xff\xfe", "/a b/#%;"}},
      {"root", "/", {"etc", "x"}, {"/etc", "/x"}},
      {"no prefix: full paths", "", {"/p/q", "/r"}, {"/p/q", "/r"}},
  };
  // The prefix is prepended as it stands rather than joined: "/" with "etc" gives "/etc", and an
  // empty prefix leaves full paths untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FileList list(c.prefix);
    for (const std::string& name : c.names) list.Add(name);
    EXPECT_EQ(list.size(), c.names.size());
    EXPECT_EQ(list.empty(), c.names.empty());
    EXPECT_EQ(Walked(list), c.expected);
    // Must match the first walk, so walking must not consume or change the list.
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

}  // namespace
