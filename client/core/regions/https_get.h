// One HTTPS GET with certificate checking, behind a small seam so each OS uses its own client.
#pragma once

#include <memory>
#include <string>

#include "common/errors/error.h"

namespace vexlo::regions {

struct HttpResponse {
  int Status = 0;
  std::string Body;
};

// A single GET of an https address. Thread-safe: Cancel may be called from another thread and
// makes a pending Get return an error at once.
class HttpsGetter {
 public:
  virtual ~HttpsGetter() = default;
  virtual Result<HttpResponse> Get(const std::string& url, const std::string& user_agent) = 0;
  virtual void Cancel() = 0;
};

std::unique_ptr<HttpsGetter> NewHttpsGetter();

}  // namespace vexlo::regions
