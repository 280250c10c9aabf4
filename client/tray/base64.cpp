// Standard padded Base64.
#include "client/tray/base64.h"

#include <array>

namespace vexlo::tray {
namespace {

// Turns bytes into padded Base64 text and back, one 24-bit group at a time: three bytes on one
// side, four 6-bit characters on the other. Both directions rest on one alphabet, from which the
// reverse table is computed at compile time, so the two cannot drift apart. Decoding stops at the
// first offending position and returns its index in the error instead of partial output.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unused entries hold -1 because 0 is the valid value of "A". The bound of 64 leaves out the
// string's terminating NUL.
constexpr std::array<int, 256> MakeReverse() {
  std::array<int, 256> table{};
  for (int& value : table) value = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kReverse = MakeReverse();

Error IllegalAt(std::size_t index) {
  return Error::New("illegal base64 data at input byte " + std::to_string(index));
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero: the single byte 0x4D gives 0x4D0000, indexes 19 and 16, and
    // so "TQ==".
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // The length is checked before the group's characters, so "T!" fails at byte 2, not at byte 1.
    if (i + 4 > text.size()) return IllegalAt(text.size());  // a group cut short
    int values[4];
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(text[i + j]);
      if (c == '=') {
        // Padding only in the last group, at positions 2 and 3, and nothing after it.
        bool last_group = i + 4 == text.size();
        if (!last_group || j < 2 || (j == 2 && text[i + 3] != '=')) return IllegalAt(i + j);
        values[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0 || kReverse[c] < 0) return IllegalAt(i + j);
      values[j] = kReverse[c];
    }
    std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
                          (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // Each "=" drops one output byte: "TQ==" has padding 2 and yields only 0x4D.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace vexlo::tray
