// A FUSE file system for the hold service's tests that stops answering on
// demand, as a hostile user's daemon would. One folder holding one file,
// "f" (a script that exits 0). SIGUSR1: every later request waits (it says
// "armed", and "stalled OP" for each request on standard output); SIGUSR2:
// they go on. Says "ready" once
// the kernel has connected. Run in the foreground, single-threaded:
//   velmorix-test-stallfs MOUNTPOINT -f -s [-o OPTIONS]
// With VELMORIX_STALLFS_NO_READS=1 in its environment a read of "f" is
// never answered, as a dead network file system's; only the kernel's
// interrupt (the reader's end; run multi-threaded) ends it with EINTR. It says
// "reading" when such a read arrives.
// With VELMORIX_STALLFS_MODE=lookups the first read of "f" arms it: from
// then on no lookup or getattr is answered, ever, interrupted or not (run
// multi-threaded, so that reads and closes are still answered); it says
// "armed" then and "stalled getattr" for each. With VELMORIX_STALLFS_MODE=deaf
// a read of "f" is never answered and the kernel's interrupt is ignored (run
// single-threaded: from then on nothing is answered); it says "reading".
// VELMORIX_STALLFS_MODE=files is the same for the lookups of "f" alone: the
// folder itself still answers. With VELMORIX_STALLFS_MODE=listings the first listing is answered (it says
// "armed" then), and no later opendir or readdir ever is ("stalled readdir",
// "stalled opendir"); run multi-threaded. With VELMORIX_STALLFS_MODE=subfolders
// the folder also holds a folder "d" whose lookup is never answered ("stalled
// lookup"); run multi-threaded. Opendir also waits once SIGUSR1 armed it.
// VELMORIX_STALLFS_ENTRY_TIMEOUT=SECONDS keeps looked-up names that long
// (attributes are never kept).
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kContent[] = "#!/bin/sh\nexit 0\n";
// In the lookups mode the script ends in a comment long enough that no read
// of the monitor's reaches past its end (which would look at its
// attributes first): what stalls then is the name's lookup.
std::string content;
volatile sig_atomic_t stalled = 0;
std::atomic<bool> lookupsStalled{false};
std::atomic<bool> listingsStalled{false};
int wake[2] = {-1, -1};

bool Mode(const char* mode) {
  const char* m = std::getenv("VELMORIX_STALLFS_MODE");
  return m != nullptr && std::strcmp(m, mode) == 0;
}

// A request that is never answered, whatever the kernel asks.
[[noreturn]] void Never() {
  for (;;) ::pause();
}

void Say(const char* what) {
  (void)!::write(1, what, std::strlen(what));
  (void)!::write(1, "\n", 1);
}

void Gate(const char* op) {
  if (!stalled) return;
  char line[64] = "stalled ";
  std::strncat(line, op, sizeof line - 9);
  Say(line);
  for (char c; stalled;) (void)!::read(wake[0], &c, 1);
}

void OnSignal(int sig) {
  stalled = sig == SIGUSR1;
  if (stalled)
    (void)!::write(1, "armed\n", 6);
  else
    (void)!::write(wake[1], "x", 1);
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Each read reaches the daemon as it is asked, with no look at the
  // attributes beside it; listings give names only.
  conn->want &= ~(FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  // Every getattr and lookup reaches the daemon: nothing cached, unless
  // names are asked to be kept.
  cfg->attr_timeout = 0;
  const char* entries = std::getenv("VELMORIX_STALLFS_ENTRY_TIMEOUT");
  cfg->entry_timeout = entries != nullptr ? std::atof(entries) : 0;
  cfg->negative_timeout = 0;
  Say("ready");
  return nullptr;
}

int Getattr(const char* path, struct stat* st, fuse_file_info*) {
  // With VELMORIX_STALLFS_MODE=files only the file's own lookups stop.
  if (lookupsStalled && (!Mode("files") || std::strcmp(path, "/f") == 0)) {
    Say("stalled getattr");
    Never();
  }
  Gate("getattr");
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (Mode("subfolders") && std::strcmp(path, "/d") == 0) {
    Say("stalled lookup");
    Never();
  }
  if (std::strcmp(path, "/f") != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0755;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(content.size());
  return 0;
}

int Readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  Gate("readdir");
  if (listingsStalled) {
    Say("stalled readdir");
    Never();
  }
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "f", nullptr, 0, fuse_fill_dir_flags{});
  if (Mode("subfolders")) {
    // Listed as a folder, so that what stalls is its open.
    struct stat folder {};
    folder.st_mode = S_IFDIR | 0755;
    fill(buf, "d", &folder, 0, fuse_fill_dir_flags{});
  }
  if (Mode("listings") && !listingsStalled.exchange(true)) Say("armed");
  return 0;
}

int Opendir(const char*, fuse_file_info*) {
  Gate("opendir");
  if (listingsStalled) {
    Say("stalled opendir");
    Never();
  }
  return 0;
}

int Open(const char* path, fuse_file_info*) {
  Gate("open");
  return std::strcmp(path, "/f") == 0 ? 0 : -ENOENT;
}

int Read(const char*, char* buf, size_t size, off_t off, fuse_file_info*) {
  Gate("read");
  if (Mode("deaf")) {
    Say("reading");
    Never();
  }
  if ((Mode("lookups") || Mode("files")) && !lookupsStalled) {
    lookupsStalled = true;
    Say("armed");
  }
  if (const char* never = std::getenv("VELMORIX_STALLFS_NO_READS"); never && std::strcmp(never, "1") == 0) {
    Say("reading");
    while (!fuse_interrupted()) ::usleep(10000);
    return -EINTR;
  }
  const off_t len = static_cast<off_t>(content.size());
  if (off >= len) return 0;
  const size_t n = static_cast<size_t>(len - off) < size ? static_cast<size_t>(len - off) : size;
  std::memcpy(buf, content.data() + off, n);
  return static_cast<int>(n);
}

int Flush(const char*, fuse_file_info*) {
  Gate("flush");
  return 0;
}

int Statfs(const char*, struct statvfs*) {
  Gate("statfs");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  content = kContent;
  if (Mode("lookups") || Mode("files")) content += "#" + std::string(4096, '-') + "\n";
  if (::pipe(wake) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGUSR1, &sa, nullptr);
  ::sigaction(SIGUSR2, &sa, nullptr);
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = Getattr;
  ops.readdir = Readdir;
  ops.opendir = Opendir;
  ops.open = Open;
  ops.read = Read;
  ops.flush = Flush;
  ops.statfs = Statfs;
  return fuse_main(argc, argv, &ops, nullptr);
}
