// TunnelMessage, its enumerations and the tunnel configuration records of the SimpleTunnelExt
// protocol, with their property-list mapping and frame encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/net/route.h"
#include "common/plist/plist.h"
#include "common/plist/value.h"

namespace vexlo::simpletunnelext {

// Kind of message. Values other than the named ones are unknown commands to the receiver.
enum TunnelCommand : std::int64_t {
  TunnelCommandClose = 4,
  TunnelCommandOpen = 6,
  TunnelCommandOpenResult = 7,
  TunnelCommandPackets = 8,
  TunnelCommandPing = 1000,
};
// "TunnelCommand[%d]"
std::string ToText(TunnelCommand command);

enum TunnelLayer : std::int64_t {
  TunnelLayerApp = 0,
  TunnelLayerIP = 1,
};
// "TunnelLayerApp", "TunnelLayerIP", or "???" for any other value.
std::string ToText(TunnelLayer layer);

// 0 means the tunnel is open; every other value is a refusal.
enum TunnelOpenResult : std::int64_t {
  TunnelOpenResultSuccess = 0,
};
std::string ToText(TunnelOpenResult result);  // the number in decimal

// Option bits. The only value the client produces is 1.
using Option = std::uint64_t;

struct IPv4Configuration {
  std::string Address;                    // "Address"
  std::string Netmask;                    // "Netmask"
  std::string ServerAddress;              // "ServerAddress"
  std::vector<net::Route> Routes;         // "Routes"
  std::vector<net::Route> ExcludedRoutes; // "ExcludedRoutes"
};

struct DNSConfiguration {
  std::vector<std::string> Servers;        // "Servers"
  std::vector<std::string> SearchDomains;  // "SearchDomains"
};

struct TunnelConfiguration {
  IPv4Configuration IPv4;  // "IPv4"
  DNSConfiguration DNS;    // "DNS"
  std::int64_t MTU = 0;    // "MTU"
};

// The bytes of one IP packet: owned (messages built for sending; made from a vector without
// copying it), or a view into the frame of a received message, kept alive by that message.
using Packet = plist::Data;
inline Packet MakePacket(std::vector<std::uint8_t> bytes) { return Packet(std::move(bytes)); }

// One record for every message kind; fields in declaration order, which is also the order in
// which a received dictionary fills them.
struct TunnelMessage {
  std::int64_t Identifier = 0;                  // "identifier", always written
  TunnelCommand Command{};                      // "command", always written
  TunnelOpenResult ResultCode{};                // "result-code", always written
  TunnelLayer TunnelType{};                     // "tunnel-type", always written
  std::uint64_t Version = 0;                    // "Version", left out when zero
  Option Options = 0;                           // "Options", left out when zero
  std::string ClientInfo;                       // "ClientInfo", left out when empty (and so on)
  std::string Username;                         // "Username"
  std::string Password;                         // "Password": a secret, never in String()
  std::string Token;                            // "Token": a secret, never in String()
  std::string Method;                           // "Method"
  std::string URL;                              // "URL"
  std::string DeviceID;                         // "DeviceID"
  std::vector<std::uint8_t> SessionID;          // "SessionID"
  TunnelConfiguration Configuration;            // "configuration", always written
  std::vector<Packet> Packets;                  // "packets"
  std::vector<std::uint64_t> Protocols;         // "protocols"
  std::string Timezone;                         // "Timezone"
  std::string Reason;                           // "Reason"
  std::uint64_t DeviceState = 0;                // "DeviceState", left out when zero

  // The received frame body that Packets view into; null for messages built locally.
  std::shared_ptr<const std::vector<std::uint8_t>> frame;

  // A log-safe summary: command, identifier, result, counts; never credentials or packet bytes.
  std::string String() const;
};

// The property-list dictionary of a message, following the left-out rules. Packets are shared,
// not copied, so the value must not outlive message's packets.
plist::Value ToPlist(const TunnelMessage& message);

// Appends the binary property list of message to out (the frame's body): the same bytes as
// plist::EncodeBinary(ToPlist(message)), written directly, each packet copied once.
Error AppendMessage(const TunnelMessage& message, std::vector<std::uint8_t>& out);

// The frame layout: a 4-byte little-endian length L counting the whole frame, then the body.
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxBodyLength = 131072;
// Empties buffer and builds one whole frame of message in it (header, then body).
Error EncodeFrame(const TunnelMessage& message, std::vector<std::uint8_t>& buffer);
// Writes one whole frame of message at the start of a buffer reused from frame to frame, and
// returns the frame's length: the first length bytes are the frame (EncodeFrame's bytes), and
// only they may be sent. The buffer keeps its size between frames, so nothing is zero-filled in
// a steady stream, and what lies past the frame is left from earlier frames; it grows no larger
// than the largest frame written into it.
Result<std::size_t> WriteFrame(const TunnelMessage& message, std::vector<std::uint8_t>& buffer);
// The body length announced by a frame header: L - 4 in unsigned 32-bit arithmetic, so an
// L below 4 wraps to a length near 2^32 (and fails the kMaxBodyLength bound).
std::uint32_t BodyLength(const std::uint8_t header[kFrameHeaderSize]);

struct DecodedMessage {
  TunnelMessage message;
  plist::Format format = plist::Format::kInvalid;  // as detected, even when error is set
  Error error;                                     // decoding failed or stopped early
};
// Decodes one frame body. Unknown keys are ignored; absent keys leave fields zero. Fields are
// filled in declaration order (nested records depth first); a value of the wrong type stops
// with an error, the fields filled before it keeping their values. Packets refer into body,
// which the message keeps alive.
// Binary bodies of the usual shape are read directly; everything else goes through the
// property-list tree, as DecodeMessageViaTree does, with the same result.
DecodedMessage DecodeMessage(std::shared_ptr<const std::vector<std::uint8_t>> body);
// The same into a record the caller keeps from frame to frame: out is overwritten, its strings
// and vectors emptied rather than freed, so a stream of similar messages does not allocate
// for them again. The result equals that of DecodeMessage(body).
void DecodeMessage(std::shared_ptr<const std::vector<std::uint8_t>> body, DecodedMessage& out);
// The same decoding always through the property-list tree: the reference that tests and the
// fuzzer hold DecodeMessage to.
DecodedMessage DecodeMessageViaTree(std::shared_ptr<const std::vector<std::uint8_t>> body);

// The name of the first field in which a and b differ (packets compared by bytes), or an empty
// string when they hold the same values. The frame each may keep is not compared.
std::string MessageDifference(const TunnelMessage& a, const TunnelMessage& b);

}  // namespace vexlo::simpletunnelext
