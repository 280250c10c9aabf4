// Reader of XML property lists.
//
// A small parser for exactly what property lists use: elements, character data, comments,
// processing instructions, CDATA sections and the predefined and numeric character
// references. A DOCTYPE is skipped without reading anything it names; an internal subset
// (where entities would be declared) is refused, so no entity can expand or fetch anything.
#include <string>

#include "common/plist/internal.h"
#include "common/plist/text_scalars.h"
#include "common/text/base64.h"

namespace vexlo::plist::internal {
namespace {

// Parses an XML property list straight into a Value tree, with one cursor, pos_, moving forward
// over the text. ReadDocument skips the prolog and an optional plist wrapper, then ReadValue reads
// an opening tag and decides by its name; dict and array recurse, the other types gather their
// characters with ReadText and convert them. Whoever reads an opening tag also sees to its closing
// tag. A failing method returns false after Stop has stored the message that Read reports.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up pass, so names with multibyte UTF-8 characters need no decoding. The cast
// matters where char is signed and such bytes are negative.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// The number and date parsers refuse surrounding space, so their text is trimmed first; strings
// keep theirs.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct Tag {
  // A view into the document, so it stays valid while the cursor moves on.
  std::string_view name;
  bool closing = false;      // </name>
  bool self_closing = false;  // <name/>
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view doc) : doc_(doc) {}

  // UTF-8 is checked once for the whole text, because ReadText later copies bytes as they are.
  Result<Value> Read() {
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (!IsValidUtf8(doc_)) return Error::New("invalid xml plist: not UTF-8");
    Value root;
    if (!ReadDocument(root)) return Error::New("invalid xml plist: " + error_);
    return root;
  }

 private:
  // The first message wins; a later failure cannot replace it.
  bool Stop(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }

  bool AtEnd() const { return pos_ >= doc_.size(); }
  bool Ahead(std::string_view s) const { return doc_.substr(pos_).starts_with(s); }

  // Moves behind the next terminator; what names the construct in the error message.
  bool SkipPast(std::string_view terminator, const char* what) {
    std::size_t at = doc_.find(terminator, pos_);
    if (at == std::string_view::npos) return Stop(std::string("unterminated ") + what);
    pos_ = at + terminator.size();
    return true;
  }

  bool SkipDoctype() {
    // <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://...">: never fetched.
    pos_ += 9;
    // The open quote character, or 0 outside quotes. Inside quotes a '>' or '[' is plain text and
    // ends or refuses nothing.
    char quote = 0;
    for (; pos_ < doc_.size(); ++pos_) {
      char c = doc_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        return Stop("document type definitions are not supported");
      } else if (c == '>') {
        ++pos_;
        return true;
      }
    }
    return Stop("unterminated DOCTYPE");
  }

  // Skips white space, comments, processing instructions and (before the root) a DOCTYPE.
  bool SkipMisc(bool allow_doctype) {
    while (!AtEnd()) {
      if (IsSpace(doc_[pos_])) {
        ++pos_;
      } else if (Ahead("<!--")) {
        if (!SkipPast("-->", "comment")) return false;
      } else if (Ahead("<?")) {
        // The XML declaration goes this way too, so an encoding named in it has no effect.
        if (!SkipPast("?>", "processing instruction")) return false;
      } else if (allow_doctype && Ahead("<!DOCTYPE")) {
        if (!SkipDoctype()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // Reads one tag, opening or closing, from '<' to behind its '>'. White space before it is not
  // skipped, so callers that allow any run SkipMisc first.
  bool ReadTag(Tag& tag) {
    if (AtEnd() || doc_[pos_] != '<') return Stop("expected an element");
    ++pos_;
    tag = Tag{};
    if (!AtEnd() && doc_[pos_] == '/') {
      tag.closing = true;
      ++pos_;
    }
    std::size_t start = pos_;
    while (!AtEnd() && IsNameChar(doc_[pos_])) ++pos_;
    tag.name = doc_.substr(start, pos_ - start);
    if (tag.name.empty()) return Stop("expected an element name");
    // Attributes (the plist version) are skipped; their values may hold '>' inside quotes.
    char quote = 0;
    for (; pos_ < doc_.size(); ++pos_) {
      char c = doc_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        if (tag.closing) return Stop("attribute on a closing tag");
        quote = c;
      } else if (c == '/' && pos_ + 1 < doc_.size() && doc_[pos_ + 1] == '>' && !tag.closing) {
        // Outside quotes, "/>" ends the element at once, and the caller must then not look for a
        // closing tag.
        tag.self_closing = true;
        pos_ += 2;
        return true;
      } else if (c == '>') {
        ++pos_;
        return true;
      }
    }
    return Stop("unterminated tag");
  }

  // Needs the closing tag right at the cursor and consumes it.
  bool ExpectClose(std::string_view name) {
    Tag tag;
    if (!ReadTag(tag)) return false;
    if (!tag.closing || tag.name != name) return Stop("expected </" + std::string(name) + ">");
    return true;
  }

  // Starts on the '&' and appends the one character that the reference stands for.
  bool ReadReference(std::string& out) {
    std::size_t end = doc_.find(';', pos_);
    // Looks for the ';' within 12 bytes, so a bare '&' in running text is refused rather than
    // paired with some distant semicolon. The longest plain form, &#1114111; has its ';' at 9.
    if (end == std::string_view::npos || end - pos_ > 12) return Stop("unterminated character reference");
    std::string_view name = doc_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (name == "lt") return out += '<', true;
    if (name == "gt") return out += '>', true;
    if (name == "amp") return out += '&', true;
    if (name == "quot") return out += '"', true;
    if (name == "apos") return out += '\'', true;
    if (name.size() > 1 && name[0] == '#') {
      Integer code;
      // Rewrites the XML form for ParseInteger: &#x41; becomes "0x41" and yields 65, and &#65;
      // becomes "65".
      std::string number = name[1] == 'x' ? "0x" + std::string(name.substr(2)) : std::string(name.substr(1));
      if (name[1] == 'x' && name.size() == 2) return Stop("invalid character reference");
      // ParseInteger would take a sign, so it is refused beforehand. Zero fails too, as do values
      // from 2^63 up, which appear negative in code.value. Surrogates are no characters of their
      // own.
      if (number[0] == '-' || number[0] == '+' || !ParseInteger(number, &code) || code.value <= 0 ||
          code.value > 0x10FFFF || (code.value >= 0xD800 && code.value <= 0xDFFF)) {
        return Stop("invalid character reference");
      }
      AppendUtf8(out, static_cast<char32_t>(code.value));
      return true;
    }
    return Stop("undefined entity &" + std::string(name) + ";");
  }

  // Character data up to the closing tag of name, which is consumed.
  bool ReadText(std::string_view name, std::string& out) {
    // The opening tag is already consumed. Comments inside the text vanish, so a<!-- x -->b reads
    // as ab, and any child element ends in the error from ExpectClose.
    out.clear();
    while (true) {
      if (AtEnd()) return Stop("unterminated <" + std::string(name) + ">");
      char c = doc_[pos_];
      if (c == '<') {
        if (Ahead("<!--")) {
          if (!SkipPast("-->", "comment")) return false;
        } else if (Ahead("<![CDATA[")) {
          std::size_t start = pos_ + 9;
          if (!SkipPast("]]>", "CDATA section")) return false;
          // pos_ now stands behind "]]>", so 3 is taken off: for <![CDATA[a]]> at 0 that is 13 - 3
          // - 9 = 1 byte.
          out.append(doc_.substr(start, pos_ - 3 - start));
        } else {
          return ExpectClose(name);
        }
      } else if (c == '&') {
        if (!ReadReference(out)) return false;
      } else if (c == '\r') {
        // XML reads every line break as a line feed.
        out += '\n';
        ++pos_;
        // Takes the line feed of a CR LF pair along, so that the pair counts as one break.
        if (!AtEnd() && doc_[pos_] == '\n') ++pos_;
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  bool ParseDate(std::string_view text, Date& out) {
    // YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z, always UTC.
    text = Trim(text);
    CivilTime t;
    if (!ParseDigits(text, 0, 4, &t.year)) return Stop("invalid date");
    std::size_t at = 4;
    // The optional parts in order, each with the character that introduces it. Fields not given
    // keep the CivilTime defaults, so 2001Z is midnight of January 1.
    const struct {
      char separator;
      int* field;
    } parts[] = {{'-', &t.month}, {'-', &t.day}, {'T', &t.hour}, {':', &t.minute}, {':', &t.second}};
    for (const auto& part : parts) {
      // Stops at the first part that is absent. In 2001-02-03Z the month and day move at from 4 to
      // 10, where 'Z' is not 'T'; the check after the loop then wants that 'Z' to be the last
      // character.
      if (at >= text.size() || text[at] != part.separator) break;
      if (!ParseDigits(text, at + 1, 2, part.field)) return Stop("invalid date");
      at += 3;
    }
    if (at + 1 != text.size() || text[at] != 'Z' || !ToDate(t, &out)) return Stop("invalid date");
    return true;
  }

  // Runs after <dict> and alternates key and value until </dict>. A key without a value fails in
  // ReadValue, which refuses the closing tag.
  bool ReadDict(int depth, Value& out) {
    Dict dict;
    while (true) {
      if (!SkipMisc(false)) return false;
      Tag tag;
      if (!ReadTag(tag)) return false;
      if (tag.closing) {
        if (tag.name != "dict") return Stop("expected </dict>");
        break;
      }
      if (tag.name != "key") return Stop("expected <key>");
      std::string key;
      // <key/> is taken as the empty key.
      if (!tag.self_closing && !ReadText("key", key)) return false;
      if (!SkipMisc(false)) return false;
      Value value;
      if (!ReadValue(depth + 1, value)) return false;
      // Repeated keys are all kept, in document order.
      dict.emplace_back(std::move(key), std::move(value));
    }
    // A dictionary whose only key is CF$UID, holding an integer from 0 to 2^32-1, is a UID.
    if (dict.size() == 1 && dict[0].first == "CF$UID") {
      const Integer* i = dict[0].second.get_if<Integer>();
      // Integers from 2^63 up are stored as negative values and fail the first test. Whatever does
      // not qualify stays an ordinary dictionary.
      if (i && i->value >= 0 && i->value <= 0xFFFFFFFF) {
        out = Uid{static_cast<std::uint64_t>(i->value)};
        return true;
      }
    }
    out = std::move(dict);
    return true;
  }

  bool ReadArray(int depth, Value& out) {
    Array items;
    while (true) {
      if (!SkipMisc(false)) return false;
      // Looks ahead without consuming, since ReadValue has to see an opening tag itself. At the
      // end of the text it is ReadValue that fails, which ends the loop.
      if (Ahead("</")) {
        if (!ExpectClose("array")) return false;
        break;
      }
      if (!ReadValue(depth + 1, items.emplace_back())) return false;
    }
    out = std::move(items);
    return true;
  }

  bool ReadValue(int depth, Value& out) {
    // Nested containers pass depth + 1, so this limits the recursion and the stack it takes.
    if (depth > kMaxDepth) return Stop("nesting too deep");
    Tag tag;
    if (!ReadTag(tag)) return false;
    if (tag.closing) return Stop("unexpected </" + std::string(tag.name) + ">");
    const std::string_view name = tag.name;
    if (name == "true" || name == "false") {
      // <true></true> is accepted, but nothing may stand between the two tags.
      if (!tag.self_closing && !ExpectClose(name)) return false;
      out = name == "true";
      return true;
    }
    if (name == "dict") {
      if (tag.self_closing) return out = Dict{}, true;
      return ReadDict(depth, out);
    }
    if (name == "array") {
      if (tag.self_closing) return out = Array{}, true;
      return ReadArray(depth, out);
    }
    std::string text;
    // Unknown names are refused before their content is read, so the error names the element
    // itself.
    if (name != "string" && name != "integer" && name != "real" && name != "date" && name != "data") {
      return Stop("unknown element <" + std::string(name) + ">");
    }
    // A self-closing element leaves text empty: <string/> is the empty string, while <integer/>,
    // <real/> and <date/> fail in their parsers.
    if (!tag.self_closing && !ReadText(name, text)) return false;
    if (name == "string") {
      out = std::move(text);
    } else if (name == "integer") {
      Integer i;
      if (!ParseInteger(Trim(text), &i)) return Stop("invalid integer");
      out = i;
    } else if (name == "real") {
      double d;
      if (!ParseReal(Trim(text), &d)) return Stop("invalid real");
      out = d;
    } else if (name == "date") {
      Date date;
      if (!ParseDate(text, date)) return false;
      out = date;
    } else {
      auto bytes = vexlo::text::DecodeBase64(text, {.skip = IsSpace, .padded = false});
      if (!bytes) return Stop("invalid base64 data");
      out = Data(std::move(*bytes));
    }
    return true;
  }

  bool ReadDocument(Value& root) {
    if (!SkipMisc(true)) return false;
    // The character after the name is checked so that an element such as <plistx> is not taken for
    // the wrapper. Without a wrapper, a bare value may be the root.
    if (Ahead("<plist") && pos_ + 6 < doc_.size() && !IsNameChar(doc_[pos_ + 6])) {
      Tag tag;
      if (!ReadTag(tag)) return false;
      if (tag.self_closing) return Stop("no value");
      if (!SkipMisc(false)) return false;
      if (Ahead("</")) return Stop("no value");
      // Exactly one value fits in the wrapper; a second one fails as a missing </plist>.
      if (!ReadValue(1, root) || !SkipMisc(false) || !ExpectClose("plist")) return false;
    } else if (!ReadValue(0, root)) {
      return false;
    }
    if (!SkipMisc(false)) return false;
    if (!AtEnd()) return Stop("content after the root element");
    return true;
  }

  // Only a view: the caller's text must outlive the reader, though not the Value it returns, which
  // holds copies.
  std::string_view doc_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// A reader serves one document, as its cursor and error are not reset.
Result<Value> DecodeXml(std::string_view doc) { return XmlReader(doc).Read(); }

}  // namespace vexlo::plist::internal
