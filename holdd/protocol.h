#pragma once

// The hold service's messages on its SOCK_SEQPACKET socket, one request and
// one answer per packet, in the machine's own byte order (the socket never
// leaves the machine). Shared by the service, the monitor's client, the
// tests and the fuzz target; header only, so that none of them links the
// other.
//
// request: u8 version, u8 op, u16 zero, u32 seq          (8 bytes)
//          + exactly one descriptor (SCM_RIGHTS), the file to hold or release
// answer:  u8 version, u8 op, u16 status, u32 seq, reason (8 + 0..kMaxReason)

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holdd {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kRequestSize = 8;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxReason = 120;
inline constexpr std::size_t kMaxAnswer = kHeaderSize + kMaxReason;
// As many holds as the lock table has slots.
inline constexpr std::size_t kMaxHoldsPerClient = 301;
inline constexpr std::size_t kMaxHolds = 8192;
inline constexpr std::size_t kMaxClients = 1024;
// So that one user cannot use up what the others' monitors need; root is
// not bounded by these.
inline constexpr std::size_t kMaxClientsPerUser = 32;
inline constexpr std::size_t kMaxHoldsPerUser = 1024;
inline constexpr const char* kDefaultSocket = "/run/velmorix/holdd.sock";

enum class Op : std::uint8_t { Hold = 1, Release = 2 };

enum class Status : std::uint16_t {
  Ok = 0,
  NotRegular = 1,
  NotReadable = 2,
  NotOwner = 3,
  // Not on a local kernel file system that the service knows cannot stall.
  FileSystemNotHeld = 4,
  RemoteFileSystem = FileSystemNotHeld,
  ClientLimit = 5,
  TotalLimit = 6,
  NotHeld = 7,
  Failed = 8,
};

struct Request {
  Op op;
  std::uint32_t seq;
};

struct Answer {
  Op op;
  Status status;
  std::uint32_t seq;
  std::string reason;
};

// Anything but exactly one well-formed request of this version is refused.
inline std::optional<Request> ParseRequest(const void* data, std::size_t size) {
  if (size != kRequestSize) return std::nullopt;
  const auto* b = static_cast<const unsigned char*>(data);
  if (b[0] != kVersion || b[2] != 0 || b[3] != 0) return std::nullopt;
  if (b[1] != static_cast<unsigned char>(Op::Hold) && b[1] != static_cast<unsigned char>(Op::Release))
    return std::nullopt;
  Request r{static_cast<Op>(b[1]), 0};
  std::memcpy(&r.seq, b + 4, 4);
  return r;
}

inline std::string EncodeRequest(const Request& r) {
  std::string out(kRequestSize, '\0');
  out[0] = static_cast<char>(kVersion);
  out[1] = static_cast<char>(r.op);
  std::memcpy(out.data() + 4, &r.seq, 4);
  return out;
}

inline std::string EncodeAnswer(const Answer& a) {
  const std::size_t n = a.reason.size() < kMaxReason ? a.reason.size() : kMaxReason;
  std::string out(kHeaderSize + n, '\0');
  out[0] = static_cast<char>(kVersion);
  out[1] = static_cast<char>(a.op);
  const auto status = static_cast<std::uint16_t>(a.status);
  std::memcpy(out.data() + 2, &status, 2);
  std::memcpy(out.data() + 4, &a.seq, 4);
  std::memcpy(out.data() + kHeaderSize, a.reason.data(), n);
  return out;
}

inline std::optional<Answer> ParseAnswer(const void* data, std::size_t size) {
  if (size < kHeaderSize || size > kMaxAnswer) return std::nullopt;
  const auto* b = static_cast<const unsigned char*>(data);
  if (b[0] != kVersion) return std::nullopt;
  if (b[1] != static_cast<unsigned char>(Op::Hold) && b[1] != static_cast<unsigned char>(Op::Release))
    return std::nullopt;
  Answer a{static_cast<Op>(b[1]), Status::Ok, 0, {}};
  std::uint16_t status;
  std::memcpy(&status, b + 2, 2);
  if (status > static_cast<std::uint16_t>(Status::Failed)) return std::nullopt;
  a.status = static_cast<Status>(status);
  std::memcpy(&a.seq, b + 4, 4);
  a.reason.assign(reinterpret_cast<const char*>(b + kHeaderSize), size - kHeaderSize);
  // The reason is shown to a user: printable ASCII only.
  for (char& c : a.reason)
    if (c < 0x20 || c > 0x7e) c = '?';
  return a;
}

// Every descriptor in the control data of a received message, in order;
// `foreign` is set for any control message that is not SCM_RIGHTS. The
// caller closes what it does not keep.
inline std::vector<int> CollectDescriptors(const msghdr& msg, bool* foreign) {
  std::vector<int> fds;
  *foreign = false;
  if (msg.msg_control == nullptr || msg.msg_controllen < sizeof(cmsghdr)) return fds;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    // The kernel's lengths are sound; anything else must stay inside the buffer.
    const auto* end = static_cast<const unsigned char*>(msg.msg_control) + msg.msg_controllen;
    if (c->cmsg_len < CMSG_LEN(0) ||
        c->cmsg_len > static_cast<std::size_t>(end - reinterpret_cast<const unsigned char*>(c))) {
      *foreign = true;
      break;
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      *foreign = true;
      continue;
    }
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  return fds;
}

// Sends one request with its descriptor; false when the connection is gone.
inline bool SendRequest(int sock, const Request& r, int fd) {
  const std::string bytes = EncodeRequest(r);
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace holdd
