#include "scan/modSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/runtime.h"
#include "scan/scan_fixture.h"
#include "support/case_name.h"
#include "support/fake_runtime.h"

namespace {

using scantest::Names;

// A listing in a fixed order that fails on demand: "get:F", "files:F" or
// "subs:F", F being a folder relative to the tree ("." for the top).
// With `identities`, folders have identities and parents as handles do:
// "limit:F" refuses F for a limit (once with "limitonce:F"), "moved:F" makes
// the parent of F's subfolders another folder, "replaced:F" makes F another
// folder after its first opening. "nomem:F" refuses F for want of memory;
// "fileslimit:F", "subslimit:F" (once with "subslimitonce:F") and
// "filesnomem:F" refuse F's listings so.
struct FakeTree {
  struct Node {
    std::vector<std::filesystem::path> files, subs;
  };
  std::map<std::filesystem::path::string_type, Node> nodes;
  std::set<std::string> failures;
  int created = 0;
  bool identities = false;
  int alive = 0, mostAlive = 0, parents = 0;
  std::map<std::string, int> opened;
};

class FakeFolder final : public platform::Folder {
 public:
  FakeFolder(FakeTree& tree, std::filesystem::path path, std::string key, std::uint64_t inode)
      : tree_(tree), path_(std::move(path)), key_(std::move(key)), inode_(inode) {
    tree_.mostAlive = std::max(tree_.mostAlive, ++tree_.alive);
  }
  ~FakeFolder() override { --tree_.alive; }
  FakeFolder(const FakeFolder&) = delete;
  FakeFolder& operator=(const FakeFolder&) = delete;
  std::filesystem::path Path() const override { return path_; }
  platform::FileIdentity Identity() const override {
    return tree_.identities ? platform::FileIdentity{1, inode_, true} : platform::FileIdentity{};
  }
  std::unique_ptr<platform::Folder> Parent() override;
  std::vector<std::filesystem::path> Files() override {
    if (tree_.failures.count("files:" + key_)) platform::Fail("Permission denied");
    if (tree_.failures.count("fileslimit:" + key_)) platform::FailLimit("Too many open files");
    if (tree_.failures.count("filesnomem:" + key_)) throw std::bad_alloc();
    return tree_.nodes.at(path_.native()).files;
  }
  std::vector<std::filesystem::path> SubFolders() override {
    if (tree_.failures.count("subs:" + key_)) platform::Fail("Permission denied");
    if (tree_.failures.count("subslimit:" + key_) || tree_.failures.erase("subslimitonce:" + key_))
      platform::FailLimit("Too many open files");
    return tree_.nodes.at(path_.native()).subs;
  }

 private:
  FakeTree& tree_;
  std::filesystem::path path_;
  std::string key_;
  std::uint64_t inode_;
};

// An identity per path, another one for a folder replaced.
std::uint64_t InodeOf(const std::filesystem::path& path, bool other) {
  return std::hash<std::filesystem::path::string_type>{}(path.native()) * 2 + (other ? 1 : 0);
}

std::unique_ptr<platform::Folder> FakeFolder::Parent() {
  if (!tree_.identities) return nullptr;
  ++tree_.parents;
  const std::filesystem::path up = path_.parent_path();
  const std::string key = std::filesystem::path(key_).parent_path().generic_string();
  const std::string name = key.empty() ? "." : key;
  return std::make_unique<FakeFolder>(tree_, up, name,
                                      InodeOf(up, tree_.failures.count("moved:" + name) > 0));
}

class FakeFso final : public platform::FileSystemObject {
 public:
  FakeFso(FakeTree& tree, std::filesystem::path root) : tree_(tree), root_(std::move(root)) {}
  std::unique_ptr<platform::Folder> GetFolder(const std::filesystem::path& path) override {
    const std::string key = path.lexically_relative(root_).generic_string();
    if (tree_.failures.count("get:" + key) || !tree_.nodes.count(path.native()))
      platform::Fail("Path not found");
    if (tree_.failures.count("limit:" + key) || tree_.failures.erase("limitonce:" + key))
      platform::FailLimit("Too many open files");
    if (tree_.failures.count("nomem:" + key)) throw std::bad_alloc();
    const bool replaced = tree_.opened[key]++ > 0 && tree_.failures.count("replaced:" + key);
    return std::make_unique<FakeFolder>(tree_, path, key, InodeOf(path, replaced));
  }

 private:
  FakeTree& tree_;
  std::filesystem::path root_;
};

class ModSearchTest : public scantest::ScanTest {
 protected:
  // Entries in listing order: "A/" a folder, "A/a1" a file (written empty
  // unless listed in `missing`, so that its fingerprint fails).
  void Build(const Names& entries, const Names& missing = {}) {
    fake.nodes[root.native()];
    for (const std::string& entry : entries) {
      const bool folder = entry.back() == '/';
      const std::filesystem::path full = root / OnDisk(folder ? entry.substr(0, entry.size() - 1) : entry);
      auto& parent = fake.nodes[full.parent_path().native()];
      if (folder) {
        parent.subs.push_back(full);
        fake.nodes[full.native()];
      } else {
        parent.files.push_back(full);
        if (std::find(missing.begin(), missing.end(), entry) == missing.end()) File(entry);
      }
    }
    Install();
  }
  void Install() {
    platform::SetFileSystemObjectFactory([this] {
      ++fake.created;
      return std::make_unique<FakeFso>(fake, root);
    });
  }

  FakeTree fake;
};

// The folder below A is D1, not A1: beside the file a1 that would be one
// name where names ignore case.
const Names kTree = {"t1", "t2", "A/", "A/a1", "A/a2", "A/D1/", "A/D1/x", "B/", "B/b1"};

TEST_F(ModSearchTest, OrderOfTheWalk) {
  Build({"t1", "t2", "A/", "A/a1", "A/D1/", "A/D1/x", "B/", "B/b1"});
  EXPECT_FALSE(Scan());
  EXPECT_EQ(Taken(), (Names{"t1", "t2", "A/D1/x", "A/a1", "B/b1"}));
  EXPECT_EQ(Checked(), Taken());
  EXPECT_EQ(form.slot.text, scantest::kZero);
}

// A failure of the listing (or files that cannot be fingerprinted), and what
// the walk then takes up, checks and lets reach its caller.
struct FailureCase {
  const char* what;
  Names failures;
  Names missing;
  Names taken;
  Names checked;
  bool reachesCaller;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

const FailureCase kFailureCases[] = {
    {"no failure",
     {},
     {},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     false},
    {"top folder not to be had", {"get:."}, {}, {}, {}, true},
    {"top folder's files unlistable", {"files:."}, {}, {}, {}, true},
    // A file that fails is skipped by itself, in the top folder as below it.
    {"first top file fails",
     {},
     {"t1"},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     {"t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     false},
    {"second top file fails",
     {},
     {"t2"},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     {"t1", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     false},
    {"top folder's subfolders unlistable", {"subs:."}, {}, {"t1", "t2"}, {"t1", "t2"}, false},
    {"file of a subfolder fails",
     {},
     {"A/a1"},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     {"t1", "t2", "A/D1/x", "A/a2", "B/b1"},
     false},
    {"last file of a subfolder fails",
     {},
     {"A/a2"},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     {"t1", "t2", "A/D1/x", "A/a1", "B/b1"},
     false},
    {"subfolder's files unlistable",
     {"files:A"},
     {},
     {"t1", "t2", "A/D1/x", "B/b1"},
     {"t1", "t2", "A/D1/x", "B/b1"},
     false},
    {"subfolder not to be had", {"get:A"}, {}, {"t1", "t2", "B/b1"}, {"t1", "t2", "B/b1"}, false},
    {"subfolder's subfolders unlistable",
     {"subs:A"},
     {},
     {"t1", "t2", "A/a1", "A/a2", "B/b1"},
     {"t1", "t2", "A/a1", "A/a2", "B/b1"},
     false},
    {"deepest folder not to be had",
     {"get:A/D1"},
     {},
     {"t1", "t2", "A/a1", "A/a2", "B/b1"},
     {"t1", "t2", "A/a1", "A/a2", "B/b1"},
     false},
    {"file of the deepest folder fails",
     {},
     {"A/D1/x"},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2", "B/b1"},
     {"t1", "t2", "A/a1", "A/a2", "B/b1"},
     false},
    {"last subfolder fails",
     {"get:B"},
     {},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2"},
     {"t1", "t2", "A/D1/x", "A/a1", "A/a2"},
     false},
};

class ModSearchFailures : public ModSearchTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ModSearchFailures, FailureTable) {
  const FailureCase& c = GetParam();
  fake.failures.insert(c.failures.begin(), c.failures.end());
  Build(kTree, c.missing);

  EXPECT_EQ(Scan(), c.reachesCaller);
  EXPECT_EQ(Taken(), c.taken);
  EXPECT_EQ(Checked(), c.checked);
}
INSTANTIATE_TEST_SUITE_P(Cases, ModSearchFailures, ::testing::ValuesIn(kFailureCases),
                         testsupport::WhatName());

TEST_F(ModSearchTest, YieldsBeforeEveryFile) {
  Build(kTree, {"A/a1"});
  // What the label showed at each yield.
  std::vector<std::size_t> captionsAtYield;
  testsupport::FakeRuntime runtime;
  runtime.onYield = [&] { captionsAtYield.push_back(label.captions.size()); };
  platform::SetRuntime(&runtime);
  EXPECT_FALSE(Scan());
  platform::SetRuntime(nullptr);
  // A yield before each file, each before that file's caption; a failing
  // file is no exception. (The first hold yields once more of its own.)
  ASSERT_EQ(Taken().size(), 6u);
  auto& at = captionsAtYield;
  at.erase(std::unique(at.begin(), at.end()), at.end());
  EXPECT_EQ(at, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(ModSearchTest, EmptyFolderTouchesNothing) {
  Build({});
  form.slot.text = "before";
  EXPECT_FALSE(Scan());
  EXPECT_TRUE(label.captions.empty());
  EXPECT_EQ(form.slot.text, "before");
  EXPECT_TRUE(form.list.rows.empty());
}

TEST_F(ModSearchTest, SubfoldersWithoutOwnFiles) {
  Build({"A/", "A/a1", "B/", "B/C/", "B/C/c1", "D/"});
  EXPECT_FALSE(Scan());
  EXPECT_EQ(Taken(), (Names{"A/a1", "B/C/c1"}));
}

TEST_F(ModSearchTest, EachScanMakesItsOwnFileSystemObject) {
  Build({"t1"});
  EXPECT_FALSE(Scan());
  modLock::UnlockAll();
  EXPECT_FALSE(Scan());
  EXPECT_EQ(fake.created, 2);
  EXPECT_EQ(Taken(), (Names{"t1", "t1"}));
}

TEST_F(ModSearchTest, NoFileSystemObject) {
  Build({"t1"});
  platform::SetFileSystemObjectFactory([] { return std::unique_ptr<platform::FileSystemObject>(); });
  EXPECT_TRUE(Scan());
  EXPECT_TRUE(label.captions.empty());

  // Without a scan before, there is no object to list with.
  modSearch::Reset();
  EXPECT_THROW(modSearch::ScanFiles(root, form), platform::Failure);
  EXPECT_NO_THROW(modSearch::ScanSubFolders(root, form));
  EXPECT_TRUE(label.captions.empty());
}

// Deeper than any thread stack would take one frame per level.
TEST_F(ModSearchTest, DeepestTreeOfTheListing) {
  constexpr int kLevels = 200000;
  const std::set<int> withFile = {1, 2, kLevels / 2, kLevels};
  std::filesystem::path folder = root;
  fake.nodes[root.native()];
  // Appended, not "n" + std::to_string(...): a GCC 12 -Wrestrict false positive at -O3.
  const auto numbered = [](char c, int n) { return std::string(1, c).append(std::to_string(n)); };
  for (int level = 1; level <= kLevels; ++level) {
    const std::filesystem::path sub = root / numbered('n', level);
    fake.nodes[folder.native()].subs.push_back(sub);
    auto& node = fake.nodes[sub.native()];
    if (withFile.count(level)) node.files.push_back(File(numbered('f', level)));
    folder = sub;
  }
  Install();

  EXPECT_FALSE(Scan());
  EXPECT_EQ(Taken(), (Names{"f200000", "f100000", "f2", "f1"}));
}

// A chain n1/n2/.../nN with the file fK in each level K, and a file "s"
// in the sibling folder "side" of the level given.
Names Chain(int levels, int sideAt) {
  Names out;
  std::string folder, side;
  for (int level = 1; level <= levels; ++level) {
    folder += "n" + std::to_string(level) + "/";
    out.push_back(folder);
    out.push_back(folder + "f" + std::to_string(level));
    if (level == sideAt) side = folder + "side/";
  }
  // Listed after the level below, so walked after it.
  out.push_back(side);
  out.push_back(side + "s");
  return out;
}

// The chain's files in walk order: the bottom first, the sibling after what
// is below its level's first subfolder.
Names ChainOrder(int levels, int sideAt) {
  Names out;
  const auto folder = [](int level) {
    std::string f;
    for (int i = 1; i <= level; ++i) f += "n" + std::to_string(i) + "/";
    return f;
  };
  for (int level = levels; level >= 1; --level) {
    if (level == sideAt) out.push_back(folder(level) + "side/s");
    out.push_back(folder(level) + "f" + std::to_string(level));
  }
  return out;
}

class DeepWalkTest : public ModSearchTest {
 protected:
  void SetUp() override {
    ModSearchTest::SetUp();
    platform::SetWarningSink([this](const std::string& line) { warnings.push_back(line); });
  }
  void TearDown() override {
    platform::SetWarningSink(nullptr);
    ModSearchTest::TearDown();
  }
  std::string Shown(const std::string& relative) const {
    return platform::PathToLine(root / OnDisk(relative));
  }
  Names warnings;
};

// Folders with identities are let go of beyond the deepest few and had again
// on the way back up; the order and every file stay as they were.
TEST_F(DeepWalkTest, FewFoldersHeldAtAnyDepthAndTheSameOrder) {
  struct Case {
    const char* what;
    bool identities;
    Names failures;
  } cases[] = {
      {"through each folder's parent", true, {}},
      // The parent that ".." gives is another folder: down from the top.
      {"down by the names", true, {"moved:n1/n2/n3/n4/n5/n6/n7/n8/n9/n10"}},
      // Without identities nothing is let go of: the walk holds every level.
      {"a listing without identities", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakeTree{};
    label.captions.clear();
    form.list.rows.clear();
    modLock::UnlockAll();
    fake.identities = c.identities;
    fake.failures.insert(c.failures.begin(), c.failures.end());
    Build(Chain(60, 30));
    EXPECT_FALSE(Scan());
    EXPECT_EQ(Checked(), ChainOrder(60, 30));
    EXPECT_TRUE(warnings.empty());
    if (c.identities) {
      EXPECT_LE(fake.mostAlive, 16 + 3) << "folders held at once";
      EXPECT_GT(fake.parents, 0);
    } else {
      EXPECT_GE(fake.mostAlive, 61);
    }
  }
}

// A branch that cannot be walked is said once, naming its top; the files
// beside it and above it are scanned.
TEST_F(DeepWalkTest, BranchesLeftOutAreSaidOnce) {
  const std::string level20 = "n1/n2/n3/n4/n5/n6/n7/n8/n9/n10/n11/n12/n13/n14/n15/n16/n17/n18/n19/n20";
  const std::string level30 = level20 + "/n21/n22/n23/n24/n25/n26/n27/n28/n29/n30";
  struct Case {
    const char* what;
    Names failures;
    Names warnings;
    std::function<bool(const std::string&)> lost;
  } cases[] = {
      {"a subfolder refused for a limit",
       {"limit:" + level30 + "/n31"},
       {"left out " + Shown(level30 + "/n31") + " and everything below it: Too many open files"},
       [&](const std::string& f) { return f.rfind(level30 + "/n31/", 0) == 0; }},
      {"refused once, then had with fewer handles", {"limitonce:" + level30 + "/n31"}, {}, nullptr},
      {"a subfolder refused for want of memory",
       {"nomem:" + level30 + "/n31"},
       {"left out " + Shown(level30 + "/n31") + " and everything below it: out of memory"},
       [&](const std::string& f) { return f.rfind(level30 + "/n31/", 0) == 0; }},
      {"the list of a folder's subfolders refused for a limit",
       {"subslimit:" + level30},
       {"left out the folders below " + Shown(level30) + ": Too many open files"},
       [&](const std::string& f) { return f.rfind(level30 + "/", 0) == 0 && f != level30 + "/f30"; }},
      {"that list refused once, then had with fewer handles", {"subslimitonce:" + level30}, {}, nullptr},
      {"that list refused for another reason: left out silently",
       {"subs:" + level30},
       {},
       [&](const std::string& f) { return f.rfind(level30 + "/", 0) == 0 && f != level30 + "/f30"; }},
      {"a folder's files refused for a limit",
       {"fileslimit:" + level20},
       {"left out the files of " + Shown(level20) + ": Too many open files"},
       [&](const std::string& f) { return f == level20 + "/f20"; }},
      {"a folder's files refused for want of memory",
       {"filesnomem:" + level20},
       {"left out the files of " + Shown(level20) + ": out of memory"},
       [&](const std::string& f) { return f == level20 + "/f20"; }},
      {"a folder's files refused for another reason: left out silently",
       {"files:" + level20},
       {},
       [&](const std::string& f) { return f == level20 + "/f20"; }},
      {"moved and replaced while let go of",
       {"moved:" + level20, "replaced:" + level20},
       {"left out the rest of " + Shown(level20) + ": it was moved or replaced during the scan"},
       [&](const std::string& f) { return f == level20 + "/f20"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakeTree{};
    label.captions.clear();
    form.list.rows.clear();
    warnings.clear();
    modLock::UnlockAll();
    fake.identities = true;
    fake.failures.insert(c.failures.begin(), c.failures.end());
    Build(Chain(60, 30));
    EXPECT_FALSE(Scan());
    Names expected;
    for (const std::string& f : ChainOrder(60, 30))
      if (!c.lost || !c.lost(f)) expected.push_back(f);
    EXPECT_EQ(Checked(), expected);
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
