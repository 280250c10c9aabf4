// Format detection, value comparison and the UTF-8 helpers shared by the readers.
#include "common/plist/plist.h"

#include <cmath>
#include <cstring>

#include "common/plist/internal.h"

namespace vexlo::plist {
namespace {

// Decode picks a reader from the leading bytes and pairs the decoded root with the format found.
// Value comparison visits the stored alternative and recurses through containers. The UTF-8
// helpers work one code point at a time, and IsValidUtf8 relies on how far NextCodePoint advances
// to tell a real U+FFFD from a replacement.
constexpr std::string_view kBinaryMagic = "bplist00";

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Plain == would call 0.0 and -0.0 equal, so the sign bits are compared too; NaN never equals
// itself and needs its own test.
bool SameReal(double a, double b) {
  return a == b ? std::signbit(a) == std::signbit(b) : (std::isnan(a) && std::isnan(b));
}

}  // namespace

Result<Decoded> Decode(std::span<const std::uint8_t> body) {
  std::string_view doc(reinterpret_cast<const char*>(body.data()), body.size());
  if (doc.starts_with(kBinaryMagic)) {
    auto root = internal::DecodeBinary(body);
    if (!root) return root.error();
    return Decoded{std::move(*root), Format::kBinary};
  }
  // rest serves detection only. The readers get the whole doc, so they still meet any byte order
  // mark and leading whitespace.
  std::string_view rest = doc;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty() && IsXmlSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return Error::New("empty property list");
  if (rest.starts_with("<?xml") || rest.starts_with("<plist")) {
    auto root = internal::DecodeXml(doc);
    if (!root) return root.error();
    return Decoded{std::move(*root), Format::kXml};
  }
  // Text has no signature, so whatever is neither binary nor XML lands here, and malformed input
  // of an unknown kind gets the text reader's error.
  bool gnustep = false;
  auto root = internal::DecodeText(doc, &gnustep);
  if (!root) return root.error();
  return Decoded{std::move(*root), gnustep ? Format::kGNUstep : Format::kOpenStep};
}

bool operator==(const Integer& a, const Integer& b) {
  // is_unsigned only marks values of 2^63 and above; a non-negative value means the same
  // number with or without it.
  bool a_big = a.is_unsigned && a.value < 0;
  // The sign bit of value makes the flag matter: {-1, true} is 2^64-1 and differs from {-1,
  // false}, while {5, true} equals {5, false}.
  bool b_big = b.is_unsigned && b.value < 0;
  return a.value == b.value && a_big == b_big;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // The type check above guarantees that b holds a T, so the pointer is not null.
        const T& y = *b.get_if<T>();
        if constexpr (std::is_same_v<T, Null>) {
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          return SameReal(x, y);
        } else if constexpr (std::is_same_v<T, Date>) {
          return SameReal(x.seconds_since_2001, y.seconds_since_2001);
        } else if constexpr (std::is_same_v<T, Uid>) {
          return x.value == y.value;
        } else if constexpr (std::is_same_v<T, Data>) {
          auto p = x.bytes(), q = y.bytes();
          // Empty data may have a null pointer, which memcmp must not be given.
          return p.size() == q.size() && (p.empty() || std::memcmp(p.data(), q.data(), p.size()) == 0);
        } else if constexpr (std::is_same_v<T, Set>) {
          return x.members == y.members;
        } else {
          return x == y;
        }
      },
      a.variant());
}

namespace internal {

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// *pos must be below s.size(), as the first byte is read unchecked. A failure consumes one byte,
// so the next call retries at the following byte and cannot skip a valid character after a broken
// sequence.
char32_t NextCodePoint(std::string_view s, std::size_t* pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = *pos;
  unsigned char c = byte(i);
  if (c < 0x80) {
    *pos = i + 1;
    return c;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, cp = c & 0x07, min = 0x10000;
  } else {
    *pos = i + 1;
    return kReplacement;
  }
  // The bytes left include the lead, so E2 82 at the end of s has 2 left with extra = 2 and is cut
  // short.
  if (s.size() - i <= static_cast<std::size_t>(extra)) {
    *pos = i + 1;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char d = byte(i + k);
    if ((d & 0xC0) != 0x80) {
      *pos = i + 1;
      return kReplacement;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // min catches overlong forms, which pass the bit tests: C0 AF decodes to 0x2F, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos = i + 1;
    return kReplacement;
  }
  *pos = i + 1 + extra;
  return cp;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = NextCodePoint(s, &i);
    // A genuine U+FFFD takes three bytes; the replacement for a bad byte advances by one.
    if (cp == 0xFFFD && i - start != 3) return false;
  }
  return true;
}
}  // namespace internal
}  // namespace vexlo::plist
