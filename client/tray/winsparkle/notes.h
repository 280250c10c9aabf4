// Release notes as plain text for the update window: the notes page (HTML or text) with its
// markup taken out. Portable.
#pragma once

#include <string>
#include <utility>
#include <string_view>

namespace vexlo::updater {

// Tags are removed; paragraphs, line breaks and list items start new lines (never an empty one) ("- " before an
// item); the five common entities are decoded; script, style and title content is dropped; runs of
// blanks become one; the result has Windows line ends and at most max_length bytes.
std::string NotesText(std::string_view html, std::size_t max_length = 16384);

}  // namespace vexlo::updater
