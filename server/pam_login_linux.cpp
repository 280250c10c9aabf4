// Logins through the host's PAM stack.
//
// Each check is one PAM transaction of its own: pam_start with the user name, pam_authenticate,
// pam_acct_mgmt (an expired or locked account is refused like a wrong password), pam_end. The
// conversation gives the password to every prompt that hides its answer and fails any prompt
// that would echo it, so a module that asks for anything else (a one-time code, a new
// password) refuses the login. Module messages are logged at debug level, cleaned of control
// characters; the password never is.
#include <openssl/crypto.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log/log.h"
#include "server/login_backend.h"

namespace vexlo::server {
namespace {

// Longest module message kept in the log.
constexpr std::size_t kMaxMessage = 200;

std::string Printable(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0' && out.size() < kMaxMessage; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

void FreeResponses(pam_response* responses, int count) {
  if (responses == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (char* r = responses[i].resp) {
      OPENSSL_cleanse(r, std::strlen(r));
      std::free(r);
    }
  }
  std::free(responses);
}

struct Conversation {
  std::string_view password;
};

int Converse(int count, const pam_message** messages, pam_response** out, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || out == nullptr || data == nullptr) {
    return PAM_CONV_ERR;
  }
  const auto* conversation = static_cast<const Conversation*>(data);
  auto* responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (responses == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const pam_message* m = messages[i];
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        const std::string_view password = conversation->password;
        char* copy = static_cast<char*>(std::malloc(password.size() + 1));
        if (copy == nullptr) {
          FreeResponses(responses, count);
          return PAM_BUF_ERR;
        }
        std::memcpy(copy, password.data(), password.size());
        copy[password.size()] = '\0';
        responses[i].resp = copy;
        break;
      }
      case PAM_TEXT_INFO:
      case PAM_ERROR_MSG:
        log::Debug("PAM: " + Printable(m->msg));
        break;
      default:  // a prompt to be echoed, or one this server does not know
        log::Debug("PAM asked for something other than the password: the login is refused");
        FreeResponses(responses, count);
        return PAM_CONV_ERR;
    }
  }
  *out = responses;
  return PAM_SUCCESS;
}

class PamBackend final : public LoginBackend {
 public:
  explicit PamBackend(std::string service) : service_(std::move(service)) {}

  bool Check(std::string_view user, std::string_view password) override {
    // PAM takes C strings: a name or password with a NUL inside would be cut short.
    if (user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) return false;
    const std::string name(user);
    Conversation conversation{password};
    const pam_conv conv{&Converse, &conversation};
    pam_handle_t* handle = nullptr;
    int status = pam_start(service_.c_str(), name.c_str(), &conv, &handle);
    if (status != PAM_SUCCESS) {
      log::Error("PAM: cannot start service " + service_ + ": " +
                 Printable(handle != nullptr ? pam_strerror(handle, status) : "pam_start failed"));
      if (handle != nullptr) pam_end(handle, status);
      return false;
    }
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) log::Debug("PAM: " + Printable(pam_strerror(handle, status)));
    pam_end(handle, status);
    return status == PAM_SUCCESS;
  }

  // Only a check asks the stack about a name.
  bool Known(std::string_view) override { return true; }
  std::string Describe() const override { return "the PAM service " + service_; }

 private:
  const std::string service_;
};

}  // namespace

std::unique_ptr<LoginBackend> PamLogin(std::string service) { return std::make_unique<PamBackend>(std::move(service)); }

}  // namespace vexlo::server
