// The listing over every kind of kernel file system it must not enter, each
// mounted for the test in a mount namespace of its own, and over a file
// system that gives no entry types (DT_UNKNOWN) with a loop of links.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/filesystem.h"
#include "support/as_nobody_posix.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {
// While set, every entry this process reads from a folder comes without its
// type, as some file systems give them.
bool unknownTypes = false;
}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = real(dir);
  if (entry != nullptr && unknownTypes) entry->d_type = DT_UNKNOWN;
  return entry;
}

namespace {

using Paths = std::vector<fs::path>;

std::string Listing(const fs::path& folder) {
  const auto f = platform::CreateNativeFileSystemObject()->GetFolder(folder);
  std::ostringstream out;
  out << f->Files().size() << " files, " << f->SubFolders().size() << " folders";
  return out.str();
}

// The kernel's own file systems list nothing, whatever they hold; a tmpfs
// beside them lists what it holds. Each is mounted where the test can see
// it, in a mount namespace that ends with the child.
TEST(Listing, EveryPseudoFileSystemListsNothing) {
  struct Case {
    const char* type;
    const char* name;  // of the magic number in <linux/magic.h>
    unsigned long magic;
    const char* listing;
    const char* make;  // a file to create in it first, or nullptr
  } cases[] = {
      {"proc", "PROC_SUPER_MAGIC", PROC_SUPER_MAGIC, "0 files, 0 folders", nullptr},
      {"sysfs", "SYSFS_MAGIC", SYSFS_MAGIC, "0 files, 0 folders", nullptr},
      {"debugfs", "DEBUGFS_MAGIC", DEBUGFS_MAGIC, "0 files, 0 folders", nullptr},
      {"tracefs", "TRACEFS_MAGIC", TRACEFS_MAGIC, "0 files, 0 folders", nullptr},
      {"securityfs", "SECURITYFS_MAGIC", SECURITYFS_MAGIC, "0 files, 0 folders", nullptr},
      {"configfs", "configfs", 0x62656570UL, "0 files, 0 folders", nullptr},
      {"cgroup2", "CGROUP2_SUPER_MAGIC", CGROUP2_SUPER_MAGIC, "0 files, 0 folders", nullptr},
      {"devpts", "DEVPTS_SUPER_MAGIC", DEVPTS_SUPER_MAGIC, "0 files, 0 folders", nullptr},
      {"bpf", "BPF_FS_MAGIC", BPF_FS_MAGIC, "0 files, 0 folders", nullptr},
      {"pstore", "PSTOREFS_MAGIC", PSTOREFS_MAGIC, "0 files, 0 folders", nullptr},
      {"binfmt_misc", "BINFMTFS_MAGIC", BINFMTFS_MAGIC, "0 files, 0 folders", nullptr},
      {"mqueue", "mqueue", 0x19800202UL, "0 files, 0 folders", "queue"},
      {"fusectl", "fusectl", 0x65735543UL, "0 files, 0 folders", nullptr},
      {"tmpfs", "TMPFS_MAGIC", TMPFS_MAGIC, "1 files, 1 folders", "file"},
      {"ramfs", "RAMFS_MAGIC", RAMFS_MAGIC, "1 files, 1 folders", "file"},
  };
  testsupport::TempDir dir;
  const testsupport::ChildRun run = testsupport::RunInChild([&] {
    std::ostringstream out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out << "skip: no mount namespace of our own: " << std::strerror(errno);
    } else {
      for (const auto& c : cases) {
        const fs::path at = dir.path() / c.type;
        fs::create_directories(at);
        struct statfs sfs {};
        out << c.type << ": ";
        if (::mount(c.type, at.c_str(), c.type, 0, nullptr) != 0) {
          out << "cannot mount (" << std::strerror(errno) << ")\n";
          continue;
        }
        if (c.make) {
          const int fd = ::open((at / c.make).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
          if (std::string(c.make) == "file") fs::create_directory(at / "folder");
        }
        if (::statfs(at.c_str(), &sfs) != 0 || static_cast<unsigned long>(sfs.f_type) != c.magic) {
          out << "magic " << std::hex << static_cast<unsigned long>(sfs.f_type) << std::dec << "\n";
          continue;
        }
        try {
          out << Listing(at) << "\n";
        } catch (const platform::Failure& f) {
          out << "failed: " << f.what() << "\n";
        }
      }
    }
    return out.str();
  });
  ASSERT_TRUE(run.ran) << run.skip;
  const std::string& said = run.output;
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  int listed = 0;
  for (const auto& c : cases) {
    const std::string prefix = std::string(c.type) + ": ";
    const auto at = said.find(prefix);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string line = said.substr(at + prefix.size(), said.find('\n', at) - at - prefix.size());
    if (line.rfind("cannot mount", 0) == 0) {
      std::cout << "[   INFO   ] " << c.type << " not checked: " << line << "\n";
      continue;
    }
    EXPECT_NE(line.rfind("magic ", 0), 0u) << c.type << " is not " << c.name << ": " << line;
    EXPECT_EQ(line, c.listing) << c.type << " (" << c.name << ")";
    ++listed;
  }
  EXPECT_GE(listed, 2) << said;
}

// A folder whose entries come without types, holding links to itself, to
// its parent, to a file, to nothing and to themselves: only the real file
// and the real folder are listed, each as what it is.
TEST(Listing, EntriesWithoutTypesHoldingALinkLoop) {
  testsupport::TempDir dir;
  const fs::path top = dir.path() / "top";
  dir.Write("top/a.txt", "a");
  dir.Write("top/sub/b.txt", "b");
  fs::create_directory_symlink(".", top / "loop");
  fs::create_directory_symlink("..", top / "up");
  fs::create_directory_symlink("..", top / "sub/back");
  fs::create_symlink("self", top / "self");
  fs::create_symlink("a.txt", top / "link-to-file");
  fs::create_symlink("missing", top / "dangling");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  const auto fso = platform::CreateNativeFileSystemObject();
  for (const bool unknown : {false, true}) {
    SCOPED_TRACE(unknown ? "without entry types" : "with entry types");
    unknownTypes = unknown;
    Paths files, folders, subFiles, subFolders;
    try {
      const auto folder = fso->GetFolder(top);
      files = folder->Files();
      folders = folder->SubFolders();
      const auto sub = folder->SubFolder(top / "sub");
      subFiles = sub->Files();
      subFolders = sub->SubFolders();
    } catch (const platform::Failure& f) {
      ADD_FAILURE() << f.what();
    }
    unknownTypes = false;
    EXPECT_EQ(files, Paths{top / "a.txt"});
    EXPECT_EQ(folders, Paths{top / "sub"});
    EXPECT_EQ(subFiles, Paths{top / "sub/b.txt"});
    EXPECT_EQ(subFolders, Paths{});
  }
}

}  // namespace
