// The users file: user names with salted PBKDF2-HMAC-SHA256 password hashes.
//
// One user per line, "name:pbkdf2-sha256:iterations:salt:hash" with salt and hash in lower-case
// hex; blank lines and lines starting with '#' are ignored. Passwords are never stored, logged
// or kept longer than a check needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

  // True when name is known and password matches. An unknown name is checked against a
  // dummy hash of DummyIterations(), so that it costs at least as much as the costliest
  // known one and answers do not tell which names exist.
  bool Check(std::string_view name, std::string_view password) const;
  // The largest iteration count in the file (kDefaultIterations when it holds nobody).
  std::uint32_t DummyIterations() const { return dummy_iterations_; }
  bool Has(std::string_view name) const { return users_.find(name) != users_.end(); }
  std::size_t Size() const { return users_.size(); }

 private:
  std::map<std::string, PasswordHash, std::less<>> users_;
  std::uint32_t dummy_iterations_ = kDefaultIterations;
};

// The users file as the server reads it: parsed once and again whenever the file changes
// (another file renamed over it, or its size or modification time), so that adduser takes
// effect without a restart. Thread-safe.
class UsersFile {
 public:
  explicit UsersFile(std::string path) : path_(std::move(path)) {}
  // As UserDatabase::Check on the file's current content. While the file cannot be read or
  // parsed nobody is accepted; each new failure is logged once.
  bool Check(std::string_view name, std::string_view password);
  // Whether the file's current content holds name (false while it cannot be read).
  bool Has(std::string_view name);
  // Reads the file again now, changed or not. The error when it cannot be used.
  Error Reload();

 private:
  std::shared_ptr<const UserDatabase> Current();

  const std::string path_;
  std::mutex mutex_;  // guards the fields below
  std::string stamp_;  // identity, size and times of the file last parsed
  std::shared_ptr<const UserDatabase> users_;
  std::string last_error_;
};

// Adds name to the users file at path, or replaces its entry; other lines stay as they are.
// The new content is written to a fresh temporary file in the same folder (a unique name,
// created exclusively with mode 0600), flushed to disk and renamed over the file; any other
// file, such as a stale "path.tmp", is left alone.
Error AddUser(const std::string& path, std::string_view name, std::string_view password,
              std::uint32_t iterations = kDefaultIterations);

}  // namespace vexlo::server
