// HTTPS GET through Debian's cpp-httplib (built with OpenSSL); certificates are always checked.
#include <httplib.h>

#include <mutex>

#include "client/core/regions/https_get.h"
#include "client/core/regions/regions.h"

namespace vexlo::regions {
namespace {

class HttplibGetter final : public HttpsGetter {
 public:
  Result<HttpResponse> Get(const std::string& url, const std::string& user_agent) override {
    std::string origin, path;
    if (!SplitURL(url, origin, path)) return Error::New("invalid server list address: " + url);
    auto client = std::make_shared<httplib::Client>(origin);
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(10, 0);
    client->set_read_timeout(30, 0);
    client->set_follow_location(false);
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return Error::New("request cancelled");
      client_ = client;
    }
    httplib::Result result = client->Get(path, httplib::Headers{{"User-Agent", user_agent}});
    {
      std::lock_guard lock(mutex_);
      client_.reset();
    }
    if (!result) return Error::New(httplib::to_string(result.error()));
    return HttpResponse{result->status, result->body};
  }

  void Cancel() override {
    std::shared_ptr<httplib::Client> client;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      client = client_;
    }
    if (client) client->stop();  // shuts the socket down, so a pending connect or read returns
  }

 private:
  std::mutex mutex_;  // guards client_, cancelled_
  std::shared_ptr<httplib::Client> client_;
  bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<HttpsGetter> NewHttpsGetter() { return std::make_unique<HttplibGetter>(); }

}  // namespace vexlo::regions
