#pragma once

// The hold service's messages on its SOCK_SEQPACKET socket, one request and
// one answer per packet, in the machine's own byte order (the socket never
// leaves the machine). Shared by the service, the monitor's client, the
// tests and the fuzz target; header only, so that none of them links the
// other. The per-client limit: holdproto/limits.h. Sending a request with
// its descriptor: holdproto/socket.h.
//
// request: u8 version, u8 op, u16 zero, u32 seq          (8 bytes)
//          + exactly one descriptor (SCM_RIGHTS), the file to hold or release
// answer:  u8 version, u8 op, u16 status, u32 seq, reason (8 + 0..kMaxReason)

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "holdproto/limits.h"

namespace holdproto {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kRequestSize = 8;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxReason = 120;
inline constexpr std::size_t kMaxAnswer = kHeaderSize + kMaxReason;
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
  // The client's mount table could not be searched within the service's
  // budget for one judgement (a table the client made slow to read).
  OutOfTime = 9,
};
inline constexpr Status kLastStatus = Status::OutOfTime;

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
  if (status > static_cast<std::uint16_t>(kLastStatus)) return std::nullopt;
  a.status = static_cast<Status>(status);
  std::memcpy(&a.seq, b + 4, 4);
  a.reason.assign(reinterpret_cast<const char*>(b + kHeaderSize), size - kHeaderSize);
  // The reason is shown to a user: printable ASCII only.
  for (char& c : a.reason)
    if (c < 0x20 || c > 0x7e) c = '?';
  return a;
}

}  // namespace holdproto
