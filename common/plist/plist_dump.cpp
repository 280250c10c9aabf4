// Canonical text of values for tests and the interoperability tool.
#include "common/plist/plist_dump.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace vexlo::plist {
namespace {

// Values become one line of text by recursive descent, each leaf tagged with its type. Strings,
// keys, data and floating-point bits are written as hex, so their contents cannot be mistaken for
// the punctuation around them. Dictionary entries are sorted by key, so trees that differ only in
// the order of distinct keys give the same text, although operator== tells them apart.
void Hex(std::string& out, const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
}

void Bits(std::string& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Hex(out, be, 8);
}

void HexString(std::string& out, const std::string& s) {
  Hex(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Declared early because DumpList and DumpTo call each other.
void DumpTo(std::string& out, const Value& v);

void DumpList(std::string& out, const Array& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    DumpTo(out, items[i]);
  }
  out += ']';
}

void DumpTo(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      break;
    case Value::Type::kBool:
      out += *v.get_if<bool>() ? "true" : "false";
      break;
    case Value::Type::kInteger: {
      const Integer& i = *v.get_if<Integer>();
      out += "int:";
      // The flag decides how the same bits read: {-1, true} prints 18446744073709551615, {-1,
      // false} prints -1.
      out += i.is_unsigned ? std::to_string(static_cast<std::uint64_t>(i.value)) : std::to_string(i.value);
      break;
    }
    case Value::Type::kReal:
      out += "real:";
      Bits(out, *v.get_if<double>());
      break;
    case Value::Type::kDate:
      out += "date:";
      Bits(out, v.get_if<Date>()->seconds_since_2001);
      break;
    case Value::Type::kData: {
      auto bytes = v.get_if<Data>()->bytes();
      out += "data:";
      Hex(out, bytes.data(), bytes.size());
      break;
    }
    case Value::Type::kString:
      out += "str:";
      HexString(out, *v.get_if<std::string>());
      break;
    case Value::Type::kUid:
      out += "uid:" + std::to_string(v.get_if<Uid>()->value);
      break;
    case Value::Type::kArray:
      DumpList(out, *v.get_if<Array>());
      break;
    case Value::Type::kSet:
      out += "set";
      DumpList(out, v.get_if<Set>()->members);
      break;
    case Value::Type::kDict: {
      // Pointers let the entries be sorted without copying subtrees or changing v, which must stay
      // alive meanwhile.
      std::vector<const std::pair<std::string, Value>*> entries;
      for (const auto& entry : *v.get_if<Dict>()) entries.push_back(&entry);
      // Stable, so duplicate keys keep their original order and the text stays deterministic.
      std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (const auto* entry : entries) {
        HexString(out, entry->first);
        out += '=';
        DumpTo(out, entry->second);
        out += ';';
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Dump(const Value& v) {
  std::string out;
  DumpTo(out, v);
  return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it to show values in failed
// assertions.
void PrintTo(const Value& v, std::ostream* os) { *os << Dump(v); }

}  // namespace vexlo::plist
