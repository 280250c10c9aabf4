// The users file as a login back end, and RADIUS as the name of one.
#include "server/login_backend.h"
#include "server/users.h"

namespace vexlo::server {
namespace {

class UsersFileBackend final : public LoginBackend {
 public:
  explicit UsersFileBackend(std::string path) : path_(path), users_(std::move(path)) {}
  bool Check(std::string_view user, std::string_view password) override { return users_.Check(user, password); }
  bool Known(std::string_view user) override { return users_.Has(user); }
  std::string Describe() const override { return "the users file " + path_; }
  Error Reload() override { return users_.Reload(); }

 private:
  const std::string path_;
  UsersFile users_;
};

class RadiusBackend final : public LoginBackend {
 public:
  explicit RadiusBackend(std::string servers) : servers_(std::move(servers)) {}
  bool Check(std::string_view, std::string_view) override { return false; }
  // Only a request tells whether a RADIUS server knows a name.
  bool Known(std::string_view) override { return true; }
  std::string Describe() const override { return "the RADIUS servers " + servers_; }

 private:
  const std::string servers_;
};

}  // namespace

std::unique_ptr<LoginBackend> UsersFileLogin(std::string path) {
  return std::make_unique<UsersFileBackend>(std::move(path));
}

std::unique_ptr<LoginBackend> RadiusLogin(std::string servers) {
  return std::make_unique<RadiusBackend>(std::move(servers));
}

}  // namespace vexlo::server
