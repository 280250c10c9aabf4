// Requests to the kernel's routing netlink (Linux), each acknowledged within a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::tun {

// One attribute of a request: its type and its payload, copied as given.
struct NetlinkAttribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> data;
};

// How long a request waits for the kernel's answer. The kernel answers at once; this only
// bounds a socket that never does.
inline constexpr std::chrono::milliseconds kNetlinkAnswerDeadline{5000};

// A socket on NETLINK_ROUTE. Requests go one at a time; one object is not shared between
// threads.
class RouteNetlink {
 public:
  static Result<std::unique_ptr<RouteNetlink>> Open();
  ~RouteNetlink();
  RouteNetlink(const RouteNetlink&) = delete;
  RouteNetlink& operator=(const RouteNetlink&) = delete;

  // Sends one message of the given type: flags (NLM_F_REQUEST and NLM_F_ACK are always set),
  // then the fixed part (ifaddrmsg, ifinfomsg, rtmsg...) and the attributes, and waits for the
  // kernel's acknowledgement. A refusal fails with what + ": " + the system's text for the
  // error, followed by the kernel's own explanation in parentheses when it gives one; no
  // answer within kNetlinkAnswerDeadline fails with what + ": no answer from the kernel".
  Error Request(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> fixed,
                std::span<const NetlinkAttribute> attributes, std::string_view what);

 private:
  explicit RouteNetlink(int fd) : fd_(fd) {}
  Error AwaitAnswer(std::uint32_t sequence, std::string_view what);

  const int fd_;
  std::uint32_t sequence_ = 0;
};

// The bytes of a trivially copyable value, for NetlinkAttribute::data and Request's fixed part.
template <typename T>
std::span<const std::uint8_t> NetlinkBytes(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

}  // namespace vexlo::tun
