// The users file: user names with salted PBKDF2-HMAC-SHA256 password hashes.
//
// One user per line, "name:pbkdf2-sha256:iterations:salt:hash" with salt and hash in lower-case
// hex; blank lines and lines starting with '#' are ignored. Passwords are never stored, logged
// or kept longer than a check needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::server {

inline constexpr std::uint32_t kDefaultIterations = 600000;
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kHashLength = 32;

struct PasswordHash {
  std::uint32_t iterations = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// A user name fit for the file: 1 to 64 printable ASCII characters, no ':' and no blank.
bool ValidUserName(std::string_view name);

// Hashes password with a fresh random salt.
Result<PasswordHash> HashPassword(std::string_view password, std::uint32_t iterations);
// Recomputes the hash with the stored salt and compares in constant time.
bool VerifyPassword(const PasswordHash& stored, std::string_view password);

// "name:pbkdf2-sha256:iterations:salt:hash" (no line end).
std::string FormatUserLine(std::string_view name, const PasswordHash& hash);

class UserDatabase {
 public:
  // Errors name the line, never its content.
  static Result<UserDatabase> Parse(std::string_view text);
  static Result<UserDatabase> Load(const std::string& path);

  // True when name is known and password matches. An unknown name costs as much time as a
  // known one, so that answers do not tell which names exist.
  bool Check(std::string_view name, std::string_view password) const;
  bool Has(std::string_view name) const { return users_.count(std::string(name)) != 0; }
  std::size_t Size() const { return users_.size(); }

 private:
  std::map<std::string, PasswordHash, std::less<>> users_;
};

// Adds name to the users file at path, or replaces its entry; other lines stay as they are.
// The file is written to a temporary file beside it (mode 0600) and renamed over it.
Error AddUser(const std::string& path, std::string_view name, std::string_view password,
              std::uint32_t iterations = kDefaultIterations);

}  // namespace vexlo::server
