// velmorix-holdd: refuses other programs' reads and starts of the files its
// clients pass to it. Started by systemd on its socket, or by hand with
// --socket PATH.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "holdd/listener.h"
#include "holdd/policy.h"
#include "holdd/server.h"
#include "holdproto/protocol.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: velmorix-holdd [--socket PATH] [--max-holds N]\n"
               "  without --socket it takes the socket systemd passes (LISTEN_FDS);\n"
               "  --max-holds lowers the total of holds (%zu)\n",
               holdd::kMaxHolds);
  return 2;
}

// Every client's socket and pidfd, one descriptor per held file, and room
// for a batch of events and for passed descriptors on their way to a close.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = holdd::kMaxClients * 2 + holdd::kMaxHolds + 4096;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max > want ? want : r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::size_t maxHolds = holdd::kMaxHolds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--max-holds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || n == 0 || n > holdd::kMaxHolds) return Usage();
      maxHolds = n;
    } else {
      return Usage();
    }
  }
  // Before any thread starts: the stop signals arrive only through the
  // server's signalfd, so that the group is closed in order.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  RaiseDescriptorLimit();
  std::string why;
  holdd::Listener listener;
  // Without a group the service still serves: exiting would have socket
  // activation start it again for every client until systemd gives up on
  // the socket, and the clients would learn nothing. Each hold is answered
  // as refused by the kernel, with this reason, said here once.
  if (!listener.Start(&why)) {
    std::fprintf(stderr, "velmorix-holdd: %s; every hold is refused until the service can get one\n",
                 why.c_str());
    std::fflush(stderr);
  }
  const int sock = path.empty() ? holdd::PassedSocket(&why) : holdd::ListenAt(path, &why);
  if (sock == -1 && path.empty()) return Usage();
  if (sock < 0) {
    std::fprintf(stderr, "velmorix-holdd: %s\n", why.c_str());
    return 1;
  }
  holdd::Server server(listener, sock, maxHolds);
  if (!path.empty()) {
    std::printf("velmorix-holdd: listening on %s\n", path.c_str());
    std::fflush(stdout);
  }
  return server.Run();
}
