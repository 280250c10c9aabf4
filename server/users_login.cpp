// The users file as a login back end.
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

 private:
  const std::string path_;
  UsersFile users_;
};

}  // namespace

std::unique_ptr<LoginBackend> UsersFileLogin(std::string path) {
  return std::make_unique<UsersFileBackend>(std::move(path));
}

}  // namespace vexlo::server
