// What one failed SSL call means, taken from OpenSSL's error queue.
#include "common/net/ssl_failure.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/net/socket.h"

namespace vexlo::net {
namespace {

// The alerts by which a peer refuses the certificate this end presented.
bool RefusesOurCertificate(unsigned long e) {
  // Reason numbers are counted per library, so the same number from another library could mean
  // something else.
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

}  // namespace

SslFailure CollectSslFailure(SSL* ssl, int rc) {
  SslFailure f;
  f.code = SSL_get_error(ssl, rc);
  // The oldest error is taken and left in the queue until the end. A queue not cleared before the
  // SSL call would give an older failure here, and mislead SSL_get_error too.
  unsigned long e = ERR_peek_error();
  if (f.code == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) f.unexpected_eof = true;
  if (f.code == SSL_ERROR_SSL) {
    f.certificate_refused = RefusesOurCertificate(e);
    long verify = SSL_get_verify_result(ssl);
    // A failed check of the peer's certificate comes first, since the queued reason says only that
    // verification failed.
    if (verify != X509_V_OK) {
      f.text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else if (e != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      const char* reason = ERR_reason_error_string(e);
      f.text = reason ? reason : buf;
    } else {
      f.text = "protocol error";
    }
  } else if (f.code == SSL_ERROR_SYSCALL) {
    f.text = e != 0 ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "system error"
                    : detail::LastSocketErrorText();
    // An empty queue with a result of 0 means that the peer closed TCP without close_notify.
    if (e == 0 && rc == 0) f.unexpected_eof = true;
  }
  // Leftover errors would distort the thread's next SSL_get_error.
  ERR_clear_error();
  return f;
}


}  // namespace vexlo::net
