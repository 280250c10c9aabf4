// Base64 encoding and the one decoder behind every reader's form.
#include "common/text/base64.h"

#include <array>

namespace vexlo::text {
namespace {

// A symbol's position here is its 6-bit value. Encode indexes the string directly and MakeTable
// inverts it, so both directions follow from this one order.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value, or to -1 outside the alphabet. "=" also maps to -1, so Decode
// has to deal with it before the lookup.
constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  // The cast to unsigned char keeps the index in 0 to 255 where char is signed.
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = MakeTable();

Error Illegal(std::size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

std::string Encode(const unsigned char* bytes, std::size_t size) {
  std::string out;
  // The exact final length, since every started group of three bytes gives four characters: 4
  // bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3f]);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing low bits stay zero. For "f" (0x66) the first six
    // bits are 25, "Z", the next are 32, "g", and two "=" fill the group: "Zg==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

// Appends to out as it reads, so after an error out may hold a decoded prefix; both callers return
// the error and drop it.
template <class Bytes>
Error Decode(std::string_view text, Base64Form form, Bytes& out) {
  auto skipped = [&](char c) { return form.skip != nullptr && form.skip(c); };
  // In a padded text a group cut short by the end fails at the end, whatever it holds.
  std::size_t whole_groups_end = text.size();
  if (form.padded) {
    std::size_t count = 0;
    for (char c : text) count += skipped(c) ? 0 : 1;
    // Counts every character that is not skipped, even illegal ones. "Zm9" gives 3 / 4 * 4 = 0, so
    // any fault in it is reported at text.size().
    whole_groups_end = count / 4 * 4;
  }
  std::size_t symbols = 0;  // data and padding characters read
  auto illegal = [&](std::size_t at) { return Illegal(symbols >= whole_groups_end ? text.size() : at); };

  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int pending = 0;            // bits read and not yet written
  std::size_t first_pad = 0;  // where the first "=" stands
  int padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skipped(c)) continue;
    if (c == '=') {
      // A padded text fills only the third and fourth place of a group.
      if (form.padded && symbols % 4 < 2) return illegal(i);
      if (padding++ == 0) first_pad = i;
      ++symbols;
      continue;
    }
    const std::int8_t value = kTable[static_cast<unsigned char>(c)];
    if (value < 0) return illegal(i);
    // An illegal character was already refused above with its own position. A valid one after
    // padding blames the first "=" in a padded text: "Zg==Zm8=" fails at 2, not at 4.
    if (padding > 0) return illegal(form.padded ? first_pad : i);
    // Old bits may fall off the top, because only the low pending bits still count, and those are
    // never more than 12.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    ++symbols;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<typename Bytes::value_type>((bits >> pending) & 0xff));
    }
  }
  // In the lenient form "A" leaves 6 bits, less than a byte, and fails, while "AQ" gives one byte
  // and leaves 4 bits, which are ignored.
  if (form.padded ? symbols % 4 != 0 : padding > 2 || pending >= 6) return Illegal(text.size());
  return {};
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> bytes) { return Encode(bytes.data(), bytes.size()); }

std::string EncodeBase64(std::string_view bytes) {
  return Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text, Base64Form form) {
  std::vector<std::uint8_t> out;
  if (Error err = Decode(text, form, out)) return err;
  return out;
}

Result<std::string> DecodeBase64Text(std::string_view text, Base64Form form) {
  std::string out;
  if (Error err = Decode(text, form, out)) return err;
  return out;
}

}  // namespace vexlo::text
