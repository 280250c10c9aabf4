// Reader of OpenStep text property lists and their GNUstep extensions.
//
//   { key = value; ... }   ( value, ... )   "quoted"  'quoted'  unquoted  <0fbd 77>
// GNUstep adds <*I12>, <*R1.5>, <*BY>, <*BN>, <*D2001-01-01 00:00:00 +0000> and <[base64]>.
// A top level of bare "key = value;" pairs (a strings file) is read as a dictionary.
#include <string>

#include "common/plist/internal.h"
#include "common/plist/text_scalars.h"
#include "common/text/base64.h"

namespace vexlo::plist::internal {
namespace {

// Turns the characters of a text property list into a Value tree by recursive descent over one
// shared cursor, pos_. ReadDocument reads the root through ReadValue, which picks a reader by the
// first character, and containers call ReadValue again one level deeper. Callers skip white space
// first, so ReadValue starts right on a value. A failing method returns false, and the message and
// offset wait in the fields that Stop fills until Read turns them into an Error. The gnustep_ flag
// gathers whether an extension was met.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// An unquoted string ends at the first character outside this set, so text holding a space, a
// comma or a non-ASCII letter has to be quoted.
bool IsUnquotedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '/' || c == ':' || c == '.' || c == '-';
}

// The -1 lets a caller test for a digit and fetch its value in one call; 'b' and 'B' both give 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class TextReader {
 public:
  explicit TextReader(std::string_view doc) : doc_(doc) {}

  // Checks the whole text as UTF-8 before parsing, since the string readers copy bytes without
  // looking at their encoding again. *gnustep is written only on success.
  Result<Value> Read(bool* gnustep) {
    // Error offsets still count from the start of the text, so they include a skipped byte order
    // mark.
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (!IsValidUtf8(doc_)) return Error::New("not a property list");
    Value root;
    if (!ReadDocument(root)) {
      return Error::New("invalid text plist: " + error_ + " at offset " + std::to_string(error_at_));
    }
    *gnustep = gnustep_;
    return root;
  }

 private:
  // Keeps the first failure and returns false, so that a caller can fail in one statement. The
  // offset is pos_ at that moment, which can lie just past the offending character, as in
  // ReadHexData.
  bool Stop(std::string what) {
    if (error_.empty()) {
      error_ = std::move(what);
      error_at_ = pos_;
    }
    return false;
  }

  bool AtEnd() const { return pos_ >= doc_.size(); }

  // Skips white space and comments; false only for an unterminated comment.
  bool SkipSpace() {
    while (!AtEnd()) {
      if (IsSpace(doc_[pos_])) {
        ++pos_;
      } else if (doc_.substr(pos_).starts_with("//")) {
        std::size_t end = doc_.find('\n', pos_);
        // A line comment may also end with the text itself, without a line feed.
        pos_ = end == std::string_view::npos ? doc_.size() : end + 1;
      } else if (doc_.substr(pos_).starts_with("/*")) {
        std::size_t end = doc_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Stop("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Starts on the opening quote; only the same quote character ends the string, so 'a"b' holds a
  // double quote. Whatever is added to out must call flush first, except the low half that
  // completes a pair. Otherwise the replacement for a lone high surrogate would land after later
  // text.
  bool ReadQuoted(std::string& out) {
    const char quote = doc_[pos_++];
    out.clear();
    char32_t pending_high = 0;  // a \U high surrogate waiting for its low half
    auto flush = [&] {
      if (pending_high) AppendUtf8(out, 0xFFFD);
      pending_high = 0;
    };
    while (true) {
      if (AtEnd()) return Stop("unterminated string");
      char c = doc_[pos_++];
      if (c == quote) break;
      if (c != '\\') {
        flush();
        out += c;
        continue;
      }
      if (AtEnd()) return Stop("unterminated string");
      c = doc_[pos_++];
      if (c == 'U' || c == 'u') {
        char32_t unit = 0;
        int n = 0;
        // Takes one to four hex digits, so \U41 before a space is the letter A, and a fifth digit
        // is ordinary text.
        for (; n < 4 && !AtEnd() && HexDigit(doc_[pos_]) >= 0; ++n) unit = unit * 16 + HexDigit(doc_[pos_++]);
        if (n == 0) return Stop("invalid \\U escape");
        if (unit >= 0xDC00 && unit <= 0xDFFF && pending_high) {
          // Joins the two halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
          pending_high = 0;
          continue;
        }
        flush();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // Nothing is written yet, because the next escape may bring the low half.
          pending_high = unit;
        } else {
          // A low half without a high one before it is no character, so U+FFFD takes its place.
          AppendUtf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit);
        }
        continue;
      }
      flush();
      if (c >= '0' && c <= '7') {
        unsigned v = static_cast<unsigned>(c - '0');
        // The first digit is already in v, so at most two more follow: \101 gives 1 * 64 + 0 * 8 +
        // 1 = 65, the letter A.
        for (int n = 1; n < 3 && !AtEnd() && doc_[pos_] >= '0' && doc_[pos_] <= '7'; ++n) {
          v = v * 8 + static_cast<unsigned>(doc_[pos_++] - '0');
        }
        AppendUtf8(out, v);
        continue;
      }
      switch (c) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += c; break;  // \" \' \\ and any other character stand for themselves
      }
    }
    // A high surrogate right before the closing quote is still waiting here.
    flush();
    return true;
  }

  // Serves keys and values alike. Comments are recognised only between tokens, so a//b is one
  // unquoted string.
  bool ReadString(std::string& out) {
    if (AtEnd()) return Stop("expected a string");
    if (doc_[pos_] == '"' || doc_[pos_] == '\'') return ReadQuoted(out);
    std::size_t start = pos_;
    while (!AtEnd() && IsUnquotedChar(doc_[pos_])) ++pos_;
    // An empty string has to be written with quotes. This also catches stray punctuation, such as
    // a second comma in an array.
    if (pos_ == start) return Stop("unexpected character");
    out.assign(doc_.substr(start, pos_ - start));
    return true;
  }

  // Runs after the '<' has been consumed and pairs up digits until '>'. Spaces and comments may
  // stand anywhere, even between the two digits of a byte, and <> gives empty data.
  bool ReadHexData(Value& out) {
    std::vector<std::uint8_t> bytes;
    // The first digit of an unfinished byte, or -1 for none; 0 would not do as the marker because
    // it is a digit too.
    int high = -1;
    while (true) {
      if (!SkipSpace()) return false;
      if (AtEnd()) return Stop("unterminated data");
      char c = doc_[pos_++];
      if (c == '>') break;
      int d = HexDigit(c);
      if (d < 0) return Stop("invalid character in data");
      if (high < 0) {
        high = d;
      } else {
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | d));
        high = -1;
      }
    }
    if (high >= 0) return Stop("odd number of hex digits in data");
    out = Data(std::move(bytes));
    return true;
  }

  bool ReadBase64Data(Value& out) {
    std::size_t end = doc_.find("]>", pos_);
    if (end == std::string_view::npos) return Stop("unterminated data");
    auto bytes = text::DecodeBase64(doc_.substr(pos_, end - pos_), {.skip = IsSpace, .padded = false});
    if (!bytes) return Stop("invalid base64 data");
    // pos_ moves only after decoding, so an error points at the start of the payload.
    pos_ = end + 2;
    out = Data(std::move(*bytes));
    return true;
  }

  // <*D2001-01-01 00:00:00 +0000>
  bool ParseDate(std::string_view text, Date& out) {
    CivilTime t;
    // The length is tested first, which keeps the fixed indexes after it inside the text. The
    // layout is rigid: 10 characters of date, a space, 8 of time, a space and 5 of zone make 25.
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || text[19] != ' ' || (text[20] != '+' && text[20] != '-') ||
        !ParseDigits(text, 0, 4, &t.year) || !ParseDigits(text, 5, 2, &t.month) || !ParseDigits(text, 8, 2, &t.day) ||
        !ParseDigits(text, 11, 2, &t.hour) || !ParseDigits(text, 14, 2, &t.minute) ||
        !ParseDigits(text, 17, 2, &t.second) || !ParseDigits(text, 21, 2, &t.zone_hours) ||
        !ParseDigits(text, 23, 2, &t.zone_minutes)) {
      return Stop("invalid date");
    }
    t.zone_sign = text[20] == '-' ? -1 : 1;
    if (!ToDate(t, &out)) return Stop("invalid date");
    return true;
  }

  // Runs after "<*" has been consumed. The next character names the type and the rest up to '>' is
  // its text, passed on untrimmed, so <*I 12> is refused.
  bool ReadTyped(Value& out) {
    gnustep_ = true;
    if (AtEnd()) return Stop("unterminated typed value");
    const char type = doc_[pos_++];
    std::size_t end = doc_.find('>', pos_);
    if (end == std::string_view::npos) return Stop("unterminated typed value");
    std::string_view text = doc_.substr(pos_, end - pos_);
    switch (type) {
      case 'I': {
        Integer i;
        if (!ParseInteger(text, &i)) return Stop("invalid integer");
        out = i;
        break;
      }
      case 'R': {
        double d;
        if (!ParseReal(text, &d)) return Stop("invalid real");
        out = d;
        break;
      }
      case 'B':
        if (text != "Y" && text != "N") return Stop("invalid boolean");
        out = text == "Y";
        break;
      case 'D': {
        Date date;
        if (!ParseDate(text, date)) return false;
        out = date;
        break;
      }
      default:
        return Stop("unknown typed value");
    }
    pos_ = end + 1;
    return true;
  }

  // Reads pairs up to the terminator, which it consumes, or up to the end of the text when
  // terminator is 0 (a strings file).
  bool ReadDictBody(int depth, char terminator, Dict& dict) {
    while (true) {
      if (!SkipSpace()) return false;
      if (terminator ? (!AtEnd() && doc_[pos_] == terminator) : AtEnd()) {
        if (terminator) ++pos_;
        return true;
      }
      std::string key;
      if (!ReadString(key) || !SkipSpace()) return false;
      if (AtEnd() || doc_[pos_] != '=') return Stop("expected '='");
      ++pos_;
      Value value;
      if (!SkipSpace() || !ReadValue(depth + 1, value) || !SkipSpace()) return false;
      // A repeated key stays as a further entry; Value::Find returns the first one.
      dict.emplace_back(std::move(key), std::move(value));
      // Before a closing brace the last ';' may be missing, as in {a = b}; the next round then
      // consumes the brace. A strings file needs the ';' after its last pair too.
      if (!AtEnd() && doc_[pos_] == ';') {
        ++pos_;
      } else if (!terminator || AtEnd() || doc_[pos_] != terminator) {
        return Stop("expected ';'");
      }
    }
  }

  bool ReadArray(int depth, Value& out) {
    Array items;
    while (true) {
      if (!SkipSpace()) return false;
      if (!AtEnd() && doc_[pos_] == ')') {
        ++pos_;
        break;
      }
      // The new element is filled in place. The reference stays valid because nested arrays
      // collect into their own items.
      if (!ReadValue(depth + 1, items.emplace_back()) || !SkipSpace()) return false;
      // A comma may precede the closing parenthesis, so (a, b,) has two items.
      if (!AtEnd() && doc_[pos_] == ',') {
        ++pos_;
      } else if (AtEnd() || doc_[pos_] != ')') {
        return Stop("expected ',' or ')'");
      }
    }
    out = std::move(items);
    return true;
  }

  bool ReadValue(int depth, Value& out) {
    // Containers pass depth + 1 down, so this bounds the recursion and with it the stack that a
    // deeply nested text can use.
    if (depth > kMaxDepth) return Stop("nesting too deep");
    if (AtEnd()) return Stop("unexpected end");
    switch (doc_[pos_]) {
      case '{': {
        ++pos_;
        Dict dict;
        if (!ReadDictBody(depth, '}', dict)) return false;
        out = std::move(dict);
        return true;
      }
      case '(':
        ++pos_;
        return ReadArray(depth, out);
      case '<':
        ++pos_;
        if (!AtEnd() && doc_[pos_] == '*') return ++pos_, ReadTyped(out);
        if (!AtEnd() && doc_[pos_] == '[') {
          gnustep_ = true;
          return ++pos_, ReadBase64Data(out);
        }
        return ReadHexData(out);
      default: {
        std::string s;
        if (!ReadString(s)) return false;
        // An unquoted 12 stays the string "12"; numbers arise only from the typed forms.
        out = std::move(s);
        return true;
      }
    }
  }

  bool ReadDocument(Value& root) {
    if (!SkipSpace()) return false;
    if (AtEnd()) return Stop("empty document");
    // Remembers where the first token starts, since only the character after it tells a lone
    // string from the first key of a strings file.
    const std::size_t start = pos_;
    if (!ReadValue(0, root) || !SkipSpace()) return false;
    if (AtEnd()) return true;
    if (root.type() == Value::Type::kString && doc_[pos_] == '=') {
      // For a = b; the root was read as "a" and '=' follows, so reading starts over at "a" as a
      // key.
      pos_ = start;
      gnustep_ = false;
      Dict dict;
      if (!ReadDictBody(0, 0, dict)) return false;
      root = std::move(dict);
      return true;
    }
    return Stop("content after the root value");
  }

  std::string_view doc_;
  // Byte offset of the next unread character, never beyond the end of doc_.
  std::size_t pos_ = 0;
  bool gnustep_ = false;
  std::string error_;
  std::size_t error_at_ = 0;
};

}  // namespace

// Each call gets a fresh reader, because the cursor and the error are not reset. The result owns
// its strings and bytes and does not depend on doc afterwards.
Result<Value> DecodeText(std::string_view doc, bool* gnustep) { return TextReader(doc).Read(gnustep); }

}  // namespace vexlo::plist::internal
