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

}  // namespace vexlo::plist
