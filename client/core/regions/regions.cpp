// The server list refresh: one GET of the operator's list, logged and not otherwise used.
#include "client/core/regions/regions.h"

#include <exception>

#include "client/core/settings.h"
#include "common/log/log.h"

namespace vexlo::regions {

std::string ServerListURL() {
  if (core::Store && core::Store->IsSet(kServerListURLKey)) return core::Settings.GetString(kServerListURLKey);
  return kDefaultServerListURL;
}

bool SplitURL(std::string_view url, std::string& origin, std::string& path) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::size_t slash = url.find('/', kScheme.size());
  origin = std::string(url.substr(0, slash));
  path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  return origin.size() > kScheme.size();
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
  getter_->Cancel();
  if (task_.joinable()) task_.join();
}

void ServerListRefresh::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this] { Run(); });
}

void ServerListRefresh::Run() {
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
