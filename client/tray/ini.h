// The INI document of the preference file: parsing and the exact byte form it is written in.
//
// Written form: the default section first and without a header, then every other section
// under its "[name]" header; each key as "name=value"; an empty line after each section;
// every line ended by CR LF. Comment lines (starting with "#" or ";") are kept in place.
// Values are taken literally: no quoting is interpreted or produced, so whatever is read
// is written back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::tray::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

struct Entry {
  bool is_comment = false;
  std::string name;   // the key, or the whole comment line
  std::string value;  // empty for comments
};

struct Section {
  std::string name;
  std::vector<Entry> entries;  // in file order
};

// Sections in file order; the default section is always the first and always present.
class Document {
 public:
  Document();

  // The value of a key in the default section, or null when absent.
  const std::string* Get(std::string_view key) const;
  // Replaces the key's value in place, or appends the key to the default section.
  void Set(std::string_view key, std::string value);

  const std::vector<Section>& Sections() const { return sections_; }
  // The named section, created at the end when missing.
  Section& SectionNamed(std::string_view name);

 private:
  std::vector<Section> sections_;
};

// Parses the text of a preference file. Accepts LF or CR LF line ends and a leading UTF-8
// byte order mark; surrounding blanks of names and values are dropped. Fails on a section
// header without "]", an empty section name, a line with no "=", or an empty key name.
// A repeated section is merged into the first; a repeated key keeps the later value.
Result<Document> Parse(std::string_view text);

// The exact byte form described above.
std::string Serialize(const Document& document);

}  // namespace vexlo::tray::ini
