// The preference file: load, change one key, save through a temporary file.
#include "client/tray/preferences.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "client/tray/base64.h"
#include "client/tray/ini.h"
#include "common/log/log.h"

namespace vexlo::tray {

const Error ErrNoSuchPreference = Error::New("no such preference");
const Error ErrUnsupportedPreferenceType = Error::New("unsupported preference value type");

namespace {

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ErrnoText() { return std::generic_category().message(errno); }

Result<std::string> ReadWholeFile(const std::string& path) {
  errno = 0;
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + ErrnoText());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::New("read " + path + ": " + ErrnoText());
  return content;
}

// The document in the file, or an empty one (with the error logged) when it cannot be had.
ini::Document Load(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) {
    log::Error("open configuration file: ", content.error());
    return {};
  }
  auto document = ini::Parse(*content);
  if (!document) {
    log::Error("open configuration file: ", document.error());
    return {};
  }
  return std::move(*document);
}

Result<void> Save(const std::string& path, const ini::Document& document) {
  if (path == kNullDevice) return Error::New("cannot save preferences: no preference file for this user");
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string temporary = path + std::to_string(stamp) + ".tmp";
  std::string bytes = ini::Serialize(document);
  {
    errno = 0;
    std::ofstream out(FsPath(temporary), std::ios::binary | std::ios::trunc);
    if (!out) return Error::New("open " + temporary + ": " + ErrnoText());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(FsPath(temporary), ignored);
      return Error::New("write " + temporary + ": " + ErrnoText());
    }
  }
  if (auto replaced = RenameReplacing(temporary, path); !replaced) {
    std::error_code ignored;
    std::filesystem::remove(FsPath(temporary), ignored);
    return replaced.error();
  }
  return {};
}

Error ParseIntError(const std::string& text, std::errc code) {
  const char* what = code == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return Error::New("parsing \"" + text + "\": " + what);
}

}  // namespace

Preferences::Preferences(std::function<std::string()> path) : path_(std::move(path)) {}

Result<void> Preferences::SetPreference(std::string_view key, const PreferenceValue& value) {
  std::string path = path_();
  ini::Document document = Load(path);
  std::string text;
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    text = EncodeBase64(*bytes);
  } else if (const auto* string = std::get_if<std::string>(&value)) {
    text = *string;
  } else {
    log::Fatal(ErrUnsupportedPreferenceType.Message());
    return ErrUnsupportedPreferenceType;
  }
  document.Set(key, std::move(text));
  return Save(path, document);
}

Result<Bytes> Preferences::GetPreferenceBytes(std::string_view key) {
  ini::Document document = Load(path_());
  const std::string* value = document.Get(key);
  if (!value || value->empty()) return ErrNoSuchPreference;
  return DecodeBase64(*value);
}

Result<std::string> Preferences::GetPreferenceString(std::string_view key) {
  ini::Document document = Load(path_());
  const std::string* value = document.Get(key);
  return value ? *value : std::string();
}

Result<std::int64_t> Preferences::GetPreferenceInt(std::string_view key) {
  ini::Document document = Load(path_());
  const std::string* value = document.Get(key);
  std::string text = value ? *value : std::string();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);  // an explicit plus sign, as strtoll accepts it
    if (!digits.empty() && digits.front() == '-') return ParseIntError(text, std::errc::invalid_argument);
  }
  std::int64_t number = 0;
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (code != std::errc()) return ParseIntError(text, code);
  if (end != digits.data() + digits.size()) return ParseIntError(text, std::errc::invalid_argument);
  return number;
}

}  // namespace vexlo::tray
