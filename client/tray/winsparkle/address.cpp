// Reading the updater's web addresses.
#include "client/tray/winsparkle/address.h"

#include <charconv>

namespace vexlo::updater {
namespace {

// Splits a web address into scheme, host, port and path, and derives the address of a feed's
// signature. ParseAddress narrows views into the url step by step and copies host and path only
// once each part has passed its check. Prefixes given to StartsWithNoCase must be lower case,
// since only the text is lowered. FeedSignatureUrl just inserts text and checks nothing.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsPathChar(char c) { return c > 0x20 && c < 0x7F && c != '#'; }

}  // namespace

Result<Address> ParseAddress(std::string_view url, bool allow_plain_http) {
  auto invalid = [&](std::string_view why) {
    return Error::New("not a valid web address (" + std::string(why) + "): " + std::string(url.substr(0, 200)));
  };
  if (url.size() > 2048) return invalid("too long");
  Address address;
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    if (!allow_plain_http) return Error::New("not a secure (https) address: " + std::string(url.substr(0, 200)));
    address.Secure = false;
    address.Port = 80;
    rest = url.substr(7);
  } else {
    return invalid("the scheme must be https");
  }
  std::size_t slash = rest.find('/');
  // Without a slash the count is npos, so all that is left is the authority and the path becomes
  // "/".
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  std::size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.size() > 253) return invalid("no host");
  // This also refuses user names and IPv6 hosts: "user@host" fails on '@', and "[::1]" is cut at
  // its first colon and fails on '['.
  for (char c : host) {
    if (!IsHostChar(c)) return invalid("bad host");
  }
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text: "1x" parses as 1 but stops before the 'x'. 65536 fits
    // in value and is caught by the range, before the cast to 16 bits could turn it into 0.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid("bad port");
    }
    address.Port = static_cast<std::uint16_t>(value);
  }
  for (char c : path) {
    if (!IsPathChar(c)) return invalid("bad path");
  }
  address.Host = std::string(host);
  address.Path = std::string(path);
  return address;
}

std::string FeedSignatureUrl(std::string_view feed_url) {
  std::size_t scheme = feed_url.find("://");
  // The search starts behind "://" when there is a scheme, else at the beginning.
  std::size_t query = feed_url.find('?', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (query == std::string_view::npos) return std::string(feed_url) + ".sig";
  return std::string(feed_url.substr(0, query)) + ".sig" + std::string(feed_url.substr(query));
}

}  // namespace vexlo::updater
