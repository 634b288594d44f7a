// The hold service's messages: a request as the service parses it, an
// answer as the monitor parses it, the control data of a received message
// as the service walks it, and the kernel's texts the service reads to place
// a passed descriptor's mount (fdinfo, and mountinfo line by line). The
// first byte picks which.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "holdd/mounts.h"
#include "holdproto/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 5) {
    case 0:
      if (const auto r = holdproto::ParseRequest(body, n)) {
        const std::string again = holdproto::EncodeRequest(*r);
        if (again.size() != n || std::memcmp(again.data(), body, n) != 0) std::abort();
      }
      break;
    case 1:
      if (const auto a = holdproto::ParseAnswer(body, n)) {
        if (a->reason.size() > holdproto::kMaxReason) std::abort();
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
      const std::vector<int> fds = holdproto::CollectDescriptors(msg, &foreign);
      if (fds.size() > n / sizeof(int)) std::abort();
      break;
    }
    case 3:
      if (const auto id = holdd::MountIdOf({reinterpret_cast<const char*>(body), n}))
        if (*id < 0 || *id > 1000000000) std::abort();
      break;
    case 4: {
      // The line's own id, as the service would look for it.
      const std::string_view text(reinterpret_cast<const char*>(body), n);
      long id = 0;
      for (std::size_t i = 0; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i)
        id = id * 10 + (text[i] - '0');
      for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (const auto type = holdd::MountTypeIn(text.substr(at, end - at), id)) {
          if (type->empty() || type->find(' ') != std::string::npos || type->size() > n) std::abort();
          (void)holdd::HoldableFileSystem(*type);
        }
        at = end + 1;
      }
      break;
    }
  }
  return 0;
}
