// Tunnel messages: keys and left-out rules, decoding rules, text forms and frame arithmetic.
#include "common/protocols/simpletunnelext/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/protocols/simpletunnelext/open_request.h"
#include "common/text/value_text.h"

namespace vexlo::simpletunnelext {
namespace {

using plist::Value;

// Encodes any value tree, so a test can hand the decoder bodies the message writer would not
// produce. The bytes are held by shared_ptr because a decoded message keeps its body alive while
// its packets point into it.
std::shared_ptr<const std::vector<std::uint8_t>> Body(const Value& root) {
  auto body = std::make_shared<std::vector<std::uint8_t>>();
  plist::EncodeBinary(root, *body);
  return body;
}

std::shared_ptr<const std::vector<std::uint8_t>> TextBody(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// Reads the frame back with the general plist decoder instead of DecodeMessage, so the tests see
// the keys and values really written, not what the message decoder makes of them.
Value Encoded(const TunnelMessage& m) {
  std::vector<std::uint8_t> frame;
  // The encoder returns an error value that is false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(EncodeFrame(m, frame));
  auto decoded = plist::Decode(std::span(frame).subspan(kFrameHeaderSize));
  EXPECT_TRUE(decoded);
  EXPECT_EQ(decoded->format, plist::Format::kBinary);
  return decoded->root;
}

// v must hold a dictionary. The set drops the order of the keys, so comparisons built on it check
// only which keys are present.
std::set<std::string> Keys(const Value& v) {
  std::set<std::string> keys;
  for (const auto& [k, _] : *v.get_if<plist::Dict>()) keys.insert(k);
  return keys;
}

TunnelMessage ClientOpen() { return NewOpenRequest("alice", "", "", "windows"); }

TEST(TunnelMessage, EncodesAlwaysPresentKeysAndLeavesOutEmptyOnes) {
  struct Case {
    const char* name;
    TunnelMessage message;
    std::set<std::string> keys;
  };
  TunnelMessage ping;
  ping.Command = TunnelCommandPing;
  TunnelMessage packets;
  packets.Command = TunnelCommandPackets;
  packets.Identifier = 9;
  packets.Packets = {MakePacket({0x45, 0, 0, 20})};
  packets.Protocols = {2};
  // These keys are written even when their values are zero or empty: the ping below sets only its
  // command, yet all five must appear.
  const std::set<std::string> always = {"identifier", "command", "result-code", "tunnel-type", "configuration"};
  // extra is taken by value, so the merged set can be built in it and returned.
  auto with = [&](std::set<std::string> extra) {
    extra.insert(always.begin(), always.end());
    return extra;
  };
  const Case cases[] = {
      {"open without password or token", ClientOpen(), with({"Version", "Options", "ClientInfo", "Username"})},
      {"ping", ping, always},
      {"packets", packets, with({"packets", "protocols"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole sets fails on a key too many as well as on a missing one.
    EXPECT_EQ(Keys(Encoded(c.message)), c.keys);
  }
}

TEST(TunnelMessage, OurOpenRequestCarriesTheCredentialsAndWhatEveryClientOpenHolds) {
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(EncodeFrame(NewOpenRequest("gen7", "secret", "otp", "linux"), frame));
  DecodedMessage d =
      DecodeMessage(std::make_shared<std::vector<std::uint8_t>>(frame.begin() + kFrameHeaderSize, frame.end()));
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.message.Command, TunnelCommandOpen);
  EXPECT_EQ(d.message.TunnelType, TunnelLayerIP);
  EXPECT_EQ(d.message.Version, 1u);
  EXPECT_EQ(d.message.Options, 1u);
  EXPECT_EQ(d.message.Username, "gen7");
  EXPECT_EQ(d.message.Password, "secret");
  EXPECT_EQ(d.message.Token, "otp");
  EXPECT_EQ(d.message.ClientInfo, "os=linux");
}

TEST(TunnelMessage, ClientMessagesCarryAnEmptyConfigurationDictionary) {
  Value root = Encoded(ClientOpen());
  const Value* config = root.Find("configuration");
  ASSERT_NE(config, nullptr);
  const plist::Array empty;
  // Inside the configuration nothing is left out for being empty: blank addresses, empty lists and
  // an MTU of 0 are all written, unlike the empty strings at the top level.
  const Value expected = plist::Dict{
      {"IPv4", plist::Dict{{"Address", std::string()},
                           {"Netmask", std::string()},
                           {"ServerAddress", std::string()},
                           {"Routes", empty},
                           {"ExcludedRoutes", empty}}},
      {"DNS", plist::Dict{{"Servers", empty}, {"SearchDomains", empty}}},
      {"MTU", Value::Int(0)},
  };
  EXPECT_TRUE(*config == expected);
  // The flag is part of the comparison. It is false for an ordinary signed value such as 6; true
  // marks bits to be read as unsigned, as for 2^63 in DirectAndTreeDecodingAgree.
  EXPECT_EQ(*root.Find("command")->get_if<plist::Integer>(), (plist::Integer{6, false}));
}

TEST(TunnelMessage, RoundTripKeepsEveryFieldAndPacketsViewIntoTheFrame) {
  // The fields checked below get values other than their defaults, so one lost on the way cannot
  // pass as an empty one.
  TunnelMessage m = ClientOpen();
  m.Command = TunnelCommandOpenResult;
  m.Identifier = -3;
  m.ResultCode = static_cast<TunnelOpenResult>(5);
  m.Password = "pw";
  m.Token = "tok";
  m.Method = "M";
  m.URL = "u";
  m.DeviceID = "d";
  m.SessionID = {1, 2, 3};
  m.Configuration.IPv4 = {"10.8.0.2", "255.255.255.0", "10.8.0.1", {{"0.0.0.0", "0.0.0.0"}}, {{"192.0.2.0", "255.255.255.0"}}};
  m.Configuration.DNS = {{"10.8.0.1"}, {"example.test"}};
  m.Configuration.MTU = 1400;
  // One packet on each side of the marker's limit: a length of 1 fits in the low half of the
  // marker byte, while 1400 needs a separate count after it.
  m.Packets = {MakePacket(std::vector<std::uint8_t>(1400, 0xab)), MakePacket({1})};
  m.Protocols = {2, 2};
  m.Timezone = "UTC";
  m.Reason = "idle";
  m.DeviceState = 7;
  m.Version = UINT64_MAX;  // needs the unsigned 16-byte integer form

  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(EncodeFrame(m, frame));
  // DecodeMessage takes the body alone, so the length prefix is cut off here. Offsets inside a
  // binary plist count from the start of the body, not of the frame.
  auto body = std::make_shared<const std::vector<std::uint8_t>>(frame.begin() + kFrameHeaderSize, frame.end());
  DecodedMessage d = DecodeMessage(body);
  ASSERT_FALSE(d.error) << d.error.Message();
  EXPECT_EQ(d.format, plist::Format::kBinary);
  const TunnelMessage& r = d.message;
  EXPECT_EQ(r.Identifier, -3);
  EXPECT_EQ(r.Command, TunnelCommandOpenResult);
  EXPECT_EQ(r.ResultCode, 5);
  EXPECT_EQ(r.TunnelType, TunnelLayerIP);
  EXPECT_EQ(r.Version, UINT64_MAX);
  EXPECT_EQ(r.Options, 1u);
  // Comparing tuples of references checks nine strings at once.
  EXPECT_EQ(std::tie(r.ClientInfo, r.Username, r.Password, r.Token, r.Method, r.URL, r.DeviceID, r.Timezone, r.Reason),
            std::tie(m.ClientInfo, m.Username, m.Password, m.Token, m.Method, m.URL, m.DeviceID, m.Timezone, m.Reason));
  EXPECT_EQ(r.SessionID, m.SessionID);
  EXPECT_EQ(r.Configuration.IPv4.Routes, m.Configuration.IPv4.Routes);
  EXPECT_EQ(r.Configuration.IPv4.ExcludedRoutes, m.Configuration.IPv4.ExcludedRoutes);
  EXPECT_EQ(r.Configuration.IPv4.ServerAddress, "10.8.0.1");
  EXPECT_EQ(r.Configuration.DNS.Servers, m.Configuration.DNS.Servers);
  EXPECT_EQ(r.Configuration.MTU, 1400);
  EXPECT_EQ(r.Protocols, m.Protocols);
  EXPECT_EQ(r.DeviceState, 7u);
  ASSERT_EQ(r.Packets.size(), 2u);
  EXPECT_TRUE(std::equal(r.Packets[0].bytes().begin(), r.Packets[0].bytes().end(), m.Packets[0].bytes().begin(),
                         m.Packets[0].bytes().end()));
  // No copy: the packet's bytes lie inside the frame body the message keeps alive.
  EXPECT_EQ(r.frame, body);
  // The packet must begin at or after the first byte of the body and, with its 1400 bytes, end no
  // later than the body does. A copy on the heap would fall outside.
  EXPECT_GE(r.Packets[0].bytes().data(), body->data());
  EXPECT_LE(r.Packets[0].bytes().data() + 1400, body->data() + body->size());
  // The text form never shows credentials.
  EXPECT_EQ(r.String().find("pw"), std::string::npos);
  // The search is case-sensitive, so a label spelled Token would not count as a leak; only the
  // value itself does.
  EXPECT_EQ(r.String().find("tok"), std::string::npos);
}

TEST(TunnelMessage, DecodeIgnoresUnknownKeysAndMissingConfiguration) {
  // A key the decoder does not know is passed over without an error, so a peer may send newer
  // keys. Fields whose keys are missing keep their defaults, down to those of the nested
  // configuration.
  DecodedMessage d = DecodeMessage(Body(plist::Dict{{"identifier", Value::Int(4)},
                                                    {"command", Value::Int(7)},
                                                    {"future-key", std::string("x")},
                                                    {"Version", Value::Int(2)}}));
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.message.Identifier, 4);
  EXPECT_EQ(d.message.Command, TunnelCommandOpenResult);
  EXPECT_EQ(d.message.Version, 2u);
  EXPECT_TRUE(d.message.Configuration.IPv4.Address.empty());
  EXPECT_TRUE(d.message.Configuration.IPv4.Routes.empty());
  EXPECT_EQ(d.message.Configuration.MTU, 0);
}

TEST(TunnelMessage, TypeMismatchStopsDecodingInDeclarationOrder) {
  // "Version" (declared before "Options" and "configuration") holds a string: decoding stops
  // there whatever the order of the keys in the dictionary.
  DecodedMessage d = DecodeMessage(Body(plist::Dict{
      {"configuration", plist::Dict{{"MTU", Value::Int(1300)}}},
      {"Options", Value::Int(1)},
      {"Version", std::string("one")},
      {"command", Value::Int(7)},
      {"identifier", Value::Int(11)},
  }));
  ASSERT_TRUE(d.error);
  EXPECT_NE(d.error.Message().find("\"Version\""), std::string::npos) << d.error.Message();
  EXPECT_EQ(d.format, plist::Format::kBinary);
  // Identifier and Command come before Version in declaration order and are therefore filled,
  // although their keys stand last in this dictionary. Options and the configuration come after it
  // and stay at zero despite valid values.
  EXPECT_EQ(d.message.Identifier, 11);
  EXPECT_EQ(d.message.Command, TunnelCommandOpenResult);
  EXPECT_EQ(d.message.Options, 0u);
  EXPECT_EQ(d.message.Configuration.MTU, 0);

  // Nested records fill depth first: a bad route leaves the later MTU unset.
  d = DecodeMessage(Body(plist::Dict{
      {"configuration", plist::Dict{{"IPv4", plist::Dict{{"Address", std::string("10.0.0.2")},
                                                         {"Routes", plist::Array{Value::Int(1)}}}},
                                    {"MTU", Value::Int(1300)}}},
  }));
  ASSERT_TRUE(d.error);
  // Address precedes Routes, so it is kept. The integer in Routes, where a route dictionary is
  // expected, ends the decoding before MTU is reached.
  EXPECT_EQ(d.message.Configuration.IPv4.Address, "10.0.0.2");
  EXPECT_EQ(d.message.Configuration.MTU, 0);
}

struct MessageCase {
  const char* name;
  TunnelMessage message;
};

// Shared by the encoding, decoding and kept-buffer tests. The order matters:
// DirectAndTreeDecodingAgree takes the third entry as the body it damages and relies on that
// message's exact shape, so new cases belong at the end.
std::vector<MessageCase> MessageCases() {
  TunnelMessage open = ClientOpen();
  open.Password = "pw";
  open.Token = "tok";
  TunnelMessage result;
  result.Identifier = 77;
  result.Command = TunnelCommandOpenResult;
  result.Version = 2;
  result.Options = 1;
  result.Configuration.IPv4 = {"198.18.0.2", "255.255.255.0", "198.18.0.1",
                               {{"198.18.5.0", "255.255.255.0"}, {"198.19.0.0", "255.255.0.0"}},
                               {{"198.18.9.0", "255.255.255.0"}}};
  result.Configuration.DNS = {{"198.18.0.53", "198.18.0.54"}, {"example.test"}};
  result.Configuration.MTU = 1400;
  // The damaged bodies and their expected results are tied to this message: identifier 77, Options
  // 1, no Version and 32 packets, the last of 1400 bytes. Changing any of these means revisiting
  // the object numbers in DirectAndTreeDecodingAgree.
  TunnelMessage packets;
  packets.Identifier = 77;
  packets.Command = TunnelCommandPackets;
  packets.Options = 1;
  for (int i = 0; i < 32; ++i) {
    // Each packet is filled with its own index, so one read from the wrong place shows: the last
    // holds 31s and the one before it 30s. Packet 0 is empty, to cover data of no length.
    packets.Packets.push_back(MakePacket(std::vector<std::uint8_t>(i == 0 ? 0 : 1400, static_cast<std::uint8_t>(i))));
  }
  TunnelMessage version0 = packets;
  // With Options at 0 its key is left out, and each packet gets an entry in Protocols instead.
  version0.Options = 0;
  version0.Protocols.assign(version0.Packets.size(), 2);
  TunnelMessage ping;
  ping.Command = TunnelCommandPing;
  ping.Reason = "server maintenance \xE2\x80\x94 back soon";  // not ASCII: written as UTF-16
  TunnelMessage close;
  close.Command = TunnelCommandClose;
  TunnelMessage empty_packets;
  empty_packets.Command = TunnelCommandPackets;
  TunnelMessage extremes;
  // -1 here and the all-ones Version below have the same 64 bits but must be written differently:
  // the signed one fits an eight-byte integer, the unsigned one needs sixteen bytes.
  extremes.Identifier = -1;
  extremes.Version = ~std::uint64_t{0};
  // 2^63 is the smallest value that no longer fits a signed 64-bit integer.
  extremes.DeviceState = std::uint64_t{1} << 63;
  extremes.SessionID = std::vector<std::uint8_t>(20, 0xAB);
  extremes.Method = "m";
  extremes.URL = "u";
  extremes.DeviceID = "d";
  extremes.Timezone = "Europe/Paris";
  // The values step through the integer widths: 0 and 255 take one byte, 256 takes two, 65536
  // takes four and 2^40 takes eight.
  extremes.Protocols = {0, 255, 256, 65536, std::uint64_t{1} << 40};
  // Packets messages at the edges of their layout: offsets wider than two bytes, more objects
  // than one-byte references number, every integer field present and wide.
  TunnelMessage past_64k = packets;
  // The 31 filled packets copied from above hold 43,400 bytes, which two-byte offsets still cover.
  // Twenty more bring the data to 71,400, past 65,535.
  for (int i = 0; i < 20; ++i) past_64k.Packets.push_back(MakePacket(std::vector<std::uint8_t>(1400, 0x5A)));
  TunnelMessage many_small = version0;
  // 200 packets and 200 protocol numbers are 400 objects, more than the 256 a one-byte reference
  // can tell apart.
  many_small.Packets.assign(200, MakePacket(std::vector<std::uint8_t>(20, 0x11)));
  many_small.Protocols.assign(200, 2);
  TunnelMessage wide_integers = version0;
  wide_integers.Identifier = -5;
  wide_integers.ResultCode = static_cast<TunnelOpenResult>(70000);
  wide_integers.TunnelType = TunnelLayerIP;
  wide_integers.Version = ~std::uint64_t{0};
  wide_integers.Options = 3;
  wide_integers.DeviceState = 1;
  wide_integers.Protocols.back() = std::uint64_t{1} << 63;
  // Every field of a packets message with integers of eight bytes at most, and packets of the
  // sizes where their markers change: no count, a one-byte count, a two-byte count.
  TunnelMessage every_field;
  every_field.Identifier = -5;
  every_field.Command = TunnelCommandPackets;
  every_field.ResultCode = static_cast<TunnelOpenResult>(70000);
  every_field.TunnelType = TunnelLayerIP;
  every_field.Version = std::uint64_t{1} << 40;
  every_field.Options = 3;
  every_field.DeviceState = 1;
  for (std::size_t size : {14, 15, 255, 256, 0}) {
    every_field.Packets.push_back(MakePacket(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size))));
    // The shift makes the non-zero sizes exceed 32 bits, so they take eight-byte integers (14 <<
    // 30 is 15,032,385,536), while the size 0 still gives a one-byte integer.
    every_field.Protocols.push_back(size << 30);
  }
  TunnelMessage one_small;  // offsets of one byte
  one_small.Command = TunnelCommandPackets;
  one_small.Options = 1;
  one_small.Packets.push_back(MakePacket(std::vector<std::uint8_t>(20, 0x45)));
  return {{"client open", open},       {"open result with configuration", result},
          {"packets with Options", packets}, {"packets with Protocols", version0},
          {"ping with reason", ping},  {"close", close},
          {"empty packets", empty_packets}, {"extreme integers and rare fields", extremes},
          {"packets past 64 KiB", past_64k}, {"packets needing wide references", many_small},
          {"packets with every integer field", wide_integers}, {"packets with every field", every_field},
          {"one small packet", one_small}};
}

TEST(TunnelMessage, DirectEncodingIsTheTreeEncodingAndDecodesBack) {
  for (const auto& c : MessageCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> tree = {0xEE};  // appending keeps what is already there
    // The tree encoder is the reference: the direct writer must match it byte for byte, not merely
    // decode to the same message.
    plist::EncodeBinary(ToPlist(c.message), tree);
    std::vector<std::uint8_t> direct = {0xEE};
    ASSERT_FALSE(AppendMessage(c.message, direct));
    EXPECT_EQ(direct, tree);
    // Skips the 0xEE that stood before the body. Decoding from here also shows that the offsets
    // were counted from the start of the body, not from the start of the vector.
    auto body = std::make_shared<const std::vector<std::uint8_t>>(direct.begin() + 1, direct.end());
    DecodedMessage d = DecodeMessage(body);
    ASSERT_FALSE(d.error) << d.error.Message();
    EXPECT_EQ(d.format, plist::Format::kBinary);
    EXPECT_EQ(MessageDifference(d.message, c.message), "");
    for (const Packet& p : d.message.Packets) {
      // An empty packet has no bytes to view, so where its pointer lies means nothing.
      if (p.size() == 0) continue;
      EXPECT_TRUE(p.bytes().data() >= body->data() && p.bytes().data() < body->data() + body->size());
    }
  }
}

// Bodies that the direct reader takes and bodies it leaves to the tree: both paths must give
// the same message, format and error text.
TEST(TunnelMessage, DirectAndTreeDecodingAgree) {
  std::vector<std::pair<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>> bodies;
  for (const auto& c : MessageCases()) {
    auto body = std::make_shared<std::vector<std::uint8_t>>();
    ASSERT_FALSE(AppendMessage(c.message, *body));
    bodies.emplace_back(c.name, body);
  }
  // Well-formed plists, none of which has all five keys the writer puts in every message. No
  // results are listed, because whatever the tree decoder gives is the expectation, for instance
  // which of two duplicate keys wins.
  const std::pair<const char*, Value> trees[] = {
      {"unknown key", plist::Dict{{"command", Value::Int(8)}, {"future-key", std::string("x")}}},
      {"keys out of order", plist::Dict{{"packets", plist::Array{plist::Data({7})}}, {"Options", Value::Int(1)},
                                        {"command", Value::Int(8)}, {"identifier", Value::Int(4)}}},
      {"duplicate key", plist::Dict{{"identifier", Value::Int(1)}, {"identifier", Value::Int(2)}}},
      {"string for an integer", plist::Dict{{"identifier", Value::Int(3)}, {"Version", std::string("one")}}},
      {"negative unsigned", plist::Dict{{"Options", Value::Int(-1)}}},
      {"2^63 for a signed field", plist::Dict{{"identifier", plist::Integer{INT64_MIN, true}}}},
      {"string among packets", plist::Dict{{"packets", plist::Array{plist::Data({1}), std::string("p")}}}},
      {"set of packets", plist::Dict{{"packets", plist::Set{{plist::Data({1})}}}}},
      {"route with an integer", plist::Dict{{"configuration",
                                             plist::Dict{{"IPv4", plist::Dict{{"Routes", plist::Array{plist::Dict{
                                                                                  {"Address", Value::Int(1)}}}}}},
                                                         {"MTU", Value::Int(1300)}}}}},
      {"route with an extra key", plist::Dict{{"configuration",
                                               plist::Dict{{"IPv4", plist::Dict{{"Routes", plist::Array{plist::Dict{
                                                                                    {"Via", std::string("x")},
                                                                                    {"Address", std::string("a")}}}}}}}}}},
      {"configuration not a dictionary", plist::Dict{{"configuration", plist::Array{}}}},
      {"unicode string", plist::Dict{{"Username", std::string("\xC3\xA9")}}},
      {"null value", plist::Dict{{"Reason", plist::Null{}}}},
      {"not a dictionary", plist::Array{Value::Int(1)}},
  };
  for (const auto& [name, tree] : trees) bodies.emplace_back(name, Body(tree));
  // Damaged copies of a packets message: a cut short body, a bad offset, a broken marker.
  const std::vector<std::uint8_t> good = *bodies[2].second;
  // Every change starts from a fresh copy of good, so damage does not add up from one body to the
  // next. A failed ASSERT inside change leaves only that lambda; the body is still added.
  auto damaged = [&](const char* name, auto change) {
    auto body = std::make_shared<std::vector<std::uint8_t>>(good);
    change(*body);
    bodies.emplace_back(name, body);
  };
  damaged("truncated", [](std::vector<std::uint8_t>& b) { b.resize(b.size() / 2); });
  // The last 32 bytes are the trailer, so this is the final byte of the offset table: the low byte
  // of the last packet's offset.
  damaged("offset past the table", [](std::vector<std::uint8_t>& b) { b[b.size() - 33] = 0xFF; });
  damaged("packet marker broken", [](std::vector<std::uint8_t>& b) {
    auto it = std::find(b.begin() + 8, b.end(), 0x4F);
    *it = 0x7F;
  });
  damaged("wrong magic", [](std::vector<std::uint8_t>& b) { b[7] = '1'; });
  // Near misses of the empty configuration our writer lays down, which the reader recognises
  // by its bytes and object offsets: each must read as what it really holds.
  struct Table {
    unsigned offset_size;
    std::size_t start;
    std::size_t count;
  };
  // Reads the 32-byte trailer: byte 6 is the offset width, and bytes 24 to 31 hold the table's
  // start, high byte first. Only the lowest byte of the object count is taken, which is enough for
  // the 67 objects here but not for 256 or more.
  auto table = [](const std::vector<std::uint8_t>& b) {
    const std::uint8_t* t = b.data() + b.size() - 32;
    std::size_t start = 0;
    for (int i = 24; i < 32; ++i) start = start << 8 | t[i];
    return Table{t[6], start, t[15]};
  };
  // Offsets are stored high byte first, one entry per object number.
  auto offset_of = [&](const std::vector<std::uint8_t>& b, std::size_t object) {
    const Table t = table(b);
    std::size_t offset = 0;
    for (unsigned i = 0; i < t.offset_size; ++i) offset = offset << 8 | b[t.start + object * t.offset_size + i];
    return offset;
  };
  // Fills the entry from its last byte backwards, taking the low byte of offset each time. The
  // width stays as it is, so the new offset must fit in it.
  auto set_offset = [&](std::vector<std::uint8_t>& b, std::size_t object, std::size_t offset) {
    const Table t = table(b);
    for (unsigned i = t.offset_size; i-- > 0; offset >>= 8) b[t.start + object * t.offset_size + i] = offset & 0xFF;
  };
  // Looks for the first object whose marker is 0xD3, a dictionary of three entries. The top
  // dictionary has seven (0xD7) and is passed over.
  auto configuration = [&](const std::vector<std::uint8_t>& b) {  // the configuration dictionary's number
    std::size_t object = 0;
    while (b[offset_of(b, object)] != 0xD3) ++object;
    return object;
  };
  damaged("configuration key changed", [](std::vector<std::uint8_t>& b) {
    // The end is moved back by one to leave out the literal's closing zero byte, which the body
    // does not contain after the key.
    auto it = std::search(b.begin(), b.end(), std::begin("IPv4"), std::end("IPv4") - 1);
    it[3] = '6';
  });
  damaged("configuration MTU not zero", [&](std::vector<std::uint8_t>& b) {
    // Objects are numbered depth first. After the dictionary come its 3 keys, the IPv4 dictionary
    // with 5 keys and 5 values, and the DNS dictionary with 2 and 2, so MTU's value is number 20
    // after it. The marker 0x10 means a one-byte integer follows.
    const std::size_t mtu = offset_of(b, configuration(b) + 20);
    ASSERT_EQ(b[mtu], 0x10);
    b[mtu + 1] = 0x05;
  });
  damaged("configuration values swapped", [&](std::vector<std::uint8_t>& b) {
    const std::size_t dict = offset_of(b, configuration(b));
    // Byte 0 is the marker, bytes 1 to 3 refer to the keys and bytes 4 to 6 to the values, one
    // byte each because there are fewer than 256 objects.
    std::swap(b[dict + 4], b[dict + 5]);  // IPv4's value takes DNS's dictionary and back
  });
  damaged("configuration MTU read from another object", [&](std::vector<std::uint8_t>& b) {
    const std::size_t c = configuration(b);
    set_offset(b, c + 20, offset_of(b, c - 1));  // the Options value, an integer 1
  });
  // Near misses of the packets layout our writer produces, which the reader takes in one pass
  // as long as every object sits where the offset table puts it and every reference is the
  // next number: each must read as what it really holds.
  const std::size_t top_keys = good[8] & 0xF;  // the top dictionary's entries
  damaged("packet read from another packet's offset", [&](std::vector<std::uint8_t>& b) {
    const std::size_t last = table(b).count - 1;
    set_offset(b, last, offset_of(b, last - 1));
  });
  damaged("packets array references swapped", [&](std::vector<std::uint8_t>& b) {
    const std::size_t array = offset_of(b, table(b).count - 33);  // before the 32 packets
    ASSERT_EQ(b[array], 0xAF);
    // The array starts with its marker and a two-byte count object (0x10, 32), so the references
    // begin at byte 3. The swap puts the empty packet second.
    std::swap(b[array + 3], b[array + 4]);
  });
  damaged("top values swapped", [&](std::vector<std::uint8_t>& b) {
    // The top dictionary's marker is at byte 8, right after the magic, with 7 key references from
    // byte 9 and 7 value references from byte 16. Identifier then reads 8 and Command 77.
    std::swap(b[9 + top_keys], b[9 + top_keys + 1]);  // identifier's and command's
  });
  damaged("key renamed", [&](std::vector<std::uint8_t>& b) {
    auto it = std::search(b.begin(), b.end(), std::begin("Options"), std::end("Options") - 1);
    // The new name has the same length, so every offset stays right and only the key becomes an
    // unknown one.
    it[6] = 'z';
  });
  damaged("keys swapped", [&](std::vector<std::uint8_t>& b) {
    // Gives the same message as swapping the values, but through the key references, which the
    // reader has to check as well.
    std::swap(b[9], b[10]);  // "command" read first, then "identifier"
  });
  damaged("last packet runs into the offset table", [&](std::vector<std::uint8_t>& b) {
    const std::size_t last = offset_of(b, table(b).count - 1);
    ASSERT_EQ(b[last + 1], 0x11);
    // The length 1400 is stored as 0x05 0x78 after the two markers. Raising the low byte makes it
    // 1401, one byte more than lies before the offset table.
    b[last + 3] += 1;
  });
  damaged("packet at the offset table", [&](std::vector<std::uint8_t>& b) {
    // The packet's marker is now read from the table itself. Its first byte is 0, since the first
    // entry is the offset 8 in two bytes.
    set_offset(b, table(b).count - 1, table(b).start);
  });
  damaged("Options negative in eight bytes", [&](std::vector<std::uint8_t>& b) {
    // Options (1) becomes a 64-bit value with its top bit set; the object grows by seven bytes,
    // so the rest moves up.
    const std::size_t options = offset_of(b, top_keys + 3 + 2);
    ASSERT_EQ(b[options], 0x10);
    const Table t = table(b);
    std::vector<std::size_t> offsets;
    // The old offsets are collected before the bytes move, because afterwards the trailer no
    // longer points at the table.
    for (std::size_t i = 0; i < t.count; ++i) offsets.push_back(offset_of(b, i));
    const std::uint8_t wide[] = {0x13, 0x80, 0, 0, 0, 0, 0, 0, 1};
    const auto at = b.begin() + static_cast<std::ptrdiff_t>(options);
    b.insert(b.erase(at, at + 2), std::begin(wide), std::end(wide));
    // The trailer must be corrected before set_offset is used, which finds the table through it.
    // The nine bytes in place of two move the table by 7.
    std::size_t start = t.start + 7;
    for (int i = 31; i >= 24; --i, start >>= 8) b[b.size() - 32 + i] = start & 0xFF;
    // Only objects behind Options have moved; Options itself and those before it keep their
    // offsets.
    for (std::size_t i = 0; i < t.count; ++i) set_offset(b, i, offsets[i] + (offsets[i] > options ? 7 : 0));
  });
  bodies.emplace_back("XML", TextBody("<plist><dict><key>command</key><integer>8</integer></dict></plist>"));
  bodies.emplace_back("empty", TextBody(""));

  // One record kept across all of them, as the read loop keeps it, must hold the same as a new
  // one each time: nothing of an earlier message may stay behind.
  DecodedMessage kept;
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    DecodedMessage direct = DecodeMessage(body);
    // Skips the direct reader, so its result is the reference for the other two ways of decoding.
    DecodedMessage tree = DecodeMessageViaTree(body);
    EXPECT_EQ(direct.format, tree.format);
    EXPECT_EQ(direct.error.Message(), tree.error.Message());
    EXPECT_EQ(MessageDifference(direct.message, tree.message), "");
    // The form that fills an existing record. After a failed body the next one starts from a
    // partly filled message, so leftovers would show up as a difference here.
    DecodeMessage(body, kept);
    EXPECT_EQ(kept.format, tree.format);
    EXPECT_EQ(kept.error.Message(), tree.error.Message());
    EXPECT_EQ(MessageDifference(kept.message, tree.message), "");
    // Some near misses must read as something else, not merely fail.
    if (name == "configuration MTU read from another object") {
      // The value of Options. These checks are chosen by name, so renaming a body above without
      // changing it here would silently drop its check.
      EXPECT_EQ(tree.message.Configuration.MTU, 1);
    } else if (name == "packet read from another packet's offset") {
      EXPECT_EQ(tree.message.Packets.back().bytes()[0], 30);
    } else if (name == "top values swapped") {
      EXPECT_EQ(tree.message.Identifier, 8);
      EXPECT_EQ(tree.message.Command, 77);
    } else if (name == "Options negative in eight bytes") {
      // The body is sound as a plist, so the format is still reported as binary; it is the value,
      // negative for an unsigned field, that is refused.
      EXPECT_TRUE(tree.error);
      EXPECT_EQ(tree.format, plist::Format::kBinary);
    }
  }
}

TEST(TunnelMessage, ReportsTheDetectedFormat) {
  struct Case {
    const char* name;
    std::shared_ptr<const std::vector<std::uint8_t>> body;
    plist::Format format;
    bool error;
  };
  // Format and error are independent: the last case is recognised as binary and still fails
  // because its root is an integer, whereas kInvalid means no format was recognised.
  const Case cases[] = {
      {"empty body", TextBody(""), plist::Format::kInvalid, true},
      {"garbage", TextBody("\x01\x02 not a plist"), plist::Format::kInvalid, true},
      {"XML", TextBody(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>command</key><integer>1000</integer></dict></plist>)"),
       plist::Format::kXml, false},
      {"binary, not a dictionary", Body(Value::Int(1)), plist::Format::kBinary, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedMessage d = DecodeMessage(c.body);
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(static_cast<bool>(d.error), c.error) << d.error.Message();
  }
}

TEST(TunnelMessage, TextForms) {
  EXPECT_EQ(ToText(TunnelCommandOpenResult), "TunnelCommand[7]");
  EXPECT_EQ(ToText(TunnelCommandPing), "TunnelCommand[1000]");
  // A command is shown by its number, so values without a constant print just as well. Layers are
  // shown by name, and an unknown one becomes question marks.
  EXPECT_EQ(ToText(static_cast<TunnelCommand>(-2)), "TunnelCommand[-2]");
  EXPECT_EQ(ToText(TunnelLayerApp), "TunnelLayerApp");
  EXPECT_EQ(ToText(TunnelLayerIP), "TunnelLayerIP");
  EXPECT_EQ(ToText(static_cast<TunnelLayer>(2)), "???");
  EXPECT_EQ(text::V(TunnelCommandClose), "TunnelCommand[4]");
}

TEST(Frame, LengthPrefixCountsTheWholeFrameLittleEndian) {
  TunnelMessage ping;
  ping.Command = TunnelCommandPing;
  std::vector<std::uint8_t> frame = {0xff, 0xff};  // leftovers are discarded
  ASSERT_FALSE(EncodeFrame(ping, frame));
  // The top byte is widened before the shift: a plain byte is promoted to int, where a value of
  // 128 or more shifted by 24 would reach the sign bit.
  std::uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
  EXPECT_EQ(length, frame.size());
  EXPECT_EQ(std::string(frame.begin() + 4, frame.begin() + 12), "bplist00");
  // The prefix counts its own four bytes, so the body is four shorter than the number stored.
  EXPECT_EQ(BodyLength(frame.data()), frame.size() - 4);
}

// The send path writes each frame over the previous one in a kept buffer: every frame must be
// exactly EncodeFrame's, whatever the buffer held before it (a larger frame, a smaller one, one
// of the other layout, leftovers of no frame at all), and the buffer must end no larger than the
// largest frame written into it.
TEST(Frame, WrittenOverAKeptBufferIsExactlyTheFrame) {
  const auto cases = MessageCases();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < cases.size(); ++i) order.push_back(i);  // small and large, both ways
  for (std::size_t i = cases.size(); i-- > 0;) order.push_back(i);
  // With the 13 cases this makes 52 writes: once up, once down, then each message twice in a row,
  // where the buffer already has the right size or is larger.
  for (std::size_t i = 0; i < cases.size(); ++i) order.insert(order.end(), {i, i});  // the same twice
  // Starts with bytes that were never a frame. Its 16 bytes also set the first value of largest,
  // since a buffer need not shrink below what it was.
  std::vector<std::uint8_t> kept(16, 0xA5);
  std::size_t largest = kept.size();
  for (std::size_t i : order) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::uint8_t> expected;
    ASSERT_FALSE(EncodeFrame(cases[i].message, expected));
    auto length = WriteFrame(cases[i].message, kept);
    ASSERT_TRUE(length);
    ASSERT_EQ(*length, expected.size());
    ASSERT_GE(kept.size(), *length);
    // Only the first *length bytes are the frame. The buffer may be longer, and what follows is
    // left from earlier writes, so the vectors cannot be compared whole.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), kept.begin()));
    largest = std::max(largest, *length);
    EXPECT_LE(kept.size(), largest);
  }
}

// The four header bytes are subtracted in unsigned 32-bit arithmetic, so a stated length of 0
// gives 2^32 - 4 and 3 gives 2^32 - 1. A caller sees a huge length, not a negative one.
TEST(Frame, BodyLengthWrapsBelowFour) {
  struct Case {
    std::uint32_t frame_length, body_length;
  };
  for (const auto& c : {Case{0, 4294967292u}, Case{3, 4294967295u}, Case{4, 0}, Case{131076, 131072},
                        Case{131077, 131073}}) {
    std::uint8_t header[4];
    // Lays the length down low byte first, whatever the machine's own byte order: 131076 (0x20004)
    // becomes 04 00 02 00.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(c.frame_length >> (8 * i));
    EXPECT_EQ(BodyLength(header), c.body_length) << c.frame_length;
  }
}

}  // namespace
}  // namespace vexlo::simpletunnelext
