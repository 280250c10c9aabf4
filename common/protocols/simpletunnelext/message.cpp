// Text forms, the record <-> property-list mapping and the frame layout of tunnel messages.
#include "common/protocols/simpletunnelext/message.h"

#include <cstring>
#include <limits>

#include "common/protocols/simpletunnelext/message_reader.h"
#include "common/protocols/simpletunnelext/message_writer.h"

namespace vexlo::simpletunnelext {
namespace {

using plist::Value;

// Supplies the words for the decoding errors. The switch has no default label, so a compiler can
// warn when a kind is added to Value::Type without a name here; the return after it covers a value
// outside the enumeration.
std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "boolean";
    case Value::Type::kInteger: return "integer";
    case Value::Type::kReal: return "real";
    case Value::Type::kDate: return "date";
    case Value::Type::kData: return "data";
    case Value::Type::kString: return "string";
    case Value::Type::kArray: return "array";
    case Value::Type::kDict: return "dictionary";
    case Value::Type::kSet: return "set";
    case Value::Type::kUid: return "UID";
  }
  return "value";
}

// Names the kind found, the kind wanted and the key: a string under "MTU" gives: plist: cannot
// decode string into signed integer field "MTU".
Error Mismatch(const Value& v, std::string_view key, std::string_view field_type) {
  return Error::New("plist: cannot decode " + std::string(TypeName(v)) + " into " + std::string(field_type) +
                    " field \"" + std::string(key) + "\"");
}

// Each reader fills one field from a value that is present; a wrong type is an error and
// leaves the field as it was.
Error ReadSigned(const Value& v, std::string_view key, std::int64_t& field) {
  const plist::Integer* i = v.get_if<plist::Integer>();
  // is_unsigned marks a number above INT64_MAX whose bits sit in a signed value. Taking it here
  // would turn 2^63 into a negative number, so it is refused.
  if (!i || i->is_unsigned) return Mismatch(v, key, "signed integer");
  field = i->value;
  return {};
}

Error ReadUnsigned(const Value& v, std::string_view key, std::uint64_t& field) {
  const plist::Integer* i = v.get_if<plist::Integer>();
  // The sign counts only when is_unsigned is false. With the flag set, a negative i->value is the
  // bit pattern of a large number, and the cast below restores it: -1 with the flag becomes 2^64 -
  // 1, while -1 without it is refused.
  if (!i || (!i->is_unsigned && i->value < 0)) return Mismatch(v, key, "unsigned integer");
  field = static_cast<std::uint64_t>(i->value);
  return {};
}

// Accepts any signed integer, named or not: the enumerations have std::int64_t as their underlying
// type, so a command of 5 is kept as 5 for the receiver to judge. Reading into raw first leaves
// field untouched on error.
template <typename Enum>
Error ReadEnum(const Value& v, std::string_view key, Enum& field) {
  std::int64_t raw = 0;
  if (Error e = ReadSigned(v, key, raw)) return e;
  field = static_cast<Enum>(raw);
  return {};
}

Error ReadString(const Value& v, std::string_view key, std::string& field) {
  const std::string* s = v.get_if<std::string>();
  if (!s) return Mismatch(v, key, "string");
  field = *s;
  return {};
}

Error ReadBytes(const Value& v, std::string_view key, std::vector<std::uint8_t>& field) {
  const plist::Data* d = v.get_if<plist::Data>();
  if (!d) return Mismatch(v, key, "data");
  // Copies the bytes, so the field does not depend on the frame body staying alive, unlike the
  // packets read by ReadPackets.
  field.assign(d->bytes().begin(), d->bytes().end());
  return {};
}

// Lists fill element by element; a bad element stops the list (and the decoding) there.
template <typename T, typename ReadOne>
Error ReadList(const Value& v, std::string_view key, std::vector<T>& field, ReadOne read_one) {
  const plist::Array* a = v.get_if<plist::Array>();
  if (!a) return Mismatch(v, key, "array");
  // Cleared only after the type check, so a value that is not an array leaves the old contents,
  // while an array replaces them instead of adding to them.
  field.clear();
  field.reserve(a->size());
  for (const Value& item : *a) {
    T element{};
    // The elements read before the bad one stay in field: protocols holding 1, "x", 3 ends as just
    // 1, with the error for "x".
    if (Error e = read_one(item, element)) return e;
    field.push_back(std::move(element));
  }
  return {};
}

Error ReadStrings(const Value& v, std::string_view key, std::vector<std::string>& field) {
  // Each element is read under the key of the list, so an error names "Servers", for example, and
  // not the position of the bad element.
  return ReadList(v, key, field, [key](const Value& item, std::string& out) { return ReadString(item, key, out); });
}

Error ReadRoutes(const Value& v, std::string_view key, std::vector<net::Route>& field) {
  return ReadList(v, key, field, [](const Value& item, net::Route& out) { return net::DecodeRoute(item, out); });
}

// Walks a dictionary's fields in declaration order, stopping at the first error.
class Filler {
 public:
  // Keeps a reference, not a copy, so the dictionary must outlive the Filler. The readers below
  // use it up within a single return statement.
  explicit Filler(const Value& dict) : dict_(dict) {}
  template <typename Read>
  Filler& Field(std::string_view key, Read read) {
    // Once a read has failed, the remaining calls in the chain do nothing, which is why the chains
    // need no check between fields and Done() reports the first error.
    if (error_) return *this;
    // An absent key is not an error: read is not called and the field keeps its value, so the
    // record must start out empty for absent fields to come out as zero.
    if (const Value* v = dict_.Find(key)) error_ = read(*v, key);
    return *this;
  }
  Error Done() const { return error_; }

 private:
  const Value& dict_;
  Error error_;
};

// Runs before a Filler is built on the value, so that a record of the wrong kind is reported
// instead of being searched for keys. The text names the record type, not the key it was found
// under.
Error RequireDict(const Value& v, std::string_view what) {
  if (v.get_if<plist::Dict>()) return {};
  return Error::New("plist: cannot decode " + std::string(TypeName(v)) + " into " + std::string(what));
}

// Errors from inside carry only the innermost key, "Netmask" and not "IPv4.Netmask". Fields read
// before the error stay in c.
Error ReadIPv4(const Value& v, std::string_view, IPv4Configuration& c) {
  if (Error e = RequireDict(v, "IPv4Configuration")) return e;
  return Filler(v)
      .Field("Address", [&](const Value& x, auto k) { return ReadString(x, k, c.Address); })
      .Field("Netmask", [&](const Value& x, auto k) { return ReadString(x, k, c.Netmask); })
      .Field("ServerAddress", [&](const Value& x, auto k) { return ReadString(x, k, c.ServerAddress); })
      .Field("Routes", [&](const Value& x, auto k) { return ReadRoutes(x, k, c.Routes); })
      .Field("ExcludedRoutes", [&](const Value& x, auto k) { return ReadRoutes(x, k, c.ExcludedRoutes); })
      .Done();
}

Error ReadDNS(const Value& v, std::string_view, DNSConfiguration& c) {
  if (Error e = RequireDict(v, "DNSConfiguration")) return e;
  return Filler(v)
      .Field("Servers", [&](const Value& x, auto k) { return ReadStrings(x, k, c.Servers); })
      .Field("SearchDomains", [&](const Value& x, auto k) { return ReadStrings(x, k, c.SearchDomains); })
      .Done();
}

// Nested records are finished before the next field starts, and their errors travel up the chains:
// a bad "Routes" under "IPv4" means that DNS and MTU are not read, nor anything FillMessage lists
// after "configuration".
Error ReadConfiguration(const Value& v, std::string_view, TunnelConfiguration& c) {
  if (Error e = RequireDict(v, "TunnelConfiguration")) return e;
  return Filler(v)
      .Field("IPv4", [&](const Value& x, auto k) { return ReadIPv4(x, k, c.IPv4); })
      .Field("DNS", [&](const Value& x, auto k) { return ReadDNS(x, k, c.DNS); })
      .Field("MTU", [&](const Value& x, auto k) { return ReadSigned(x, k, c.MTU); })
      .Done();
}

Error ReadPackets(const Value& v, std::string_view key, std::vector<Packet>& field) {
  return ReadList(v, key, field, [key](const Value& item, Packet& out) -> Error {
    const plist::Data* d = item.get_if<plist::Data>();
    if (!d) return Mismatch(item, key, "data");
    out = *d;  // a view into the frame body (or the reader's own bytes)
    return {};
  });
}

// The order of the calls is part of the result, since it decides which error is reported and which
// fields are filled. If "Version" and "packets" both have the wrong type, the error is about
// "Version", the four fields before it are set and everything from Version on keeps its value.
Error FillMessage(const Value& root, TunnelMessage& m) {
  if (Error e = RequireDict(root, "TunnelMessage")) return e;
  return Filler(root)
      .Field("identifier", [&](const Value& x, auto k) { return ReadSigned(x, k, m.Identifier); })
      .Field("command", [&](const Value& x, auto k) { return ReadEnum(x, k, m.Command); })
      .Field("result-code", [&](const Value& x, auto k) { return ReadEnum(x, k, m.ResultCode); })
      .Field("tunnel-type", [&](const Value& x, auto k) { return ReadEnum(x, k, m.TunnelType); })
      .Field("Version", [&](const Value& x, auto k) { return ReadUnsigned(x, k, m.Version); })
      .Field("Options", [&](const Value& x, auto k) { return ReadUnsigned(x, k, m.Options); })
      .Field("ClientInfo", [&](const Value& x, auto k) { return ReadString(x, k, m.ClientInfo); })
      .Field("Username", [&](const Value& x, auto k) { return ReadString(x, k, m.Username); })
      .Field("Password", [&](const Value& x, auto k) { return ReadString(x, k, m.Password); })
      .Field("Token", [&](const Value& x, auto k) { return ReadString(x, k, m.Token); })
      .Field("Method", [&](const Value& x, auto k) { return ReadString(x, k, m.Method); })
      .Field("URL", [&](const Value& x, auto k) { return ReadString(x, k, m.URL); })
      .Field("DeviceID", [&](const Value& x, auto k) { return ReadString(x, k, m.DeviceID); })
      .Field("SessionID", [&](const Value& x, auto k) { return ReadBytes(x, k, m.SessionID); })
      .Field("configuration", [&](const Value& x, auto k) { return ReadConfiguration(x, k, m.Configuration); })
      .Field("packets", [&](const Value& x, auto k) { return ReadPackets(x, k, m.Packets); })
      .Field("protocols",
             [&](const Value& x, auto k) {
               // The elements go through ReadUnsigned, so numbers above INT64_MAX survive, as they
               // do for the single unsigned fields.
               return ReadList(x, k, m.Protocols,
                               [k](const Value& item, std::uint64_t& out) { return ReadUnsigned(item, k, out); });
             })
      .Field("Timezone", [&](const Value& x, auto k) { return ReadString(x, k, m.Timezone); })
      .Field("Reason", [&](const Value& x, auto k) { return ReadString(x, k, m.Reason); })
      .Field("DeviceState", [&](const Value& x, auto k) { return ReadUnsigned(x, k, m.DeviceState); })
      .Done();
}

Value Unsigned(std::uint64_t u) {
  // The inverse of ReadUnsigned. The flag is set only when the number does not fit a signed value:
  // 5 becomes {5, false}, and 2^63 becomes {INT64_MIN, true}.
  return Value(plist::Integer{static_cast<std::int64_t>(u), u > static_cast<std::uint64_t>(INT64_MAX)});
}

plist::Array Routes(const std::vector<net::Route>& routes) {
  plist::Array out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.push_back(net::EncodeRoute(r));
  return out;
}

plist::Array Strings(const std::vector<std::string>& items) { return plist::Array(items.begin(), items.end()); }

// Unlike the top level in ToPlist, nothing is left out here: empty strings, empty lists and a zero
// MTU are all written. AppendMessage has to produce the same bytes as this tree, so a change to
// the keys must be made in both.
Value ConfigurationValue(const TunnelConfiguration& c) {
  return plist::Dict{
      {"IPv4", plist::Dict{{"Address", c.IPv4.Address},
                           {"Netmask", c.IPv4.Netmask},
                           {"ServerAddress", c.IPv4.ServerAddress},
                           {"Routes", Routes(c.IPv4.Routes)},
                           {"ExcludedRoutes", Routes(c.IPv4.ExcludedRoutes)}}},
      {"DNS", plist::Dict{{"Servers", Strings(c.DNS.Servers)}, {"SearchDomains", Strings(c.DNS.SearchDomains)}}},
      {"MTU", Value::Int(c.MTU)},
  };
}

}  // namespace

std::string ToText(TunnelCommand command) {
  return "TunnelCommand[" + std::to_string(static_cast<std::int64_t>(command)) + "]";
}

std::string ToText(TunnelLayer layer) {
  switch (layer) {
    case TunnelLayerApp: return "TunnelLayerApp";
    case TunnelLayerIP: return "TunnelLayerIP";
  }
  // Reached in practice, because ReadEnum lets through any number a peer sends, such as 7.
  return "???";
}

std::string ToText(TunnelOpenResult result) { return std::to_string(static_cast<std::int64_t>(result)); }

// Built from numbers, the layer's name and the packet count alone; no text field of the message
// enters it. Keep it so when adding to it, since Password and Token are text fields.
std::string TunnelMessage::String() const {
  return "[TunnelMessage Identifier=" + std::to_string(Identifier) + " Command=" + ToText(Command) +
         " ResultCode=" + ToText(ResultCode) + " TunnelType=" + ToText(TunnelType) +
         " Version=" + std::to_string(Version) + " Options=" + std::to_string(Options) +
         " Packets=" + std::to_string(Packets.size()) + "]";
}

Value ToPlist(const TunnelMessage& m) {
  plist::Dict d;
  // One slot for each key that can be written, 20 in all, so the dictionary does not reallocate
  // while it is filled.
  d.reserve(20);
  d.emplace_back("identifier", Value::Int(m.Identifier));
  d.emplace_back("command", Value::Int(m.Command));
  d.emplace_back("result-code", Value::Int(m.ResultCode));
  d.emplace_back("tunnel-type", Value::Int(m.TunnelType));
  if (m.Version != 0) d.emplace_back("Version", Unsigned(m.Version));
  if (m.Options != 0) d.emplace_back("Options", Unsigned(m.Options));
  // Leaving out an empty string loses nothing, because an absent key leaves the receiver's field
  // empty as well.
  auto text = [&d](const char* key, const std::string& s) {
    if (!s.empty()) d.emplace_back(key, s);
  };
  text("ClientInfo", m.ClientInfo);
  text("Username", m.Username);
  text("Password", m.Password);
  text("Token", m.Token);
  text("Method", m.Method);
  text("URL", m.URL);
  text("DeviceID", m.DeviceID);
  if (!m.SessionID.empty()) d.emplace_back("SessionID", plist::Data(m.SessionID));
  d.emplace_back("configuration", ConfigurationValue(m.Configuration));
  if (!m.Packets.empty()) d.emplace_back("packets", plist::Array(m.Packets.begin(), m.Packets.end()));
  if (!m.Protocols.empty()) {
    plist::Array protocols;
    protocols.reserve(m.Protocols.size());
    // Goes through Unsigned rather than Value::Int, so that a number above INT64_MAX is not
    // written as a negative one.
    for (std::uint64_t p : m.Protocols) protocols.push_back(Unsigned(p));
    d.emplace_back("protocols", std::move(protocols));
  }
  text("Timezone", m.Timezone);
  text("Reason", m.Reason);
  if (m.DeviceState != 0) d.emplace_back("DeviceState", Unsigned(m.DeviceState));
  return d;
}

Result<std::size_t> WriteFrame(const TunnelMessage& message, std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < kFrameHeaderSize) buffer.resize(kFrameHeaderSize);
  // The body is written first, behind the space kept for the header, because its length is known
  // only afterwards. The header's own 4 bytes count towards length.
  const std::size_t length = kFrameHeaderSize + WriteMessageOver(message, buffer, kFrameHeaderSize);
  // Checks only that the length fits the 4-byte header field; kMaxBodyLength is not applied here.
  // By this point the buffer has already been overwritten, so after an error its contents are no
  // frame.
  if (length > std::numeric_limits<std::uint32_t>::max()) return Error::New("message too large for a frame");
  // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) buffer[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return length;
}

Error EncodeFrame(const TunnelMessage& message, std::vector<std::uint8_t>& buffer) {
  auto length = WriteFrame(message, buffer);
  if (!length) return length.error();
  // WriteFrame leaves the buffer at its old size when the new frame is shorter; this cuts off what
  // earlier use left behind the frame.
  buffer.resize(*length);
  return {};
}

std::uint32_t BodyLength(const std::uint8_t header[kFrameHeaderSize]) {
  // Each byte is widened before it is shifted, since a plain byte would become a signed int and a
  // high bit in header[3] would not fit after the shift by 24. The bytes 2C 01 00 00 give 300,
  // hence a body of 296.
  std::uint32_t length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  return length - static_cast<std::uint32_t>(kFrameHeaderSize);  // wraps below 4, by design
}

namespace {

// Empties m as a default-constructed record is, keeping the storage of its strings and vectors.
void Reset(TunnelMessage& m) {
  // Every field has to be emptied here, because decoding skips absent keys: a field missed would
  // show the previous message's value in the next one. Only frame is left alone, as DecodeMessage
  // replaces it.
  m.Identifier = 0;
  m.Command = {};
  m.ResultCode = {};
  m.TunnelType = {};
  m.Version = 0;
  m.Options = 0;
  for (std::string* s : {&m.ClientInfo, &m.Username, &m.Password, &m.Token, &m.Method, &m.URL, &m.DeviceID,
                         &m.Timezone, &m.Reason, &m.Configuration.IPv4.Address, &m.Configuration.IPv4.Netmask,
                         &m.Configuration.IPv4.ServerAddress}) {
    s->clear();
  }
  m.SessionID.clear();
  m.Configuration.IPv4.Routes.clear();
  m.Configuration.IPv4.ExcludedRoutes.clear();
  m.Configuration.DNS.Servers.clear();
  m.Configuration.DNS.SearchDomains.clear();
  m.Configuration.MTU = 0;
  // The old packets may be views into the previous body, which message.frame still holds at this
  // point; frame is replaced only after the new packets are in.
  m.Packets.clear();
  m.Protocols.clear();
  m.DeviceState = 0;
}

}  // namespace

void DecodeMessage(std::shared_ptr<const std::vector<std::uint8_t>> body, DecodedMessage& out) {
  if (body) {
    Reset(out.message);
    // When this returns false, the message may be partly filled. That does no harm, because the
    // tree's result below replaces the whole record.
    if (DecodeBinaryMessage(*body, out.message)) {
      out.format = plist::Format::kBinary;
      out.error = {};
      // Moving the pointer does not move the vector it owns, so packets that view into the body
      // remain valid. It comes after decoding because body is still needed until then, and by the
      // fallback if decoding fails.
      out.message.frame = std::move(body);
      return;
    }
  }
  out = DecodeMessageViaTree(std::move(body));
}

DecodedMessage DecodeMessage(std::shared_ptr<const std::vector<std::uint8_t>> body) {
  DecodedMessage out;
  DecodeMessage(std::move(body), out);
  return out;
}

DecodedMessage DecodeMessageViaTree(std::shared_ptr<const std::vector<std::uint8_t>> body) {
  DecodedMessage out;
  // A null body is treated as one of no bytes, so it takes the same path as any other input and
  // *body can be dereferenced.
  if (!body) body = std::make_shared<const std::vector<std::uint8_t>>();
  auto decoded = plist::Decode(*body);
  // When the bytes do not parse at all, format stays kInvalid, the message stays empty and the
  // body is not kept.
  if (!decoded) {
    out.error = decoded.error();
    return out;
  }
  out.format = decoded->format;
  out.error = FillMessage(decoded->root, out.message);
  // Set even when FillMessage failed: a wrong type in "Timezone" stops decoding after the packets
  // were filled, and those still view into the body.
  out.message.frame = std::move(body);
  return out;
}

std::string MessageDifference(const TunnelMessage& a, const TunnelMessage& b) {
  auto same_packets = [](const std::vector<Packet>& x, const std::vector<Packet>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      auto p = x[i].bytes(), q = y[i].bytes();
      // Compares contents, so an owned packet equals a view of the same bytes. Empty packets skip
      // memcmp, which must not be given the null pointers that empty data may have.
      if (p.size() != q.size() || (!p.empty() && std::memcmp(p.data(), q.data(), p.size()) != 0)) return false;
    }
    return true;
  };
  auto same_routes = [](const std::vector<net::Route>& x, const std::vector<net::Route>& y) { return x == y; };
  const IPv4Configuration& ia = a.Configuration.IPv4;
  const IPv4Configuration& ib = b.Configuration.IPv4;
  // All comparisons are made up front, and the table's order decides which name is returned when
  // several fields differ. A field added to TunnelMessage needs a row here, or a difference in it
  // goes unreported.
  const std::pair<const char*, bool> fields[] = {
      {"Identifier", a.Identifier == b.Identifier},
      {"Command", a.Command == b.Command},
      {"ResultCode", a.ResultCode == b.ResultCode},
      {"TunnelType", a.TunnelType == b.TunnelType},
      {"Version", a.Version == b.Version},
      {"Options", a.Options == b.Options},
      {"ClientInfo", a.ClientInfo == b.ClientInfo},
      {"Username", a.Username == b.Username},
      {"Password", a.Password == b.Password},
      {"Token", a.Token == b.Token},
      {"Method", a.Method == b.Method},
      {"URL", a.URL == b.URL},
      {"DeviceID", a.DeviceID == b.DeviceID},
      {"SessionID", a.SessionID == b.SessionID},
      {"Configuration.IPv4.Address", ia.Address == ib.Address},
      {"Configuration.IPv4.Netmask", ia.Netmask == ib.Netmask},
      {"Configuration.IPv4.ServerAddress", ia.ServerAddress == ib.ServerAddress},
      {"Configuration.IPv4.Routes", same_routes(ia.Routes, ib.Routes)},
      {"Configuration.IPv4.ExcludedRoutes", same_routes(ia.ExcludedRoutes, ib.ExcludedRoutes)},
      {"Configuration.DNS.Servers", a.Configuration.DNS.Servers == b.Configuration.DNS.Servers},
      {"Configuration.DNS.SearchDomains", a.Configuration.DNS.SearchDomains == b.Configuration.DNS.SearchDomains},
      {"Configuration.MTU", a.Configuration.MTU == b.Configuration.MTU},
      {"Packets", same_packets(a.Packets, b.Packets)},
      {"Protocols", a.Protocols == b.Protocols},
      {"Timezone", a.Timezone == b.Timezone},
      {"Reason", a.Reason == b.Reason},
      {"DeviceState", a.DeviceState == b.DeviceState},
  };
  for (const auto& [name, same] : fields) {
    if (!same) return name;
  }
  return {};
}

}  // namespace vexlo::simpletunnelext
