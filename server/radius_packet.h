// The Access-Request and the answers to it, as octets (RFC 2865, with the Message-Authenticator
// of RFC 3579 on every request and checked on every answer that has one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::server::radius {

inline constexpr std::uint8_t kAccessRequest = 1;
inline constexpr std::uint8_t kAccessAccept = 2;
inline constexpr std::uint8_t kAccessReject = 3;
inline constexpr std::uint8_t kAccessChallenge = 11;
inline constexpr std::size_t kMaxPacket = 4096;
inline constexpr std::size_t kMaxPassword = 128;  // what the hiding of User-Password allows
inline constexpr std::size_t kMaxText = 253;      // of one attribute

using Authenticator = std::array<std::uint8_t, 16>;

struct AccessRequest {
  std::uint8_t id = 0;
  Authenticator authenticator{};  // random, one per request
  std::string_view user;
  std::string_view password;  // 1 to kMaxPassword bytes
  std::string_view nas_identifier;
  std::string_view calling_station;
};

// The packet, or an error when a value does not fit.
Result<std::vector<std::uint8_t>> EncodeAccessRequest(const AccessRequest& request, std::string_view secret);

struct Answer {
  std::uint8_t code = 0;  // kAccessAccept, kAccessReject or kAccessChallenge
  std::optional<std::uint32_t> framed_address;   // Framed-IP-Address, host order
  std::optional<std::uint32_t> session_timeout;  // seconds
};

// An answer to request: an error when the packet is malformed, answers another request, or
// its authenticators do not prove the secret.
Result<Answer> DecodeAnswer(std::span<const std::uint8_t> packet, const AccessRequest& request,
                            std::string_view secret);

}  // namespace vexlo::server::radius
