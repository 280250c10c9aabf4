// The XML subset reader of the update feed.
#include "client/tray/winsparkle/xml.h"

#include <cstdint>

#include "common/text/utf8.h"

namespace vexlo::updater::xml {

// Names compare byte for byte, prefix included, since no namespace is resolved. The pointer
// reaches into this element's own vector, so it holds only while the element lives and its
// attributes stay unchanged.
const std::string* Element::Attribute(std::string_view wanted) const {
  for (const auto& [key, value] : attributes) {
    if (key == wanted) return &value;
  }
  return nullptr;
}

// Looks at direct children only, in document order, and the parent keeps ownership of what is
// returned.
const Element* Element::Child(std::string_view wanted) const {
  for (const auto& child : children) {
    if (child->name == wanted) return child.get();
  }
  return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Each byte from 0x80 up passes, so UTF-8 names are taken without being decoded; the colon counts
// as an ordinary letter.
bool IsNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A recursive descent over one text with a single cursor, pos_, which moves only forward and never
// passes the end, as substr in Peek requires. Document handles what surrounds the root and
// ElementAt calls itself for each child. The first error ends the whole parse, and the partly
// built tree is freed with its unique_ptrs.
class Reader {
 public:
  Reader(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  Result<std::unique_ptr<Element>> Document() {
    // A leading UTF-8 byte order mark is stepped over but still counts in the byte offsets of
    // errors.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (auto err = Misc()) return err;
    if (!Peek("<")) return Fail("no root element");
    auto root = ElementAt(1);
    if (!root) return root.error();
    if (auto err = Misc()) return err;
    // Misc stops at the first thing it does not know, so a second root or stray text after the
    // first shows up here.
    if (pos_ != text_.size()) return Fail("content after the root element");
    return std::move(*root);
  }

 private:
  Error Fail(std::string_view what) const {
    return Error::New("xml: " + std::string(what) + " at byte " + std::to_string(pos_));
  }
  bool Peek(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
  // The cursor moves only on a match, so callers can try one marker after another.
  bool Eat(std::string_view s) {
    if (!Peek(s)) return false;
    pos_ += s.size();
    return true;
  }
  void Spaces() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // Skips up to and past the end marker; false when the text ends first.
  bool SkipPast(std::string_view end) {
    std::size_t at = text_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Spaces, comments and processing instructions (the XML declaration among them) outside
  // the root element.
  Error Misc() {
    for (;;) {
      Spaces();
      if (Eat("<!--")) {
        if (!SkipPast("-->")) return Fail("unterminated comment");
      } else if (Eat("<?")) {
        if (!SkipPast("?>")) return Fail("unterminated processing instruction");
      } else if (Peek("<!")) {
        return Fail("document type declarations are not accepted");
      } else {
        return {};
      }
    }
  }

  Result<std::string> Name() {
    std::size_t start = pos_;
    if (pos_ >= text_.size() || !IsNameStart(text_[pos_])) return Fail("name expected");
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // One reference after its "&", appended to out.
  Error Reference(std::string& out) {
    std::size_t end = text_.find(';', pos_);
    // The longest references needed, such as "#x10FFFF", have 8 characters; the bound also keeps a
    // stray "&" from pairing with a far-off ";".
    if (end == std::string_view::npos || end - pos_ > 10) return Fail("bad reference");
    std::string_view name = text_.substr(pos_, end - pos_);
    if (name.size() > 1 && name[0] == '#') {
      // Only a lower-case x selects hexadecimal; in "&#X41;" the X is then refused as a decimal
      // digit.
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return Fail("bad character reference");
      std::uint32_t code = 0;
      for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return Fail("bad character reference");
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        // Checked after each digit, so code is at most 0x10FFFF before the next multiplication and
        // cannot overflow 32 bits. "&#x41;" goes 4, then 4 * 16 + 1 = 65, "A".
        if (code > 0x10FFFF) return Fail("bad character reference");
      }
      // Zero and the surrogate range are not characters that XML allows.
      if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return Fail("bad character reference");
      vexlo::text::AppendUtf8(out, static_cast<char32_t>(code));
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else {
      return Fail("unknown entity");
    }
    pos_ = end + 1;
    return {};
  }

  // Expects the cursor on "<". The root has depth 1, and the depth limit bounds this recursion and
  // so the stack used; elements_ counts over the whole document.
  Result<std::unique_ptr<Element>> ElementAt(std::size_t depth) {
    if (depth > limits_.max_depth) return Fail("elements nested too deeply");
    if (++elements_ > limits_.max_elements) return Fail("too many elements");
    ++pos_;  // '<'
    auto element = std::make_unique<Element>();
    auto name = Name();
    if (!name) return name.error();
    element->name = std::move(*name);
    for (;;) {
      bool spaced = pos_ < text_.size() && IsSpace(text_[pos_]);
      Spaces();
      if (Eat("/>")) return element;
      if (Eat(">")) break;
      if (pos_ >= text_.size()) return Fail("unterminated start tag");
      // Tested after both tag ends, so <a b="1"/> passes while <a b="1"c="2"> is refused.
      if (!spaced) return Fail("space expected");
      auto key = Name();
      if (!key) return key.error();
      if (element->Attribute(*key)) return Fail("repeated attribute");
      if (element->attributes.size() >= limits_.max_attributes) return Fail("too many attributes");
      Spaces();
      if (!Eat("=")) return Fail("'=' expected");
      Spaces();
      if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return Fail("quote expected");
      char quote = text_[pos_++];
      std::string value;
      for (;;) {
        if (pos_ >= text_.size()) return Fail("unterminated attribute value");
        char c = text_[pos_];
        if (c == quote) break;
        if (c == '<') return Fail("'<' in attribute value");
        if (c == '&') {
          ++pos_;
          // The decoded character goes straight into the value, so "&quot;" does not end it and
          // "&lt;" is not refused as a raw "<" is.
          if (auto err = Reference(value)) return err;
          continue;
        }
        value += c;
        ++pos_;
      }
      ++pos_;
      element->attributes.emplace_back(std::move(*key), std::move(value));
    }
    // Content up to the matching end tag.
    for (;;) {
      if (pos_ >= text_.size()) return Fail("unterminated element <" + element->name + ">");
      char c = text_[pos_];
      if (c == '&') {
        ++pos_;
        if (auto err = Reference(element->text)) return err;
      } else if (c != '<') {
        // Text on both sides of a child is joined: "a<b/>c" leaves "ac".
        element->text += c;
        ++pos_;
      } else if (Eat("</")) {
        auto end = Name();
        if (!end) return end.error();
        if (*end != element->name) return Fail("end tag </" + *end + "> does not match <" + element->name + ">");
        Spaces();
        if (!Eat(">")) return Fail("'>' expected");
        return element;
      } else if (Eat("<![CDATA[")) {
        std::size_t end = text_.find("]]>", pos_);
        if (end == std::string_view::npos) return Fail("unterminated CDATA section");
        // Copied as it stands, so "&" and "<" in here have no special meaning.
        element->text.append(text_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (Eat("<!--")) {
        if (!SkipPast("-->")) return Fail("unterminated comment");
      } else if (Eat("<?")) {
        if (!SkipPast("?>")) return Fail("unterminated processing instruction");
      } else if (Peek("<!")) {
        // Must come after the CDATA and comment tests, which also begin with "<!".
        return Fail("declarations are not accepted inside elements");
      } else {
        auto child = ElementAt(depth + 1);
        if (!child) return child.error();
        element->children.push_back(std::move(*child));
      }
    }
  }

  std::string_view text_;
  // A reference, so the caller's limits must outlive the reader; Parse meets this by using the
  // reader within one expression.
  const Limits& limits_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
};

}  // namespace

Result<std::unique_ptr<Element>> Parse(std::string_view document, const Limits& limits) {
  return Reader(document, limits).Document();
}

}  // namespace vexlo::updater::xml
