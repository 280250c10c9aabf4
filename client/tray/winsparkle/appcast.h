// The update feed: an RSS document whose items each describe one release of the program and
// the installer that delivers it.
//
//   <rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
//     <channel>
//       <item>
//         <title>Version 1.0.2</title>
//         <sparkle:releaseNotesLink>https://example.com/notes/1.0.2.html</sparkle:releaseNotesLink>
//         <description>Short notes, used when there is no notes link</description>
//         <enclosure url="https://example.com/vexlo-vpn-1.0.2-setup.exe" length="4711"
//                    type="application/octet-stream" sparkle:version="1.0.2"
//                    sparkle:edSignature="(Base64 of the installer's Ed25519 signature)"/>
//       </item>
//     </channel>
//   </rss>
//
// The version may also be a <sparkle:version> element of the item. Items for another system
// (sparkle:os other than "windows") are passed over. Portable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::updater {

struct Enclosure {
  std::string Url;
  std::uint64_t Length = 0;
  std::string EdSignature;  // Base64, as the feed carries it
};

struct AppcastItem {
  std::string Title;
  std::string Version;
  std::string ReleaseNotesLink;  // may be empty
  std::string Description;       // may be empty
  Enclosure Installer;
};

// Installers larger than this are refused whatever the feed says.
inline constexpr std::uint64_t kMaxInstallerLength = 1ull << 30;

// The usable items of the feed, in document order. A feed with no items is valid (nothing is
// offered); a feed whose items are all unusable fails with the first item's fault.
Result<std::vector<AppcastItem>> ParseAppcast(std::string_view document);

// The item with the highest version that is newer than current, if any.
std::optional<AppcastItem> NewestUpdate(const std::vector<AppcastItem>& items, std::string_view current);

}  // namespace vexlo::updater
