// Reading and checking the per-user settings files.
#include "server/user_config.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/text/config_text.h"
#include "server/options.h"

namespace vexlo::server {
namespace {

// A file of exactly 65536 bytes is accepted. ReadUserConfig asks for one byte more, so that a full
// file and an oversized one can be told apart.
constexpr std::size_t kMaxFileSize = 64 * 1024;
constexpr std::size_t kMaxNameSize = 64;
// What one open result may carry for a user.
constexpr std::size_t kMaxRoutes = 256;
// The limits on routes, DNS servers, the lowest MTU and the file size are also written out in the
// error texts below, so a change here needs the same change there.
constexpr std::size_t kMaxDnsServers = 16;
constexpr std::int64_t kMinMtu = 576;

Error LineError(std::size_t number, const std::string& what) {
  return Error::New("line " + std::to_string(number) + ": " + what);
}

// Adds one parsed line to out and returns an empty Error on success. Single settings use their
// optional to notice a repeat, while routes and DNS servers pile up in file order until their
// limit.
Error ApplyLine(UserConfig& out, const text::ConfigLine& line, const UserConfigBounds& bounds) {
  const std::string& name = line.name;
  if (name == "address") {
    if (out.address) return LineError(line.number, "address given twice");
    auto address = net::IPv4Address::Parse(line.value);
    if (!address) return LineError(line.number, "address: not an IPv4 address");
    if (!bounds.pool.Holds(*address)) {
      return LineError(line.number, "address " + address->String() +
                                        " is not a host address of the pool or is the server's own");
    }
    out.address = *address;
  } else if (name == "route") {
    auto route = ParseRoute(line.value);
    if (!route) return LineError(line.number, "route: expected a.b.c.d/n");
    // Tested before the push, so the 256th route is taken and the 257th refused. Repeated routes
    // count too, as nothing removes duplicates.
    if (out.routes.size() == kMaxRoutes) return LineError(line.number, "more than 256 routes");
    out.routes.push_back(*route);
  } else if (name == "dns") {
    auto address = net::IPv4Address::Parse(line.value);
    if (!address) return LineError(line.number, "dns: not an IPv4 address");
    if (out.dns_servers.size() == kMaxDnsServers) return LineError(line.number, "more than 16 DNS servers");
    out.dns_servers.push_back(address->String());
  } else if (name == "mtu") {
    if (out.mtu) return LineError(line.number, "mtu given twice");
    std::int64_t mtu = 0;
    const char* end = line.value.data() + line.value.size();
    // from_chars stops at the first character that is no digit, so "1300x" gives 1300 with stop
    // short of end. Comparing the two refuses such trailing text, and ec catches an empty or
    // overflowing number.
    auto [stop, ec] = std::from_chars(line.value.data(), end, mtu);
    if (ec != std::errc() || stop != end || mtu < kMinMtu || mtu > bounds.max_mtu) {
      return LineError(line.number, "mtu: expected a number from 576 to " + std::to_string(bounds.max_mtu));
    }
    out.mtu = mtu;
  } else {
    return LineError(line.number, "unknown setting (expected address, route, dns or mtu)");
  }
  return {};
}

}  // namespace

// The result must stay a single path component, since ReadUserConfig joins it to the folder.
// Refusing a leading dot covers "." and ".." as well as hidden files.
bool SafeUserFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameSize || name.front() == '.') return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Compared as unsigned, so bytes from 0x80 up, as in UTF-8 names, are not mistaken for control
    // characters where char is signed.
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

Result<UserConfig> ParseUserConfig(std::string_view text, const UserConfigBounds& bounds) {
  auto lines = text::ParseConfigLines(text);
  if (!lines) {
    // The reader's own errors name the line as "config line N".
    std::string message = lines.error().Message();
    if (message.starts_with("config ")) message.erase(0, 7);
    return Error::New(message);
  }
  UserConfig out;
  for (const text::ConfigLine& line : *lines) {
    // The first bad line ends the parse, and the settings collected before it are dropped with
    // out.
    if (Error e = ApplyLine(out, line, bounds)) return e;
  }
  return out;
}

Result<std::optional<UserConfig>> ReadUserConfig(const std::string& folder, std::string_view user,
                                                 const UserConfigBounds& bounds) {
  if (!SafeUserFileName(user)) return Error::New("the user name cannot name a file in " + folder);
  const std::string path = (std::filesystem::path(folder) / user).string();
  std::error_code ec;
  // Looks at the entry itself, so a link shows up as a link and fails the regular file test below.
  const auto status = std::filesystem::symlink_status(path, ec);
  // Tested before ec, because some standard libraries also set ec for a missing file, which here
  // is a normal result.
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<UserConfig>();
  if (ec) return Error::New(path + ": " + ec.message());
  if (status.type() != std::filesystem::file_type::regular) return Error::New(path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(path + ": cannot be opened");
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only bad() counts as a failure: a file shorter than the buffer sets the eof and fail bits in
  // normal use, and gcount then tells how much arrived.
  if (in.bad()) return Error::New(path + ": cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileSize) return Error::New(path + ": larger than 64 KiB");
  auto config = ParseUserConfig(text, bounds);
  if (!config) return Wrap(path + " ", config.error());
  return std::optional<UserConfig>(std::move(*config));
}

Result<std::map<std::string, net::IPv4Address, std::less<>>> ReadFixedAddresses(const std::string& folder,
                                                                                const UserConfigBounds& bounds,
                                                                                std::vector<Error>& problems) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return Error::New(folder + ": " + ec.message());
  std::vector<std::string> users;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    // Names that ReadUserConfig would refuse are passed over without an entry in problems, for
    // example ".hidden".
    if (SafeUserFileName(name)) users.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting makes the same user win a contested address at each
  // start: between bob and dave, bob keeps it.
  std::sort(users.begin(), users.end());
  std::map<std::string, net::IPv4Address, std::less<>> out;
  std::map<std::uint32_t, std::string> holders;
  for (const std::string& user : users) {
    auto config = ReadUserConfig(folder, user, bounds);
    if (!config) {
      problems.push_back(config.error());
      continue;
    }
    // An empty optional means that the file went away after the listing; a file without an address
    // has nothing to reserve.
    if (!*config || !(*config)->address) continue;
    const net::IPv4Address address = *(*config)->address;
    // emplace leaves an existing entry alone and returns it, so holder names the user who already
    // has the address when fresh is false.
    auto [holder, fresh] = holders.emplace(address.ToUint32(), user);
    if (!fresh) {
      problems.push_back(Error::New((std::filesystem::path(folder) / user).string() + ": address " +
                                    address.String() + " is already " + holder->second + "'s"));
      continue;
    }
    out.emplace(user, address);
  }
  return out;
}

// Lists are replaced as a whole, not merged. An empty list leaves the server's in place, so a
// user's file cannot ask for no routes or no DNS servers.
void ApplyUserConfig(const UserConfig& user, simpletunnelext::TunnelConfiguration& config) {
  if (!user.routes.empty()) config.IPv4.Routes = user.routes;
  if (!user.dns_servers.empty()) config.DNS.Servers = user.dns_servers;
  if (user.mtu) config.MTU = *user.mtu;
}

}  // namespace vexlo::server
