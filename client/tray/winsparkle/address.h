// Web addresses of the update feed and of what it links to. Only https is accepted, except in
// the updater's test build, which also takes plain http for its local test server. Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::updater {

struct Address {
  bool Secure = true;  // https
  std::string Host;
  std::uint16_t Port = 443;
  std::string Path = "/";  // with the query, never empty
};

// Reads scheme://host[:port][/path]. Plain http fails with "not a secure (https) address: ..."
// unless allow_plain_http. User names, fragments and hosts that are not plain DNS names or
// IPv4 addresses are refused.
Result<Address> ParseAddress(std::string_view url, bool allow_plain_http);

// Where the detached signature of the feed at feed_url lies: the same address with ".sig"
// added to its path, before any query ("https://h/appcast.xml?c=beta" gives
// "https://h/appcast.xml.sig?c=beta").
std::string FeedSignatureUrl(std::string_view feed_url);

}  // namespace vexlo::updater
