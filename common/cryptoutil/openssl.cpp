// The TLS context handle and OpenSSL's error text.
#include "common/cryptoutil/openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace vexlo::cryptoutil {

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Error OpenSslError(std::string_view context) {
  // Takes the oldest queued error; later entries are usually consequences of it.
  const unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    if (const char* text = ERR_reason_error_string(code)) {
      reason = text;
    } else {
      // Some codes have no reason text; the formatted string still carries the number.
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof(buffer));
      reason = buffer;
    }
  }
  // Leftover entries would otherwise be reported as the cause of a later failure.
  ERR_clear_error();
  return Error::New(std::string(context) + reason);
}

}  // namespace vexlo::cryptoutil
