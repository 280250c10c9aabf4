// Standard base64 with padding; the decoder skips line breaks as PEM-style bodies need.
#include "common/profile/base64.h"

#include <array>
#include <cstdint>

namespace vexlo::profile {
namespace {

// Converts between bytes and base64 in groups of three bytes and four symbols, held as 24 bits in
// one integer. The encoder indexes this alphabet directly, and the decoder uses kTable, its
// inverse built at compile time, so both follow the same string. Decoding stops at the first bad
// input and reports its byte offset.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by byte value, with -1 for bytes outside the alphabet. The casts to unsigned char
// matter, as a negative char would index before the table.
constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = MakeTable();

Error Illegal(std::size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;    // symbols in the current group of four
  int padding = 0;   // "=" seen in the current group
  std::size_t last_symbol = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    last_symbol = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (filled < 2) return Illegal(i);
      ++padding;
      ++filled;
    } else {
      if (padding > 0 || kTable[c] < 0) return Illegal(i);
      group = (group << 6) | static_cast<std::uint32_t>(kTable[c]);
      ++filled;
    }
    if (filled == 4) {
      // Puts zeros in the padded places, so the shifts below fit every group. "AQ==" gives 16 <<
      // 12 = 65536, whose top byte is 1.
      group <<= 6 * padding;
      out.push_back(static_cast<char>((group >> 16) & 0xff));
      if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
      if (padding > 0) {
        // Nothing but line breaks may follow the padding.
        for (std::size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return Illegal(j);
        }
        return out;
      }
      group = 0;
      filled = 0;
    }
  }
  // An unfinished group is blamed on its last padding sign if it has one, and otherwise on the end
  // of the input: offset 2 for "AQ=", 3 for "AQI".
  if (filled != 0) return Illegal(padding > 0 ? last_symbol : text.size());
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // The exact output length: 4 bytes give 6 / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    // Bytes 1, 2, 3 form 66051, and its six-bit parts 0, 16, 8, 3 give "AQID".
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3f]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte left over gives two symbols and "==", two give three symbols and "=": byte 1 becomes
  // "AQ==".
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace vexlo::profile
