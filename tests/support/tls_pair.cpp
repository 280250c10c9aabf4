// A handshake over BIO_new_bio_pair, the two sides stepped in turn.
#include "tests/support/tls_pair.h"

#include <openssl/err.h>

#include <utility>

namespace vexlo::testing {
namespace {

void RecordAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  auto* alert = static_cast<std::string*>(SSL_get_app_data(ssl));
  if (alert->empty()) *alert = SSL_alert_desc_string_long(value);
}

}  // namespace

HandshakeOutcome HandshakeInMemory(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const char* host, SSL_SESSION* offer) {
  HandshakeOutcome out;
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO* server_io = nullptr;
  BIO* client_io = nullptr;
  BIO_new_bio_pair(&server_io, 0, &client_io, 0);
  SSL_set_bio(server, server_io, server_io);
  SSL_set_bio(client, client_io, client_io);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  SSL_set1_host(client, host);
  SSL_set_app_data(client, &out.alert);
  SSL_set_info_callback(client, RecordAlert);
  if (offer) SSL_set_session(client, offer);
  bool server_done = false, client_done = false, failed = false;
  for (int round = 0; round < 20 && !failed && !(server_done && client_done); ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else if (int e = SSL_get_error(ssl, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
    }
  }
  char byte = 'x';
  if (!failed && server_done && client_done) {
    out.ok = SSL_write(server, &byte, 1) == 1 && SSL_read(client, &byte, 1) == 1 && SSL_write(client, &byte, 1) == 1 &&
             SSL_read(server, &byte, 1) == 1;
  } else {
    (void)SSL_read(client, &byte, 1);  // the server's alert, if it sent one
  }
  out.verify_result = SSL_get_verify_result(server);
  out.reused = SSL_session_reused(client) == 1;
  out.session = std::shared_ptr<SSL_SESSION>(SSL_get1_session(client), SSL_SESSION_free);
  SSL_free(client);
  SSL_free(server);
  ERR_clear_error();
  return out;
}

}  // namespace vexlo::testing
