// Checking of pushed name-server settings and the process-wide configurator.
#include "common/dns/dns.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/sync/shared_slot.h"

namespace vexlo::dns {
namespace {

// Counts bytes of the raw value. Escaping turns one byte into four characters, so a logged value
// can reach 256 characters plus the dots.
constexpr std::size_t kMaxShown = 64;

// Plain range checks do not depend on the locale and are well defined for negative char values,
// which the <cctype> functions are not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetterOrDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsIPv4(std::string_view text) {
  int parts = 0;
  for (;;) {
    std::size_t dot = text.find('.');
    // With no dot left, dot is npos and substr takes the whole rest, so the last part meets the
    // same checks as the others.
    std::string_view part = text.substr(0, dot);
    // At most three digits keep value at 999 or below, so the sum cannot overflow, and demanding
    // digits shuts out signs and blanks.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), IsDigit)) return false;
    if (part.size() > 1 && part.front() == '0') return false;  // no octal look-alikes
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The number of colon-separated groups of 1-4 hex digits in text, -1 when it is not such a list.
int HexGroups(std::string_view text) {
  // Nothing at all is a valid list of zero groups: it is what stands beside "::" at the edge of an
  // address, on the left in "::1" and on both sides in "::".
  if (text.empty()) return 0;
  int groups = 0;
  for (;;) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), IsHexDigit)) return -1;
    ++groups;
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

bool IsIPv6(std::string_view text) {
  // Six four-digit groups with their colons take 30 characters and the longest IPv4 tail 15, which
  // makes 45.
  if (text.size() < 2 || text.size() > 45) return false;
  std::size_t last_colon = text.rfind(':');
  if (last_colon == std::string_view::npos) return false;
  int tail_groups = 0;
  if (text.find('.', last_colon) != std::string_view::npos) {
    // An IPv4 tail stands for the last two groups.
    if (!IsIPv4(text.substr(last_colon + 1))) return false;
    tail_groups = 2;
    text = text.substr(0, last_colon + 1);
    if (!text.ends_with("::")) text.remove_suffix(1);  // its separator, unless part of "::"
  }
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    int groups = HexGroups(text);
    return groups >= 0 && groups + tail_groups == 8;
  }
  // Searching from gap + 1 finds overlapping pairs too, so ":::" is refused.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  int before = HexGroups(text.substr(0, gap));
  int after = HexGroups(text.substr(gap + 2));
  return before >= 0 && after >= 0 && before + after + tail_groups <= 7;  // "::" stands for one group at least
}

// The value as it may appear in a log line: control characters and non-ASCII bytes escaped,
// long values cut.
std::string Shown(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : value.substr(0, kMaxShown)) {
    // Without the cast, bytes from 0x80 up could be negative and would index outside kHex. Quotes
    // and backslashes are escaped as well, so a value can neither end the quoted text in the log
    // line nor imitate an escape.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  if (value.size() > kMaxShown) out += "...";
  return out;
}

sync::SharedSlot<Configurator>& Slot() {
  static auto* slot = new sync::SharedSlot<Configurator>();  // never destroyed: tunnels may close at exit
  return *slot;
}

}  // namespace

bool IsServerAddress(std::string_view text) { return IsIPv4(text) || IsIPv6(text); }

bool IsDomainName(std::string_view text) {
  // The final dot goes before the length is measured, so 253 characters plus a dot still pass,
  // while "." alone becomes empty and is refused.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  for (;;) {
    std::size_t dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsLetterOrDigit(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

Settings Checked(const std::vector<std::string>& servers, const std::vector<std::string>& search_domains) {
  Settings settings;
  // Repeats are found by exact text: "corp.example" and "corp.example." both stay.
  auto add = [](std::vector<std::string>& to, const std::string& value) {
    if (std::find(to.begin(), to.end(), value) == to.end()) to.push_back(value);
  };
  for (const std::string& server : servers) {
    if (IsServerAddress(server)) {
      add(settings.Servers, server);
    } else {
      log::Warn("refusing pushed DNS server \"" + Shown(server) + "\": not an IPv4 or IPv6 address");
    }
  }
  for (const std::string& domain : search_domains) {
    if (IsDomainName(domain)) {
      add(settings.SearchDomains, domain);
    } else {
      log::Warn("refusing pushed search domain \"" + Shown(domain) + "\": not a domain name");
    }
  }
  return settings;
}

std::shared_ptr<Configurator> SetConfigurator(std::shared_ptr<Configurator> configurator) {
  return Slot().Exchange(std::move(configurator));
}

std::shared_ptr<Configurator> CurrentConfigurator() {
  return Slot().Get();
}

}  // namespace vexlo::dns
