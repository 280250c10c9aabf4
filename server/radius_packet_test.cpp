/*
 * Tests the encoding of RADIUS requests and the decoding of answers against octets worked out
 * separately with OpenSSL. Example supplies one fixed request. For the encoder, Attributes takes
 * the finished packet apart and HmacMd5 recomputes its Message-Authenticator; for the decoder,
 * Answer plays the RADIUS server and builds packets that DecodeAnswer must accept or refuse. The
 * secret and the authenticator are fixed, so both digests and the hidden password come out the
 * same on each run.
 */
#include "server/radius_packet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <map>

namespace vexlo::server::radius {
namespace {

constexpr std::string_view kSecret = "xyzzy5461";
// The Request Authenticator of RFC 2865's example login.
constexpr Authenticator kExampleAuthenticator = {0x0f, 0x40, 0x3f, 0x94, 0x73, 0x97, 0x80, 0x57,
                                                 0xbd, 0x83, 0xd5, 0xcb, 0x98, 0xf4, 0x22, 0x7a};

// The fields are views of string literals, which live as long as the program, so the request can
// be returned and copied by value. A test that puts in a std::string must keep that string alive
// itself.
AccessRequest Example() {
  AccessRequest r;
  r.id = 7;
  r.authenticator = kExampleAuthenticator;
  r.user = "nemo";
  r.password = "arctangent";
  r.nas_identifier = "vexlo-server";
  r.calling_station = "198.18.0.2";
  return r;
}

// Attribute values by type (the last of each).
std::map<int, std::vector<std::uint8_t>> Attributes(const std::vector<std::uint8_t>& p) {
  std::map<int, std::vector<std::uint8_t>> out;
  // Attributes begin after the 20-octet header. A length counts its own type and length octets, so
  // 8, 6 and an address is 6 octets with a 4-octet value. Lengths are taken as they stand: the
  // walk is for well-formed packets.
  for (std::size_t at = 20; at + 2 <= p.size(); at += p[at + 1]) {
    out[p[at]].assign(p.begin() + at + 2, p.begin() + at + p[at + 1]);
  }
  return out;
}

std::vector<std::uint8_t> HmacMd5(const std::vector<std::uint8_t>& data, std::string_view key) {
  std::vector<std::uint8_t> out(16);
  unsigned n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// An answer as a RADIUS server builds it: attributes, then a Message-Authenticator keyed with
// mac_key (none when it is empty) over the packet with the request's authenticator, then the
// Response Authenticator.
std::vector<std::uint8_t> Answer(std::uint8_t code, const AccessRequest& request,
                                 std::vector<std::uint8_t> attributes, std::string_view mac_key = kSecret,
                                 std::string_view secret = kSecret) {
  const bool with_mac = !mac_key.empty();
  std::vector<std::uint8_t> p(20, 0);
  p[0] = code;
  p[1] = request.id;
  // The request's authenticator stands in the header while both digests are computed; the Response
  // Authenticator replaces it at the very end.
  std::memcpy(p.data() + 4, request.authenticator.data(), 16);
  for (std::uint8_t b : attributes) p.push_back(b);  // (insert trips GCC 12's array-bounds warning)
  std::size_t mac_at = 0;
  if (with_mac) {
    // Type 80 and length 18: two octets of header and 16 of MAC, left zero because the MAC is
    // computed with its own place zeroed.
    p.push_back(80);
    p.push_back(18);
    mac_at = p.size();
    p.resize(p.size() + 16, 0);
  }
  // Both digests cover the length, so it must be final before either is made. A packet of 20 + 6 +
  // 18 octets gets 0 and 44 here.
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  if (with_mac) {
    auto mac = HmacMd5(p, mac_key);
    std::memcpy(p.data() + mac_at, mac.data(), 16);
  }
  // The MAC is already in place, as the Response Authenticator covers it too. The secret is
  // appended to a copy, so it is digested but does not end up in the packet.
  std::vector<std::uint8_t> digest_input = p;
  digest_input.insert(digest_input.end(), secret.begin(), secret.end());
  unsigned n = 0;
  EVP_Digest(digest_input.data(), digest_input.size(), p.data() + 4, &n, EVP_md5(), nullptr);
  return p;
}

TEST(RadiusPacket, AccessRequestHidesThePasswordAndCarriesAValidMessageAuthenticator) {
  auto packet = EncodeAccessRequest(Example(), kSecret);
  ASSERT_TRUE(packet) << packet.error().Message();
  const auto& p = *packet;
  EXPECT_EQ(p[0], kAccessRequest);
  EXPECT_EQ(p[1], 7);
  EXPECT_EQ((p[2] << 8) | p[3], static_cast<int>(p.size()));
  auto attributes = Attributes(p);
  // RFC 2865, 7.1: "arctangent" hidden under this secret and authenticator.
  const std::vector<std::uint8_t> hidden = {0x0d, 0xbe, 0x70, 0x8d, 0x93, 0xd4, 0x13, 0xce,
                                            0x31, 0x96, 0xe4, 0x3f, 0x78, 0x2a, 0x0a, 0xee};
  EXPECT_EQ(attributes[2], hidden);
  EXPECT_EQ(std::string(attributes[1].begin(), attributes[1].end()), "nemo");
  EXPECT_EQ(std::string(attributes[32].begin(), attributes[32].end()), "vexlo-server");
  EXPECT_EQ(std::string(attributes[31].begin(), attributes[31].end()), "198.18.0.2");
  // Looking up a missing type in the map makes an empty value, so an absent attribute shows up
  // here as a wrong size.
  ASSERT_EQ(attributes[80].size(), 16u);
  std::vector<std::uint8_t> zeroed = p;
  // This holds only while the encoder puts the Message-Authenticator last; the MAC is then
  // recomputed over a copy with those 16 octets cleared, as it was when first made.
  const std::size_t mac_at = p.size() - 16;  // the last attribute
  std::memset(zeroed.data() + mac_at, 0, 16);
  EXPECT_EQ(HmacMd5(zeroed, kSecret), attributes[80]);
}

TEST(RadiusPacket, LongPasswordsTakeMoreBlocksAndUnfitValuesAreRefused) {
  AccessRequest r = Example();
  // Declared apart from the request because password is only a view: the string has to outlive the
  // encoding.
  const std::string longest(kMaxPassword, 'p');
  r.password = longest;
  auto packet = EncodeAccessRequest(r, kSecret);
  ASSERT_TRUE(packet);
  // 128 bytes fill eight blocks of 16 exactly, so the hidden value is no longer than the password.
  EXPECT_EQ(Attributes(*packet)[2].size(), kMaxPassword);
  const std::string too_long(kMaxPassword + 1, 'p');
  const std::string long_name(kMaxText + 1, 'u');
  // The plus turns each lambda into a plain function pointer, which gives the three one common
  // type to loop over. They try a password of 129 bytes, an empty password and an empty user; only
  // the first uses the string passed in.
  for (auto change : {+[](AccessRequest& a, const std::string& s) { a.password = s; },
                      +[](AccessRequest& a, const std::string&) { a.password = ""; },
                      +[](AccessRequest& a, const std::string&) { a.user = std::string_view(); }}) {
    AccessRequest bad = Example();
    change(bad, too_long);
    EXPECT_FALSE(EncodeAccessRequest(bad, kSecret));
  }
  AccessRequest bad = Example();
  // 254 octets and the two of the attribute's header make 256, one more than a length octet can
  // hold.
  bad.user = long_name;
  EXPECT_FALSE(EncodeAccessRequest(bad, kSecret));
}

TEST(RadiusPacket, DecodesAcceptWithItsAttributesAndReject) {
  const AccessRequest request = Example();
  // Framed-IP-Address 198.18.1.77, Session-Timeout 3600, a Reply-Message that is ignored.
  auto accept = DecodeAnswer(Answer(kAccessAccept, request,
                                    {8, 6, 198, 18, 1, 77, 27, 6, 0, 0, 0x0e, 0x10, 18, 4, 'h', 'i'}),
                             request, kSecret);
  ASSERT_TRUE(accept) << accept.error().Message();
  EXPECT_EQ(accept->code, kAccessAccept);
  // 198, 18, 1 and 77 are c6, 12, 01 and 4d: the first octet on the wire becomes the highest of
  // the number.
  EXPECT_EQ(accept->framed_address, 0xc612014du);
  EXPECT_EQ(accept->session_timeout, 3600u);
  // The empty mac_key leaves the Message-Authenticator out, so this answer is accepted on its
  // Response Authenticator alone.
  auto reject = DecodeAnswer(Answer(kAccessReject, request, {}, ""), request, kSecret);
  ASSERT_TRUE(reject) << reject.error().Message();
  EXPECT_EQ(reject->code, kAccessReject);
  EXPECT_FALSE(reject->framed_address);
  // Octets past the length are padding.
  auto padded = Answer(kAccessAccept, request, {});
  // Added after the length and digests were made, so the decoder must digest only the octets the
  // length covers.
  padded.push_back(0xff);
  EXPECT_TRUE(DecodeAnswer(padded, request, kSecret));
}

TEST(RadiusPacket, RefusesAnswersThatAreMalformedForeignOrForged) {
  const AccessRequest request = Example();
  AccessRequest other = request;
  // Only the id differs. The answer built for it has valid digests, so nothing but the check of
  // the id can refuse it.
  other.id = 8;
  const auto good = Answer(kAccessAccept, request, {8, 6, 198, 18, 1, 77});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    const char* error;
  };
  // Cases with a broken attribute leave out the Message-Authenticator, so that attribute ends the
  // packet: in 8, 6, 198 the length runs past the end instead of into a MAC. With another secret
  // both digests are wrong, and the expected text pins which one is reported.
  const Case cases[] = {
      {"short", {2, 7, 0, 20}, "short packet"},
      {"length past the packet", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "bad length"},
      {"a request, not an answer", Answer(kAccessRequest, request, {}), "not an answer"},
      {"another request's id", Answer(kAccessAccept, other, {}), "another request"},
      {"another secret", Answer(kAccessAccept, request, {}, "other", "other"), "bad response authenticator"},
      // Authenticated with the secret, but its MAC made with another key.
      {"a forged Message-Authenticator", Answer(kAccessAccept, request, {}, "other"), "bad Message-Authenticator"},
      {"two Message-Authenticators", Answer(kAccessAccept, request, std::vector<std::uint8_t>(good.begin() + 20, good.end())),
       "bad Message-Authenticator"},
      {"an attribute cut by the length", Answer(kAccessAccept, request, {8, 6, 198}, ""), "bad attribute length"},
      {"a zero attribute length", Answer(kAccessAccept, request, {8, 0}, ""), "bad attribute length"},
      {"a short address", Answer(kAccessAccept, request, {8, 5, 198, 18, 1}, ""), "bad Framed-IP-Address"},
      {"a long time-out", Answer(kAccessAccept, request, {27, 7, 0, 0, 0, 0, 1}, ""), "bad Session-Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = DecodeAnswer(c.packet, request, kSecret);
    // Fatal, because the error is read on the next line and an accepted answer has none.
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().Message().find(c.error), std::string::npos) << answer.error().Message();
  }
}

}  // namespace
}  // namespace vexlo::server::radius
