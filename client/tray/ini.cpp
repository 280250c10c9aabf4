// INI parsing and writing for the preference file.
#include "client/tray/ini.h"

#include <algorithm>

namespace vexlo::tray::ini {
namespace {

// Reads preference text into an ordered list of sections and writes that list back with uniform
// line ends. Parse goes line by line and keeps a pointer to the section that receives entries; a
// header moves it through SectionNamed, which finds or creates the section. The constructor puts
// the default section first and nothing here reorders sections, so Get and Set use front() without
// a check. Comments sit among the keys as entries, and key lookups skip them.
constexpr std::string_view kBlanks = " \t\r\f\v";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";

// The result is a view into the given text and lives no longer than it; text made only of blanks
// gives an empty view.
std::string_view Trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

Entry* FindKey(Section& section, std::string_view key) {
  for (auto& entry : section.entries) {
    if (!entry.is_comment && entry.name == key) return &entry;
  }
  return nullptr;
}

Error LineError(std::string_view what, std::size_t line_number) {
  return Error::New(std::string(what) + " on line " + std::to_string(line_number));
}

}  // namespace

Document::Document() { sections_.push_back(Section{std::string(kDefaultSection), {}}); }

const std::string* Document::Get(std::string_view key) const {
  for (const auto& entry : sections_.front().entries) {
    if (!entry.is_comment && entry.name == key) return &entry.value;
  }
  return nullptr;
}

void Document::Set(std::string_view key, std::string value) {
  Section& section = sections_.front();
  if (Entry* entry = FindKey(section, key)) {
    entry->value = std::move(value);
    return;
  }
  section.entries.push_back(Entry{false, std::string(key), std::move(value)});
}

// The reference points into the vector, so creating another section may invalidate it. Parse stays
// valid because it replaces its pointer with the result of each call.
Section& Document::SectionNamed(std::string_view name) {
  auto it = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == name; });
  if (it != sections_.end()) return *it;
  sections_.push_back(Section{std::string(name), {}});
  return sections_.back();
}

Result<Document> Parse(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());

  Document document;
  Section* current = &document.SectionNamed(kDefaultSection);
  std::size_t line_number = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    // The CR of a CR LF end is dropped here, as one of the blanks.
    std::string_view line = Trim(text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and a last line with no line end would be
    // read forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;

    if (line.empty()) continue;
    // Tested before the search for "=", so "#a=b" stays a comment instead of becoming the key
    // "#a".
    if (line.front() == '#' || line.front() == ';') {
      current->entries.push_back(Entry{true, std::string(line), {}});
      continue;
    }
    if (line.front() == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) return LineError("unclosed section header", line_number);
      std::string_view name = Trim(line.substr(1, close - 1));
      if (name.empty()) return LineError("empty section name", line_number);
      // A "[DEFAULT]" header leads back to the first section.
      current = &document.SectionNamed(name);
      continue;
    }
    // Only the first "=" splits, so a value may contain more: "k=TQ==" gives "k" and "TQ==".
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return LineError("key-value delimiter not found", line_number);
    std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) return LineError("empty key name", line_number);
    std::string value(Trim(line.substr(equals + 1)));
    if (Entry* entry = FindKey(*current, key)) {
      entry->value = std::move(value);
    } else {
      current->entries.push_back(Entry{false, std::string(key), std::move(value)});
    }
  }
  return document;
}

std::string Serialize(const Document& document) {
  std::string out;
  for (const auto& section : document.Sections()) {
    bool is_default = section.name == kDefaultSection;
    // An empty default section leaves no trace; it has no header to keep.
    if (is_default && section.entries.empty()) continue;
    if (!is_default) {
      out += '[';
      out += section.name;
      out += ']';
      out += kLineEnd;
    }
    for (const auto& entry : section.entries) {
      out += entry.name;
      if (!entry.is_comment) {
        out += '=';
        out += entry.value;
      }
      out += kLineEnd;
    }
    out += kLineEnd;
  }
  // A first name that itself starts with the mark's bytes would lose them when read back.
  if (out.starts_with(kByteOrderMark)) out.insert(0, kByteOrderMark);
  return out;
}

}  // namespace vexlo::tray::ini
