#pragma once

// A stand-in hold service's side of one connection: it reads each request
// as the real service receives it (one descriptor in SCM_RIGHTS) and sends
// the answer a test scripts, so that the monitor's client can be driven
// through answers the real service never gives.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "holdproto/protocol.h"
#include "holdproto/socket.h"
#include "holdproto/unique_fd.h"

namespace testsupport {

// One request as the stand-in read it.
struct StandInRequest {
  holdproto::Request request{};
  std::string name = "?";  // the passed file's last name, from its descriptor's link
};

// What the stand-in sends for one request.
struct StandInReply {
  std::string bytes;
  bool thenHangUp = false;  // ends the connection once it is sent
};

// Reads one request off `connection`; nothing where the connection ended or
// the bytes are no request. The descriptors that came with it are closed,
// each shown to `inspect` first where one is given.
inline std::optional<StandInRequest> ReceiveRequest(int connection,
                                                    const std::function<void(int)>& inspect = {}) {
  char data[64];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(connection, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return std::nullopt;
  StandInRequest out;
  bool foreign = false;
  for (const int fd : holdproto::CollectDescriptors(msg, &foreign)) {
    const holdproto::UniqueFd owned(fd);
    if (inspect) inspect(fd);
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t k = ::readlink(link, target, sizeof target);
    if (k > 0) out.name = std::filesystem::path(std::string(target, static_cast<std::size_t>(k))).filename();
  }
  const auto r = holdproto::ParseRequest(data, static_cast<std::size_t>(n));
  if (!r) return std::nullopt;
  out.request = *r;
  return out;
}

// Serves `connection` until it ends, a request does not parse, a send
// fails, the reply hangs up, or `stop` (where it is not -1) turns readable.
inline void ServeRequests(int connection, int stop,
                          const std::function<StandInReply(const StandInRequest&)>& reply,
                          const std::function<void(int)>& inspect = {}) {
  for (;;) {
    if (stop >= 0) {
      pollfd q[2] = {{connection, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(q, 2, -1) < 0 || q[1].revents) return;
    }
    const auto request = ReceiveRequest(connection, inspect);
    if (!request) return;
    const StandInReply r = reply(*request);
    if (::send(connection, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL) < 0 || r.thenHangUp) return;
  }
}

}  // namespace testsupport
