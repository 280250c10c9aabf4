// A small reader for the XML that update feeds use: elements, attributes, text, CDATA,
// comments and the five predefined entities and character references. Document type
// declarations and every other entity are refused, so no input can make it fetch or expand
// anything. Portable; the feed is outside input, so every limit is checked.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::updater::xml {

struct Element {
  std::string name;  // as written, with its prefix ("sparkle:version")
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  std::vector<std::unique_ptr<Element>> children;
  std::string text;  // the element's own character data, children's left out

  // The value of the attribute named name, or null.
  const std::string* Attribute(std::string_view name) const;
  // The first child named name, or null.
  const Element* Child(std::string_view name) const;
};

struct Limits {
  std::size_t max_depth = 32;
  std::size_t max_elements = 10000;
  std::size_t max_attributes = 32;  // of one element
};

// The document's root element. Errors name the byte offset: "xml: <what> at byte N".
Result<std::unique_ptr<Element>> Parse(std::string_view document, const Limits& limits = {});

}  // namespace vexlo::updater::xml
