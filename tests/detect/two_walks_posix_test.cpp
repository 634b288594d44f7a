// The fingerprint's record is kept from file to file and from walk to walk:
// a file of the second walk must carry that walk's folder and top, as the
// scanner records a linked ~/Downloads after another folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "detect/modFile.h"
#include "detect/modMei.h"
#include "platform/filesystem.h"
#include "platform/memory_window.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

platform::FileIdentity IdOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

class TwoWalks : public ::testing::Test {
 protected:
  void SetUp() override {
    Files();
    fs::create_directory_symlink(dir.path() / "data/Downloads", dir.path() / "home/Downloads");
  }
  void Files() {
    dir.Write("home/Documents/a.txt", "one");
    dir.Write("home/Documents/sub/b.txt", "two");
    dir.Write("data/Downloads/v.exe", "MZ three");
  }

  // What one walk of `top` records for `file` (in `top` or in `sub` below it).
  platform::DetectedFile Walk(const fs::path& top, const fs::path& file) {
    const auto fso = platform::CreateNativeFileSystemObject();
    const auto folder = fso->GetFolder(top);
    std::unique_ptr<platform::Folder> inner;
    if (file.parent_path() != top) inner = folder->SubFolder(file.parent_path());
    return modMei::ComputeFingerprint(file, 202, window.Text1(), inner ? inner.get() : folder.get()).file;
  }

  testsupport::TempDir dir;
  platform::MemoryWindow window;
};

TEST_F(TwoWalks, EachFileCarriesItsOwnWalk) {
  const fs::path documents = dir.path() / "home/Documents", downloads = dir.path() / "home/Downloads";
  struct Case {
    const char* what;
    fs::path firstTop, firstFile, top, file, folder;  // folder: where `file` really lies
  } cases[] = {
      {"a linked ~/Downloads after another folder", documents, documents / "a.txt", downloads,
       downloads / "v.exe", dir.path() / "data/Downloads"},
      {"a subfolder's file after a linked ~/Downloads", downloads, downloads / "v.exe", documents,
       documents / "sub/b.txt", documents / "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Files();
    const platform::DetectedFile first = Walk(c.firstTop, c.firstFile);
    EXPECT_EQ(first.top, c.firstTop);
    const platform::DetectedFile d = Walk(c.top, c.file);
    EXPECT_EQ(d.path, c.file);
    EXPECT_EQ(d.top, c.top);
    EXPECT_EQ(d.folder, IdOf(c.folder));
    EXPECT_EQ(d.identity, IdOf(c.file));
    modFile::DeleteVirusFile(d);
    EXPECT_FALSE(fs::exists(c.file)) << "the record's delete";
    EXPECT_TRUE(fs::exists(c.firstFile));
  }
}

}  // namespace
