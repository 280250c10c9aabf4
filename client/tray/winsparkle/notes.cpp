// Release notes as plain text.
#include "client/tray/winsparkle/notes.h"

namespace vexlo::updater {
namespace {

// Turns HTML into plain text in one pass from left to right, without building a document tree.
// Each step consumes a tag, a blank, an entity or a plain byte, and line breaks go through one
// helper that refuses to make empty lines. Tag names are compared in lower case, for ASCII letters
// only.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string NotesText(std::string_view html, std::size_t max_length) {
  std::string out;
  bool blank = false;  // a blank is owed before the next word
  auto newline = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    blank = false;
  };
  std::size_t i = 0;
  while (i < html.size() && out.size() < max_length) {
    char c = html[i];
    if (c == '<') {
      std::size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string tag = Lower(html.substr(i + 1, end - i - 1));
      // An empty tag "<>" is fine here: tag[0] of an empty std::string is the null character.
      std::string name = tag.substr(tag[0] == '/' ? 1 : 0);
      // Cuts attributes and a closing slash, so "br/" gives "br" and "p class=x" gives "p".
      name = name.substr(0, name.find_first_of(" \t\r\n/"));
      i = end + 1;
      if ((name == "script" || name == "style" || name == "title") && tag[0] != '/') {
        std::size_t close = Lower(html.substr(i)).find("</" + name);
        // Stops at the closing tag itself, which the next round drops like other tags. Without
        // one, the rest of the page is dropped.
        i = close == std::string::npos ? html.size() : i + close;
      } else if (name == "br" || name == "p" || name == "div" || name == "ul" || name == "ol" || name == "tr" ||
                 (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')) {
        newline();
      } else if (name == "li" && tag[0] != '/') {
        newline();
        out += "- ";
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty() && out.back() != '\n' && out.back() != ' ';
      ++i;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    if (c == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '}};
      bool decoded = false;
      for (auto [entity, ch] : kEntities) {
        if (html.substr(i, entity.size()) == entity) {
          out += ch;
          // Moving past the whole entity means nothing is decoded twice: "&amp;lt;" comes out as
          // "&lt;".
          i += entity.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out += c;
    ++i;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A line end or "- " adds two bytes at once and can overshoot the loop's limit.
  if (out.size() > max_length) out.resize(max_length);
  return out;
}

}  // namespace vexlo::updater
