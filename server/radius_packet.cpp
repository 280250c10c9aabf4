// The Access-Request encoder and the answer decoder.
#include "server/radius_packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace vexlo::server::radius {
namespace {

// Code, id, two length bytes and the 16-byte authenticator; the attributes start right after.
constexpr std::size_t kHeader = 20;
constexpr std::uint8_t kUserName = 1;
constexpr std::uint8_t kUserPassword = 2;
constexpr std::uint8_t kServiceType = 6;
constexpr std::uint8_t kFramedIpAddress = 8;
constexpr std::uint8_t kSessionTimeout = 27;
constexpr std::uint8_t kCallingStationId = 31;
constexpr std::uint8_t kNasIdentifier = 32;
constexpr std::uint8_t kNasPortType = 61;
constexpr std::uint8_t kMessageAuthenticator = 80;
constexpr std::uint32_t kServiceFramed = 2;
constexpr std::uint32_t kNasPortVirtual = 5;

using Digest = std::array<std::uint8_t, 16>;

// Hashes the parts in order as one message, so callers need not join the secret and packet data in
// a buffer of their own.
Digest Md5(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) out.fill(0);  // proves nothing: the peer's check fails
  return out;
}

Digest HmacMd5(std::span<const std::uint8_t> data, std::string_view secret) {
  Digest out{};
  unsigned int n = 0;
  if (!HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), data.data(), data.size(), out.data(), &n)) {
    out.fill(0);
  }
  return out;
}

// A view, not a copy: it is valid only as long as the text.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The length byte counts itself and the type, so "bob" as User-Name becomes 1, 5, b, o, b. A value
// over 253 bytes would overflow that byte, so sizes have to be checked before the call.
void Put(std::vector<std::uint8_t>& p, std::uint8_t type, std::span<const std::uint8_t> value) {
  p.push_back(type);
  p.push_back(static_cast<std::uint8_t>(value.size() + 2));
  p.insert(p.end(), value.begin(), value.end());
}

// Most significant byte first: 5 for NAS-Port-Type is sent as 61, 6, 0, 0, 0, 5.
void PutNumber(std::vector<std::uint8_t>& p, std::uint8_t type, std::uint32_t value) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  Put(p, type, be);
}

// Reads four bytes without a check; DecodeAnswer verifies the size first. c6 12 00 02 gives the
// number of 198.18.0.2.
std::uint32_t Number(std::span<const std::uint8_t> v) {
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

// RFC 2865 5.2: the password padded to 16-byte blocks, each XORed with
// MD5(secret + the previous block of the result), the first with the request authenticator.
std::vector<std::uint8_t> HidePassword(std::string_view password, const Authenticator& authenticator,
                                       std::string_view secret) {
  // Rounds up to whole blocks, with zeros as padding: 13 bytes take 16 and 17 take 32.
  std::vector<std::uint8_t> out((password.size() + 15) / 16 * 16, 0);
  std::memcpy(out.data(), password.data(), password.size());
  std::span<const std::uint8_t> previous = authenticator;
  for (std::size_t at = 0; at < out.size(); at += 16) {
    Digest b = Md5({Bytes(secret), previous});
    for (std::size_t i = 0; i < 16; ++i) out[at + i] ^= b[i];
    // These bytes XORed with the packet's block give the password back, so they are wiped like the
    // password itself.
    OPENSSL_cleanse(b.data(), b.size());
    // The chain runs over the hidden block, so this comes after the XOR. The server has only the
    // hidden blocks to repeat it with. The span stays valid because out is not resized.
    previous = std::span<const std::uint8_t>(out.data() + at, 16);
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a digest matched. It needs equal lengths, hence the size check first.
bool EqualDigest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Checks all sizes before it writes anything, then appends the attributes and fills in the length
// and the MAC last, since both depend on the finished packet.
Result<std::vector<std::uint8_t>> EncodeAccessRequest(const AccessRequest& r, std::string_view secret) {
  if (r.password.empty() || r.password.size() > kMaxPassword) return Error::New("the password does not fit");
  for (std::string_view text : {r.user, r.nas_identifier, r.calling_station}) {
    if (text.empty() || text.size() > kMaxText) return Error::New("an attribute does not fit");
  }
  std::vector<std::uint8_t> p(kHeader, 0);
  p[0] = kAccessRequest;
  p[1] = r.id;
  std::memcpy(p.data() + 4, r.authenticator.data(), r.authenticator.size());
  Put(p, kUserName, Bytes(r.user));
  std::vector<std::uint8_t> hidden = HidePassword(r.password, r.authenticator, secret);
  Put(p, kUserPassword, hidden);
  OPENSSL_cleanse(hidden.data(), hidden.size());
  Put(p, kNasIdentifier, Bytes(r.nas_identifier));
  Put(p, kCallingStationId, Bytes(r.calling_station));
  PutNumber(p, kServiceType, kServiceFramed);
  PutNumber(p, kNasPortType, kNasPortVirtual);
  // RFC 3579 3.2: HMAC-MD5 of the whole packet with the attribute's value zeroed first.
  const std::size_t mac_at = p.size() + 2;
  Put(p, kMessageAuthenticator, Digest{});
  // The MAC covers the header too, so the length has to be final before it is computed. A packet
  // of 300 bytes gets 1 and 44.
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  const Digest mac = HmacMd5(p, secret);
  std::memcpy(p.data() + mac_at, mac.data(), mac.size());
  return p;
}

// Checks length, code, id and response authenticator before it looks at an attribute, so the
// values returned come from a packet whose digest matched. Exchange treats an error from here as a
// packet to ignore and goes on waiting.
Result<Answer> DecodeAnswer(std::span<const std::uint8_t> packet, const AccessRequest& request,
                            std::string_view secret) {
  if (packet.size() < kHeader) return Error::New("short packet");
  const std::size_t length = (std::size_t{packet[2]} << 8) | packet[3];
  // These bounds make the fixed offsets and subspans below valid.
  if (length < kHeader || length > packet.size() || length > kMaxPacket) return Error::New("bad length");
  packet = packet.first(length);  // octets past the length are padding (RFC 2865 3)
  Answer answer;
  answer.code = packet[0];
  if (answer.code != kAccessAccept && answer.code != kAccessReject && answer.code != kAccessChallenge) {
    return Error::New("not an answer to an Access-Request");
  }
  if (packet[1] != request.id) return Error::New("answer to another request");
  // Response Authenticator: MD5(code, id, length, request authenticator, attributes, secret).
  const Digest expected = Md5({packet.first(4), request.authenticator, packet.subspan(kHeader), Bytes(secret)});
  if (!EqualDigest(expected, packet.subspan(4, 16))) return Error::New("bad response authenticator");

  std::optional<std::size_t> mac_at;
  for (std::size_t at = kHeader; at < packet.size();) {
    if (packet.size() - at < 2) return Error::New("truncated attribute");
    const std::uint8_t type = packet[at];
    const std::size_t len = packet[at + 1];
    // The length includes its own two header bytes. A smaller one is refused because 0 would keep
    // the loop in place, and a larger one than what is left would read past the packet.
    if (len < 2 || len > packet.size() - at) return Error::New("bad attribute length");
    const auto value = packet.subspan(at + 2, len - 2);
    switch (type) {
      case kFramedIpAddress:
        if (value.size() != 4) return Error::New("bad Framed-IP-Address");
        answer.framed_address = Number(value);
        break;
      case kSessionTimeout:
        if (value.size() != 4) return Error::New("bad Session-Timeout");
        answer.session_timeout = Number(value);
        break;
      case kMessageAuthenticator:
        // A second one is refused, because the check below zeroes and compares a single position.
        if (value.size() != 16 || mac_at) return Error::New("bad Message-Authenticator");
        mac_at = at + 2;
        break;
      default:
        // Attributes the server has no use for are skipped by their length.
        break;
    }
    at += len;
  }
  if (mac_at) {
    // Over the answer with the request's authenticator in place of its own, the MAC zeroed.
    std::vector<std::uint8_t> copy(packet.begin(), packet.end());
    // Done on a copy, because the received MAC is still needed for the comparison.
    std::memcpy(copy.data() + 4, request.authenticator.data(), request.authenticator.size());
    std::memset(copy.data() + *mac_at, 0, 16);
    if (!EqualDigest(HmacMd5(copy, secret), packet.subspan(*mac_at, 16))) {
      return Error::New("bad Message-Authenticator");
    }
  }
  return answer;
}

}  // namespace vexlo::server::radius
