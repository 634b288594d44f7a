// The hold service's messages: a request as the service parses it, an
// answer as the monitor parses it, and the control data of a received
// message as the service walks it. The first byte picks which.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "holdd/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 3) {
    case 0:
      if (const auto r = holdd::ParseRequest(body, n)) {
        const std::string again = holdd::EncodeRequest(*r);
        if (again.size() != n || std::memcmp(again.data(), body, n) != 0) std::abort();
      }
      break;
    case 1:
      if (const auto a = holdd::ParseAnswer(body, n)) {
        if (a->reason.size() > holdd::kMaxReason) std::abort();
        for (char c : a->reason)
          if (c < 0x20 || c > 0x7e) std::abort();
      }
      break;
    case 2: {
      // As the kernel hands it over: aligned, and no longer than the buffer.
      std::vector<cmsghdr> aligned((n + sizeof(cmsghdr) - 1) / sizeof(cmsghdr) + 1);
      std::memcpy(aligned.data(), body, n);
      msghdr msg{};
      msg.msg_control = n ? aligned.data() : nullptr;
      msg.msg_controllen = n;
      bool foreign = false;
      const std::vector<int> fds = holdd::CollectDescriptors(msg, &foreign);
      if (fds.size() > n / sizeof(int)) std::abort();
      break;
    }
  }
  return 0;
}
