// Reading the update feed's items.
#include "client/tray/winsparkle/appcast.h"

#include <charconv>

#include "client/tray/winsparkle/version.h"
#include "client/tray/winsparkle/xml.h"

namespace vexlo::updater {
namespace {

// Turns the feed's XML into a list of installable releases and picks the one to offer.
// ParseAppcast walks the channel's items, drops those for other systems and hands the rest to
// ReadItem, which returns either a complete item or an error naming the first thing wrong. One bad
// item does not spoil the feed as long as another is usable. NewestUpdate then compares versions,
// which ReadItem has already put through IsVersion.
constexpr std::size_t kMaxFieldLength = 4096;

std::string Trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A missing child and an empty one both give an empty string, so optional fields need no test of
// their own.
std::string ChildText(const xml::Element& item, std::string_view name) {
  const xml::Element* child = item.Child(name);
  return child ? Trim(child->text) : std::string();
}

Result<AppcastItem> ReadItem(const xml::Element& element) {
  AppcastItem item;
  item.Title = ChildText(element, "title");
  item.ReleaseNotesLink = ChildText(element, "sparkle:releaseNotesLink");
  item.Description = ChildText(element, "description");
  const xml::Element* enclosure = element.Child("enclosure");
  if (!enclosure) return Error::New("item \"" + item.Title + "\" has no enclosure");
  const std::string* version = enclosure->Attribute("sparkle:version");
  // The attribute wins when both are present, even if it is blank; the element is read only when
  // the attribute is absent.
  item.Version = version ? Trim(*version) : ChildText(element, "sparkle:version");
  if (item.Version.empty()) return Error::New("item \"" + item.Title + "\" has no version");
  if (!IsVersion(item.Version)) return Error::New("item version \"" + item.Version + "\" is not a version");

  const std::string* url = enclosure->Attribute("url");
  if (!url || Trim(*url).empty()) return Error::New("enclosure of version " + item.Version + " has no url");
  item.Installer.Url = Trim(*url);
  const std::string* length = enclosure->Attribute("length");
  std::string digits = length ? Trim(*length) : std::string();
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), item.Installer.Length);
  // For 12kb the parser stops after 12, so end falls short; a minus sign is not accepted for an
  // unsigned number. The largest length taken is 1073741824 bytes.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || item.Installer.Length == 0 ||
      item.Installer.Length > kMaxInstallerLength) {
    return Error::New("enclosure of version " + item.Version + " has no valid length");
  }
  const std::string* signature = enclosure->Attribute("sparkle:edSignature");
  if (!signature || Trim(*signature).empty()) {
    return Error::New("enclosure of version " + item.Version + " has no signature");
  }
  item.Installer.EdSignature = Trim(*signature);
  for (const std::string* field : {&item.Title, &item.Version, &item.ReleaseNotesLink, &item.Installer.Url,
                                   &item.Installer.EdSignature}) {
    if (field->size() > kMaxFieldLength) return Error::New("item of version " + item.Version + " is too long");
  }
  return item;
}

}  // namespace

Result<std::vector<AppcastItem>> ParseAppcast(std::string_view document) {
  auto root = xml::Parse(document);
  if (!root) return root.error();
  if ((*root)->name != "rss") return Error::New("the feed is not an RSS document");
  const xml::Element* channel = (*root)->Child("channel");
  if (!channel) return Error::New("the feed has no channel");
  std::vector<AppcastItem> items;
  Error first_fault;
  for (const auto& child : channel->children) {
    if (child->name != "item") continue;
    const xml::Element* enclosure = child->Child("enclosure");
    const std::string* os = enclosure ? enclosure->Attribute("sparkle:os") : nullptr;
    // An item without sparkle:os counts as one for Windows. The test comes before ReadItem so that
    // faults in another system's item are not recorded.
    if (os && *os != "windows") continue;
    auto item = ReadItem(*child);
    if (item) {
      items.push_back(std::move(*item));
    } else if (!first_fault) {
      first_fault = item.error();
    }
  }
  // Items for other systems leave no fault, so a feed made up of those alone gives an empty list,
  // not an error.
  if (items.empty() && first_fault) return first_fault;
  return items;
}

std::optional<AppcastItem> NewestUpdate(const std::vector<AppcastItem>& items, std::string_view current) {
  const AppcastItem* best = nullptr;
  for (const AppcastItem& item : items) {
    if (CompareVersions(item.Version, current) <= 0) continue;
    // Strictly greater, so of two equal versions the earlier in the list is kept.
    if (!best || CompareVersions(item.Version, best->Version) > 0) best = &item;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace vexlo::updater
