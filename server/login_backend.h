// LoginBackend: where the server checks the user name and password of an open request.
//
// The users file (users.h) is the default; PAM hands them to the host's PAM stack. A back
// end's Check runs on a login worker (login_pool.h) and may take long or never return: the
// pool, not the back end, bounds how long a login waits for its answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace vexlo::server {

class LoginBackend {
 public:
  virtual ~LoginBackend() = default;
  // True when user and password are accepted. Thread-safe; must not throw. An unknown user and
  // a wrong password both give false, and never in a way that tells them apart.
  virtual bool Check(std::string_view user, std::string_view password) = 0;
  // False when user is certainly none of the back end's users; cheap, never the password
  // check. It decides which names get a login-rate window of their own.
  virtual bool Known(std::string_view user) = 0;
  // "the users file PATH", "the PAM service NAME": for the start-up log.
  virtual std::string Describe() const = 0;
  // Reads what the back end keeps again now (the operator's reload); an error when it cannot
  // be used. Nothing to do for a back end that keeps nothing.
  virtual Error Reload() { return Error(); }
};

// The users file at path, read again whenever it changes.
std::unique_ptr<LoginBackend> UsersFileLogin(std::string path);
// pam_authenticate and then pam_acct_mgmt of service, with a conversation that answers the
// password prompt with the password and fails every other prompt.
std::unique_ptr<LoginBackend> PamLogin(std::string service);
// RADIUS: the server asks the RADIUS servers itself for each login, through a check of its own
// that keeps the answer's attributes (login_pool.h), so this back end only names them
// ("198.18.6.2:1812, ..."); its own Check accepts nobody.
std::unique_ptr<LoginBackend> RadiusLogin(std::string servers);

}  // namespace vexlo::server
