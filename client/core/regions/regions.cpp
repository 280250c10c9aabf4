// The server list refresh: one GET of the operator's list, logged and not otherwise used.
#include "client/core/regions/regions.h"

#include <algorithm>
#include <exception>

#include "client/core/settings.h"
#include "common/log/log.h"

namespace vexlo::regions {

std::string ServerListURL() {
  // A key that is set wins even if its value is empty; the default stands in only for an unset key
  // or a missing store.
  if (core::Store && core::Store->IsSet(kServerListURLKey)) return core::Settings.GetString(kServerListURLKey);
  return kDefaultServerListURL;
}

// target is written only after the last check, so a refused address leaves it as it was.
bool ParseHttpsURL(std::string_view url, HttpsTarget& target) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  // Runs before the fragment is cut off, so a line break hidden there is refused too. The unsigned
  // cast keeps bytes from 0x80 up from counting as negative and thus as control characters.
  bool plain = std::none_of(url.begin(), url.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  if (!plain) return false;
  url = url.substr(0, url.find('#'));
  std::size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string path = end == std::string_view::npos ? std::string()
                     : std::string(url.substr(end));
  if (path.empty() || path[0] == '?') path = "/" + path;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  bool has_port = false;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    // Kept apart from the port text so that "host:" is refused for its empty port instead of
    // falling back to 443.
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs its brackets
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return false;
  std::uint32_t number = 443;
  if (has_port) {
    // Five digits give at most 99999, so the sum cannot overflow before the range check below.
    if (port.empty() || port.size() > 5) return false;
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number == 0 || number > 65535) return false;
  }
  target.Host = std::string(host);
  target.Port = static_cast<std::uint16_t>(number);
  target.Authority = std::string(authority);
  target.Path = std::move(path);
  return true;
}

void LogServerListResponse(int status, std::string_view body) {
  if (status == 200) {
    log::Debug{body};
  } else {
    log::Error("non-200 status code: ", static_cast<std::int64_t>(status), " body: ", body);
  }
}

ServerListRefresh::ServerListRefresh(std::string url) : url_(std::move(url)), getter_(NewHttpsGetter()) {}

ServerListRefresh::~ServerListRefresh() {
  // Cancelling comes before the join, which would otherwise wait for the request to finish or time
  // out.
  getter_->Cancel();
  if (task_.joinable()) task_.join();
}

void ServerListRefresh::Start() {
  // A finished thread stays joinable until it is joined, so a second Start does nothing even after
  // the request has ended.
  if (task_.joinable()) return;
  task_ = std::jthread([this] { Run(); });
}

void ServerListRefresh::Run() {
  // An exception that left the thread's function would end the whole process.
  try {
    Result<HttpResponse> response = getter_->Get(url_, "curl/7.43.0");
    if (!response) {
      log::Error{response.error()};
      return;
    }
    LogServerListResponse(response->Status, response->Body);
  } catch (const std::exception& e) {
    log::Error("server list refresh: ", e.what());
  }
}

}  // namespace vexlo::regions
