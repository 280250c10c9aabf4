// The refusal codes of an open result, as the reference server sends them, and their meaning
// in words for the people who see a refusal.
#pragma once

#include <string>

#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

inline constexpr auto TunnelOpenResultAuthenticationFailed = static_cast<TunnelOpenResult>(1);
inline constexpr auto TunnelOpenResultNoAddress = static_cast<TunnelOpenResult>(2);
inline constexpr auto TunnelOpenResultUnsupportedTunnel = static_cast<TunnelOpenResult>(3);
inline constexpr auto TunnelOpenResultDeviceFailed = static_cast<TunnelOpenResult>(4);
inline constexpr auto TunnelOpenResultSessionLimit = static_cast<TunnelOpenResult>(5);
inline constexpr auto TunnelOpenResultLoginLimit = static_cast<TunnelOpenResult>(6);
inline constexpr auto TunnelOpenResultBusy = static_cast<TunnelOpenResult>(7);

// "the server refused the tunnel: <why> (code N)", or without the reason for a code that has
// no name here.
inline std::string RefusalText(TunnelOpenResult code) {
  struct Meaning {
    TunnelOpenResult code;
    const char* why;
  };
  static constexpr Meaning kMeanings[] = {
      {TunnelOpenResultAuthenticationFailed, "authentication failed"},
      {TunnelOpenResultNoAddress, "no tunnel address is free"},
      {TunnelOpenResultUnsupportedTunnel, "the tunnel type is not supported"},
      {TunnelOpenResultDeviceFailed, "the server's tunnel device failed"},
      {TunnelOpenResultSessionLimit, "this user has too many tunnels open"},
      {TunnelOpenResultLoginLimit, "too many logins, try again later"},
      {TunnelOpenResultBusy, "the server is busy, try again later"},
  };
  const std::string number = "(code " + std::to_string(static_cast<long long>(code)) + ")";
  for (const Meaning& m : kMeanings) {
    if (m.code == code) return std::string("the server refused the tunnel: ") + m.why + " " + number;
  }
  return "the server refused the tunnel " + number;
}

}  // namespace vexlo::simpletunnelext
