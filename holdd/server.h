#pragma once

// The socket side of the service: one thread, an epoll loop over the
// listening socket, every client's socket and every client's pidfd. It
// never blocks on a client or on a client's file system: a client that does
// not read its answers or sends what the format does not allow loses its
// connection and its holds; what clients pass is closed by the Closer; each
// client is served a few requests per turn, deaths first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "holdd/closer.h"
#include "holdd/listener.h"
#include "holdd/policy.h"
#include "holdproto/protocol.h"

namespace holdd {

class Server {
 public:
  // Takes a listening SOCK_SEQPACKET socket.
  Server(Listener& listener, int listenFd, std::size_t maxHolds = kMaxHolds);
  ~Server();
  // Until SIGTERM or SIGINT; the exit status.
  int Run();

 private:
  struct Client {
    int sock = -1;
    int pidfd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
    std::set<FileKey> holds;
    bool paused = false;  // not read while its user's closes are behind
  };
  void Accept();
  void Resume();
  void LogMalformed(const Client& c);
  // False when the client is to be dropped.
  bool Serve(std::uint64_t id, Client& c);
  bool Handle(Client& c, const Request& r, int fd);
  void Drop(std::uint64_t id, const char* why);

  Listener& listener_;
  int listen_, epoll_ = -1, signals_ = -1;
  int spare_ = -1;  // given up to accept one client when descriptors run out
  std::uint64_t nextId_ = 2;
  Closer closer_;
  std::map<std::uint64_t, Client> clients_;
  std::size_t maxHolds_;
  std::size_t total_ = 0;
  struct PerUser {
    std::size_t clients = 0, holds = 0;
  };
  std::map<uid_t, PerUser> users_;
  // Malformed input is logged once per user and minute, then counted.
  struct Quiet {
    std::chrono::steady_clock::time_point until;
    std::uint64_t dropped = 0;
  };
  std::map<uid_t, Quiet> quiet_;
  Quiet turnedAway_;
};

// A listening socket at `path`, mode 0666. Refuses to replace anything but
// a stale socket.
int ListenAt(const std::string& path, std::string* why);
// The socket passed by systemd (LISTEN_FDS), or -1.
int PassedSocket(std::string* why);

}  // namespace holdd
