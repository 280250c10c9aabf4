// The dormant managed-mode server list refresh: one HTTPS GET of the operator's server list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/core/regions/https_get.h"

namespace vexlo::regions {

// Settings key of the server list address; kDefaultServerListURL when unset.
inline constexpr const char* kServerListURLKey = "regions.server_list_url";
inline constexpr const char* kDefaultServerListURL = "https://servers.vexlo.example/servers.json";

// The address from the installed settings store, or the default.
std::string ServerListURL();

// An "https://host[:port][/path][?query]" address taken apart for a request.
struct HttpsTarget {
  std::string Host;          // an IPv6 literal without its brackets
  std::uint16_t Port = 443;
  std::string Authority;     // "host[:port]" as written, for the Host field
  std::string Path;          // "/" at least; the query kept, a fragment dropped
};
// False unless url is such an address: another scheme, no host, user information, a bad
// port, or a blank or control character anywhere.
bool ParseHttpsURL(std::string_view url, HttpsTarget& target);

// Logs a response as the refresh does: the body at debug level for 200, an error otherwise.
void LogServerListResponse(int status, std::string_view body);

// Runs the refresh on a task of its own. The destructor cancels a request in flight and joins.
class ServerListRefresh {
 public:
  explicit ServerListRefresh(std::string url);
  ~ServerListRefresh();
  ServerListRefresh(const ServerListRefresh&) = delete;
  ServerListRefresh& operator=(const ServerListRefresh&) = delete;

  // Starts the task once; it makes one request and ends.
  void Start();

 private:
  void Run();

  const std::string url_;
  const std::unique_ptr<HttpsGetter> getter_;
  std::jthread task_;  // last: joined before the members it uses go
};

}  // namespace vexlo::regions
