// The journal backend against a journal socket of the test's own: a child
// in a mount namespace of its own binds a datagram socket where libsystemd
// sends (/run/systemd/journal/socket, on a fresh /run), records, and hands
// what arrived (or the lines written instead) back over a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/runtime.h"
#include "support/modules.h"
#include "support/patience.h"

namespace {

// Exit status the child uses when it cannot unshare or mount; RunChild turns it into false so that
// the tests skip rather than fail.
constexpr int kNoNamespace = 77;

// Listening binds the journal path and reads it, Refusing binds and then closes the socket so the
// path exists but nothing receives, and Absent creates no socket at all.
enum class Journal { Listening, Refusing, Absent };

// What the parent decodes from the pipe: 'D' frames go to datagrams and 'L' frames to lines.
struct Taken {
  std::vector<std::string> datagrams;  // each one entry in the native protocol
  std::vector<std::string> lines;      // standard error's lines instead
};

// Writes the kind byte, the decimal length, a newline and then the bytes, e.g. "L3\nabc"; the
// length lets a payload hold newlines. The loop handles partial writes, and a failed write ends
// the child with status 3, which the parent reports as a bad status.
void Frame(int fd, char kind, const std::string& bytes) {
  const std::string head = std::string(1, kind) + std::to_string(bytes.size()) + "\n";
  const std::string all = head + bytes;
  for (std::size_t at = 0; at < all.size();) {
    const ssize_t n = ::write(fd, all.data() + at, all.size() - at);
    if (n <= 0) ::_exit(3);
    at += static_cast<std::size_t>(n);
  }
}

// One datagram, or the memfd libsystemd passes for an entry too big for one.
bool ReceiveOne(int sock, std::string* out) {
  // Waits at most the patient five seconds, so a datagram that never comes gives false instead of
  // hanging the test.
  pollfd p{sock, POLLIN, 0};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::Patient(std::chrono::seconds(5)));
  if (::poll(&p, 1, static_cast<int>(ms.count())) != 1) return false;
  // A receive buffer of 1 << 22 bytes (4 MiB) for one datagram.
  std::vector<char> buf(1 << 22);
  // Room for exactly one passed descriptor, aligned as cmsghdr requires.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{buf.data(), buf.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
  if (n < 0) return false;
  out->assign(buf.data(), static_cast<std::size_t>(n));
  // When an SCM_RIGHTS message carries a descriptor, the datagram's own bytes are dropped and the
  // entry is read from that descriptor with pread in 64 KiB chunks from offset 0 until end or
  // error, then the descriptor is closed.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    out->clear();
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t r = ::pread(fd, chunk, sizeof chunk, at);
      if (r <= 0) break;
      out->append(chunk, static_cast<std::size_t>(r));
      at += r;
    }
    ::close(fd);
  }
  return true;
}

[[noreturn]] void Child(int out, Journal journal, const std::vector<platform::Event>& events) {
  // A mount namespace of its own, with / made recursively private so the fresh tmpfs on /run stays
  // out of the host's mounts; the socket at the journal path is then the test's and not the
  // system's.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    ::_exit(kNoNamespace);
  int sock = -1;
  if (journal != Journal::Absent) {
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
    // mkdir results are ignored, but a socket that cannot be made or bound ends the child with 2.
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The name stays, nobody takes what is sent to it.
    if (journal == Journal::Refusing) ::close(sock);
  }
  // Warnings become 'L' frames, so the parent sees the lines written when the journal cannot be
  // reached.
  platform::SetWarningSink([out](const std::string& line) { Frame(out, 'L', line); });
  {
    const auto log = platform::CreateSystemEventLog();
    platform::SetEventLog(log.get());
    for (const auto& e : events) platform::Record(e);
    // Waits, up to the patient five seconds, for what was recorded to be sent before the socket is
    // read.
    log->Flush(testsupport::Patient(std::chrono::seconds(5)));
    platform::SetEventLog(nullptr);
  }
  if (journal == Journal::Listening) {
    std::string d;
    // At most one datagram per event, stopping at the first one that does not come; the test then
    // checks the count.
    for (std::size_t i = 0; i < events.size() && ReceiveOne(sock, &d); ++i) Frame(out, 'D', d);
  }
  ::_exit(0);
}

// Runs the child; false where it could not have a namespace of its own.
bool RunChild(Journal journal, const std::vector<platform::Event>& events, Taken* taken) {
  int pipe[2];
  // O_CLOEXEC keeps the pipe out of anything the child might run.
  EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    // Child never returns, so the child process cannot go on into the code below.
    Child(pipe[1], journal, events);
  }
  ::close(pipe[1]);
  std::string all;
  char buf[65536];
  // Everything is read before waitpid, so a child that has filled the pipe is never left blocked.
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Each frame: kind at at, decimal length up to the newline, then that many bytes; at moves past
  // the payload to the next frame.
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t nl = all.find('\n', at);
    const std::size_t size = std::stoul(all.substr(at + 1, nl - at - 1));
    (all[at] == 'D' ? taken->datagrams : taken->lines).push_back(all.substr(nl + 1, size));
    at = nl + 1 + size;
  }
  return true;
}

// The native protocol: NAME=value lines, or NAME, a 64-bit little-endian
// length and the value, for a value with a line break.
std::multimap<std::string, std::string> Fields(const std::string& d) {
  // A multimap, since a name may come more than once; one entry lists 300 paths under the same
  // name.
  std::multimap<std::string, std::string> out;
  for (std::size_t at = 0; at < d.size();) {
    const std::size_t nl = d.find('\n', at);
    const std::string line = d.substr(at, nl - at);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      out.emplace(line.substr(0, eq), line.substr(eq + 1));
      at = nl + 1;
      continue;
    }
    std::uint64_t size = 0;
    // The eight bytes after the name's newline, read from the last to the first, so the byte at
    // offset 7 ends up the most significant: little-endian.
    for (int i = 7; i >= 0; --i)
      size = size << 8 | static_cast<unsigned char>(d[nl + 1 + static_cast<std::size_t>(i)]);
    out.emplace(line, d.substr(nl + 9, size));
    // The value starts after the newline and the eight length bytes (nl + 9), and the next field
    // starts after the value and its closing newline.
    at = nl + 9 + size + 1;
  }
  return out;
}

// Expects exactly one field of that name; a missing one gives "(none)", so the comparison that
// follows fails with a readable value.
std::string One(const std::multimap<std::string, std::string>& f, const std::string& name) {
  EXPECT_EQ(f.count(name), 1u) << name;
  const auto it = f.find(name);
  return it == f.end() ? std::string("(none)") : it->second;
}

class JournalBackend : public testsupport::ModulesTest {};

TEST_F(JournalBackend, EachEntryReachesTheJournalWithItsIdsAndFields) {
  // The path holds U+202E, which the journal must get escaped.
  const platform::DetectedFile file{"/home/u/invoice\u202Efdp.com", {2049, 77, true}};
  // 300 rows with paths over 4000 bytes each, more than 1.2 MB in one entry.
  std::vector<platform::DetectedFile> many(300,
                                           platform::DetectedFile{"/home/u/" + std::string(4000, 'n'), {}});
  const std::vector<platform::Event> events = {
      // A name from the signature file cannot add a field of its own.
      platform::events::Detection(file, "EICAR-Test-File\nPRIORITY=0", "0079914R102910492019018"),
      platform::events::SignaturesLoaded("/var/lib/velmorix/Signature/main.db", 32766),
      platform::events::Ignored(many, 300),  // past one datagram: libsystemd passes a memfd
  };
  Taken taken;
  if (!RunChild(Journal::Listening, events, &taken))
    GTEST_SKIP() << "no mount namespace of the test's own (not root?)";
  // The streamed message is evaluated only on failure, so front() is called only when lines is not
  // empty.
  EXPECT_TRUE(taken.lines.empty()) << taken.lines.front();
  ASSERT_EQ(taken.datagrams.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(platform::MessageId(events[i].kind));
    const auto f = Fields(taken.datagrams[i]);
    EXPECT_EQ(One(f, "MESSAGE_ID"), platform::MessageId(events[i].kind));
    EXPECT_EQ(One(f, "SYSLOG_IDENTIFIER"), "velmorix");
    EXPECT_EQ(One(f, "PRIORITY"), std::to_string(platform::Priority(events[i].kind)));
    EXPECT_EQ(One(f, "MESSAGE"), events[i].message);
    EXPECT_EQ(One(f, "VELMORIX_USER"), platform::CurrentUserName());
    EXPECT_EQ(f.count("CODE_FILE"), 0u) << "no source file of ours";
    // Every field of the event must appear among the values under its name, which may repeat.
    for (const auto& field : events[i].fields) {
      const auto [from, to] = f.equal_range(field.name);
      bool found = false;
      for (auto it = from; it != to; ++it) found = found || it->second == field.value;
      EXPECT_TRUE(found) << field.name << "=" << field.value.substr(0, 80);
    }
  }
  const auto detection = Fields(taken.datagrams[0]);
  EXPECT_EQ(One(detection, "VELMORIX_PATH"), "/home/u/invoice\\u202Efdp.com");
  EXPECT_EQ(One(detection, "VELMORIX_INODE"), "77");
  // The newline is escaped, so the signature name stays one field and cannot add a PRIORITY of its
  // own.
  EXPECT_EQ(One(detection, "VELMORIX_SIGNATURE"), "EICAR-Test-File\\u000APRIORITY=0");
  // All 300 rows arrive, each whole, which checks the entry read from the passed descriptor.
  EXPECT_EQ(Fields(taken.datagrams[2]).count("VELMORIX_PATH"), 300u) << "every row, whole";
}

TEST_F(JournalBackend, WithoutAJournalEachEntryIsALineOnStandardError) {
  const std::vector<platform::Event> events = {
      platform::events::SignaturesLoaded("/s/main.db", 3),
      platform::events::Detection({"/w/x.com", {1, 2, true}}, "Eicar", "F"),
  };
  // Both a missing socket and one that nobody reads must fall back to the same lines.
  const struct {
    const char* what;
    Journal journal;
  } cases[] = {{"no socket", Journal::Absent}, {"a socket nobody reads", Journal::Refusing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Taken taken;
    if (!RunChild(c.journal, events, &taken))
      GTEST_SKIP() << "no mount namespace of the test's own (not root?)";
    EXPECT_EQ(taken.lines,
              (std::vector<std::string>{"record: loaded 3 signatures from /s/main.db",
                                        "record: found \"Eicar\" in /w/x.com (device 1, inode 2)"}));
  }
}

}  // namespace
