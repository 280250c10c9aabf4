// What every user of OpenSSL here shares: the owning handle of a TLS context and the error
// text of OpenSSL's error queue.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/types.h>

#include "common/errors/error.h"

namespace vexlo::cryptoutil {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// An error whose text is context followed by the reason of the first error OpenSSL queued,
// the cause ("no such file"), or "unknown error" when nothing is queued. Empties the calling
// thread's OpenSSL error queue.
Error OpenSslError(std::string_view context);

}  // namespace vexlo::cryptoutil
