// The HttpsGetter over the client's own TLS connections, with the trust anchors the caller picks.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "client/core/regions/https_get.h"

namespace vexlo::regions {

struct HttpsGetLimits {
  std::chrono::milliseconds DialTimeout{10'000};  // name resolution, TCP connect and handshake
  std::chrono::milliseconds TotalTimeout{60'000};  // the whole request, dial included
  std::size_t MaxBody = 1 << 20;
};

// A getter that makes a client TLS context for each request with new_context, which picks the
// trust anchors; the peer's certificate and host name are always checked (TlsConn::Dial).
// Redirects are not followed: a 3xx is returned as it is. No body coding is asked for.
using SslContextMaker = std::function<Result<std::shared_ptr<SSL_CTX>>()>;
std::unique_ptr<HttpsGetter> NewTlsHttpsGetter(SslContextMaker new_context, HttpsGetLimits limits = {});

}  // namespace vexlo::regions
