// SslFailure: what one failed SSL call means (SSL_get_error and the thread's error queue), for
// the connections that make such calls (TlsConn, and the server's event-loop connections).
#pragma once

#include <openssl/types.h>

#include <string>

namespace vexlo::net {

struct SslFailure {
  int code = 0;              // SSL_get_error's answer (SSL_ERROR_NONE: 0)
  std::string text;          // OpenSSL's reason, or the socket error for SSL_ERROR_SYSCALL
  bool unexpected_eof = false;
  bool certificate_refused = false;  // the peer's alert refused our certificate
};

// Of the SSL call on ssl that returned rc, on the thread that made it; clears the error queue.
SslFailure CollectSslFailure(SSL* ssl, int rc);

}  // namespace vexlo::net
