// Users file: PBKDF2 hashing, parsing, checking and the atomic rewrite of adduser.
#include "server/users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log/log.h"

namespace vexlo::server {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";

// Two lowercase digits for each byte, high half first: 0x5a becomes "5a". FromHex reads this back.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

// Accepts both letter cases but refuses empty text and an odd number of digits. After a failure
// out may hold the bytes decoded so far, so callers must drop it.
bool FromHex(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    // Both characters have to be consumed: for "4g" from_chars succeeds with 4 but stops after one
    // character, and the comparison with end refuses it.
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

// The parts are views into line's text, which must outlive them. Empty parts are kept: "a::b"
// gives three, empty text gives one, and text ending in the separator gives an empty last part.
std::vector<std::string_view> Split(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = line.find(separator);
    parts.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return parts;
    line.remove_prefix(at + 1);
  }
}

// Returns whether OpenSSL could derive the key. The count is narrowed to int here, which is why
// ParseLine and HashPassword refuse values above 0x7fffffff.
bool Derive(std::string_view password, const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
            std::vector<std::uint8_t>& out) {
  // Sized before the call, because OpenSSL writes out.size() bytes straight into the buffer.
  out.assign(kHashLength, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1;
}

// One line of the file; an empty name for blank and comment lines.
Result<std::pair<std::string, PasswordHash>> ParseLine(std::string_view line) {
  // Split cuts at '\n' only, so a file with CRLF line ends leaves a '\r' that would otherwise
  // spoil the last hash digit.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::pair<std::string, PasswordHash>{};
  auto parts = Split(line, ':');
  // Exactly five fields: a ':' inside a name would shift the others, and ValidUserName forbids it
  // for that reason.
  if (parts.size() != 5) return Error::New("expected name:" + std::string(kScheme) + ":iterations:salt:hash");
  if (!ValidUserName(parts[0])) return Error::New("invalid user name");
  if (parts[1] != kScheme) return Error::New("unsupported hash scheme");
  PasswordHash hash;
  auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), hash.iterations);
  if (ec != std::errc() || end != parts[2].data() + parts[2].size() || hash.iterations == 0 ||
      hash.iterations > 0x7fffffff) {
    return Error::New("invalid iteration count");
  }
  if (!FromHex(parts[3], hash.salt)) return Error::New("invalid salt");
  // The salt may have any length above zero, but the hash must have the length that Derive
  // produces, or it could never match.
  if (!FromHex(parts[4], hash.hash) || hash.hash.size() != kHashLength) return Error::New("invalid hash");
  return std::pair<std::string, PasswordHash>{std::string(parts[0]), std::move(hash)};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
    // under the first test, as large ones under the second. Names are thus plain ASCII without
    // blanks.
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

Result<PasswordHash> HashPassword(std::string_view password, std::uint32_t iterations) {
  if (iterations == 0 || iterations > 0x7fffffff) return Error::New("invalid iteration count");
  PasswordHash out;
  out.iterations = iterations;
  out.salt.assign(kSaltLength, 0);
  // A fresh salt for each call gives two users with the same password different hashes. Without
  // random bytes the call fails and no hash is made.
  if (RAND_bytes(out.salt.data(), static_cast<int>(out.salt.size())) != 1) {
    return Error::New("cannot generate a random salt");
  }
  if (!Derive(password, out.salt, iterations, out.hash)) return Error::New("cannot hash password");
  return out;
}

bool VerifyPassword(const PasswordHash& stored, std::string_view password) {
  std::vector<std::uint8_t> computed;
  if (!Derive(password, stored.salt, stored.iterations, computed)) return false;
  // The sizes are compared first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ, unlike that of memcmp.
  bool same = stored.hash.size() == computed.size() &&
              CRYPTO_memcmp(stored.hash.data(), computed.data(), computed.size()) == 0;
  // Wiped with OpenSSL's own call, as an ordinary memset just before the vector is freed may be
  // optimised away.
  OPENSSL_cleanse(computed.data(), computed.size());
  return same;
}

std::string FormatUserLine(std::string_view name, const PasswordHash& hash) {
  return std::string(name) + ":" + std::string(kScheme) + ":" + std::to_string(hash.iterations) + ":" +
         Hex(hash.salt) + ":" + Hex(hash.hash);
}

// One bad line fails the whole file, so there is no database with some users left out. When a name
// occurs twice, the later line wins.
Result<UserDatabase> UserDatabase::Parse(std::string_view text) {
  UserDatabase db;
  std::size_t number = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++number;
    auto parsed = ParseLine(line);
    if (!parsed) return Wrap("users file line " + std::to_string(number) + ": ", parsed.error());
    if (parsed->first.empty()) continue;
    db.users_[parsed->first] = std::move(parsed->second);
  }
  if (!db.users_.empty()) {
    db.dummy_iterations_ = 0;
    // The highest count in the file sets the work for unknown names: with users at 100000 and
    // 600000 iterations, Check spends 600000 on a name it does not find.
    for (const auto& [name, hash] : db.users_) db.dummy_iterations_ = std::max(db.dummy_iterations_, hash.iterations);
  }
  return db;
}

Result<UserDatabase> UserDatabase::Load(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return text.error();
  return Parse(*text);
}

bool UserDatabase::Check(std::string_view name, std::string_view password) const {
  auto it = users_.find(name);
  if (it == users_.end()) {
    // Spend as much work on an unknown name as on the costliest known one.
    PasswordHash dummy;
    dummy.iterations = dummy_iterations_;
    dummy.salt.assign(kSaltLength, 0x5a);
    dummy.hash.assign(kHashLength, 0);
    (void)VerifyPassword(dummy, password);
    // False whatever the comparison gave; the derivation is run only for the time it takes.
    return false;
  }
  return VerifyPassword(it->second, password);
}

bool UsersFile::Check(std::string_view name, std::string_view password) {
  // Holds a share of the database for the whole check, so a reload in another thread can replace
  // users_ without freeing this one, and the slow hashing runs outside the lock.
  auto users = Current();
  if (!users) {
    // Spend the work of a check anyway, so that answers take as long as usual.
    (void)UserDatabase().Check(name, password);
    return false;
  }
  return users->Check(name, password);
}

bool UsersFile::Has(std::string_view name) {
  auto users = Current();
  return users && users->Has(name);
}

Error UsersFile::Reload() {
  {
    // The inner block releases the mutex before Current locks it again. Clearing the stamp makes
    // Current read the file even when nothing about it seems to have changed.
    std::lock_guard lock(mutex_);
    stamp_.clear();
  }
  if (Current()) return Error();
  std::lock_guard lock(mutex_);
  return Error::New(last_error_);
}

// Returns the cached database while the file's stamp is the same, and otherwise loads it anew
// under the lock. On failure the old database is dropped, so nobody passes a check until the file
// can be read again.
std::shared_ptr<const UserDatabase> UsersFile::Current() {
  std::lock_guard lock(mutex_);
  struct stat st {};
  std::string error;
  if (stat(path_.c_str(), &st) != 0) {
    error = "stat " + path_ + ": " + std::strerror(errno);
  } else {
    // Taken before the load: if the file changes in between, the next call sees another stamp and
    // reads again. The inode catches AddUser's rename even when size and times agree.
    std::string stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                        std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec);
    if (users_ && stamp == stamp_) return users_;
    auto db = UserDatabase::Load(path_);
    if (db) {
      users_ = std::make_shared<const UserDatabase>(std::move(*db));
      stamp_ = std::move(stamp);
      if (!last_error_.empty()) log::Info("users file " + path_ + " can be read again");
      last_error_.clear();
      return users_;
    }
    error = db.error().Message();
  }
  users_.reset();
  // Without a stamp the next call tries again. The log gets a line only when the error text
  // changes, not at each login during an outage.
  stamp_.clear();
  if (error != last_error_) log::Error("error reading users file: ", error);
  last_error_ = error;
  return nullptr;
}

// Adds a user or replaces the password of an existing one by writing a whole new file beside the
// old one and renaming it into place. Readers therefore see either the old or the new file.
Error AddUser(const std::string& path, std::string_view name, std::string_view password, std::uint32_t iterations) {
  if (!ValidUserName(name)) return Error::New("invalid user name: use 1 to 64 printable characters without ':' or blanks");
  if (password.empty()) return Error::New("empty password");
  std::string existing;
  struct stat old {};
  const bool exists = stat(path.c_str(), &old) == 0;
  if (exists) {
    auto text = ReadWholeFile(path);
    if (!text) return text.error();
    // A file with a bad line is refused before anything is written, so the rewrite starts from
    // lines that all parse.
    if (auto db = UserDatabase::Parse(*text); !db) return db.error();
    existing = std::move(*text);
  }
  auto hash = HashPassword(password, iterations);
  if (!hash) return hash.error();

  std::string out;
  bool replaced = false;
  for (std::string_view line : Split(existing, '\n')) {
    if (line.empty()) continue;
    auto parsed = ParseLine(line);
    if (parsed && parsed->first == name) {
      // The new line takes the place of the first one with this name, and further lines with it
      // are dropped. Since Parse lets the last one win, a leftover would bring the old password
      // back.
      if (!replaced) out += FormatUserLine(name, *hash) + "\n";
      replaced = true;
      continue;
    }
    out += std::string(line) + "\n";
  }
  if (!replaced) out += FormatUserLine(name, *hash) + "\n";

  // A unique name in the target's folder, so that the rename stays on one file system and
  // nothing that already exists is opened.
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error::New("create a temporary file beside " + path + ": " + std::strerror(errno));
  // The error code is passed by value, so the close and unlink in here cannot overwrite the errno
  // being reported.
  auto fail = [&](const std::string& what, int code) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return Error::New(what + " " + temp + ": " + std::strerror(code));
  };
  // The replacement keeps the group of the file it replaces and, when that group could read
  // it, that right: a server that gave up root reads the file through its group.
  if (exists && old.st_gid != getegid() && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    return fail("chown", errno);
  }
  // Follows the change of group, so the read right is not given to another group first. An old
  // mode of 0644 becomes 0640, and 0600 stays as it is.
  if (fchmod(fd, exists ? 0600 | (old.st_mode & S_IRGRP) : 0600) != 0) return fail("chmod", errno);
  const char* data = out.data();
  std::size_t left = out.size();
  // write may take only part of the data, so the loop moves on by what was accepted and repeats a
  // call interrupted by a signal.
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The content has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail("sync", errno);
  int closed = close(fd);
  // Marks the descriptor as gone, so that fail does not close it a second time after a failed
  // close or rename.
  fd = -1;
  if (closed != 0) return fail("write", errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself reaches the disk with the folder.
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  // A path without a slash gives an empty folder, because npos + 1 wraps to 0; the file then lies
  // in the working directory. Failing to sync the folder is not an error, as the new file is
  // already in place.
  if (folder.empty()) folder = ".";
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return Error();
}

}  // namespace vexlo::server
