// The preference file: load, change one key, save through a temporary file.
#include "client/tray/preferences.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/text/base64.h"
#include "client/tray/ini.h"
#include "common/log/log.h"

namespace vexlo::tray {

const Error ErrNoSuchPreference = Error::New("no such preference");
const Error ErrUnsupportedPreferenceType = Error::New("unsupported preference value type");

namespace {

// Going through std::u8string makes std::filesystem take the bytes as UTF-8; a plain std::string
// would be read in the platform's narrow encoding, which on Windows is usually a code page.
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Call it right after the failing operation, since any later library call may change errno.
std::string ErrnoText() { return std::generic_category().message(errno); }

// Why a document could not be had from the file.
enum class LoadFailure { kNone, kUnreadable, kUnparseable };

// The document is empty whenever failure is set, and error means something only then. A missing
// file leaves failure at kNone, so a first save can go ahead and create the file.
struct Loaded {
  ini::Document document;
  LoadFailure failure = LoadFailure::kNone;
  Error error;
};

// The document in the file; an empty one when the file is missing, and also (with the error
// logged and the failure noted) when it cannot be read or parsed.
Loaded Load(const std::string& path, const FileReader& read) {
  Loaded loaded;
  auto content = read(path);
  if (!content) {
    log::Error("open configuration file: ", content.error());
    loaded.failure = LoadFailure::kUnreadable;
    loaded.error = content.error();
    return loaded;
  }
  // The outer Result was good but the optional inside it is empty: the file does not exist. This
  // is logged but not marked as a failure.
  if (!*content) {
    log::Error("open configuration file: open " + path + ": " +
               std::make_error_code(std::errc::no_such_file_or_directory).message());
    return loaded;
  }
  auto document = ini::Parse(**content);
  if (!document) {
    log::Error("open configuration file: ", document.error());
    loaded.failure = LoadFailure::kUnparseable;
    loaded.error = document.error();
    return loaded;
  }
  loaded.document = std::move(*document);
  return loaded;
}

// "20261215T125301Z": the time in UTC, for the name of a file moved aside.
std::string UtcStamp() {
  auto now = std::chrono::system_clock::now();
  // Flooring to days gives midnight UTC, and the remainder is the time of day: 46381 seconds past
  // midnight becomes 12:53:01.
  auto days = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(now - days)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Moves a file that cannot be parsed to "<path>.bad-<time>" (never over an earlier one), so
// that what it held stays where the user can find it. Returns the new path.
Result<std::string> MoveAside(const std::string& path) {
  std::string base = path + ".bad-" + UtcStamp();
  std::string target = base;
  std::error_code error;
  // Two files moved aside within the same second would share a name, so a taken name gets "-1",
  // then "-2" and so on. If exists itself fails it answers false, which ends the loop and leaves
  // the rename to report the trouble.
  for (int n = 1; std::filesystem::exists(FsPath(target), error) && n < 100; ++n) {
    target = base + "-" + std::to_string(n);
  }
  std::filesystem::rename(FsPath(path), FsPath(target), error);
  if (error) return Error::New("move " + path + " aside to " + target + ": " + error.message());
  return target;
}

Result<void> Save(const std::string& path, const ini::Document& document) {
  if (path == kNullDevice) return Error::New("cannot save preferences: no preference file for this user");
  // The tick count sets the temporary name apart from earlier ones. Since it is appended to the
  // full path, the temporary file lies in the same directory as its target, so the final rename
  // never has to cross volumes.
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string temporary = path + std::to_string(stamp) + ".tmp";
  std::string bytes = ini::Serialize(document);
  {
    // Cleared so that a failed open does not report a value left over from some earlier call.
    errno = 0;
    std::ofstream out(FsPath(temporary), std::ios::binary | std::ios::trunc);
    if (!out) return Error::New("open " + temporary + ": " + ErrnoText());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show up only here. The stream is
    // therefore tested after the close, and it must be closed before the file is renamed.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(FsPath(temporary), ignored);
      return Error::New("write " + temporary + ": " + ErrnoText());
    }
  }
  // Up to this step the old preference file has not been touched, so any earlier failure leaves it
  // as it was.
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

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  std::error_code missing;
  // Only a definite "not found" counts as missing. Any other status failure, such as denied
  // access, falls through to the open below and comes back as an error, which keeps SetPreference
  // from taking the file for an empty one.
  if (std::filesystem::status(FsPath(path), missing).type() == std::filesystem::file_type::not_found) {
    return std::optional<std::string>();
  }
  errno = 0;
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + ErrnoText());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::New("read " + path + ": " + ErrnoText());
  return std::optional<std::string>(std::move(content));
}

Preferences::Preferences(std::function<std::string()> path, FileReader read)
    : path_(std::move(path)), read_(std::move(read)) {}

Result<void> Preferences::SetPreference(std::string_view key, const PreferenceValue& value) {
  std::string path = path_();
  Loaded loaded = Load(path, read_);
  // The null device is let through with an empty document, because Save refuses that path with a
  // clearer error of its own.
  if (loaded.failure == LoadFailure::kUnreadable && path != kNullDevice) {
    // The file is there but its content is unknown: replacing it could destroy the profile.
    return Wrap("preference file left unchanged: ", loaded.error);
  }
  if (loaded.failure == LoadFailure::kUnparseable) {
    auto moved = MoveAside(path);
    if (!moved) {
      log::Error("cannot keep the unreadable preference file: ", moved.error());
      return Wrap("preference file left unchanged: ", moved.error());
    }
    log::Error("the preference file could not be parsed (", loaded.error.Message(), "); its content is kept in ",
               *moved);
  }
  // After a missing or moved-aside file this document is empty, so the saved file will hold just
  // the one key being set.
  ini::Document document = std::move(loaded.document);
  std::string stored;
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    stored = text::EncodeBase64(*bytes);
  } else if (const auto* string = std::get_if<std::string>(&value)) {
    stored = *string;
  } else {
    log::Fatal(ErrUnsupportedPreferenceType.Message());
    return ErrUnsupportedPreferenceType;
  }
  document.Set(key, std::move(stored));
  return Save(path, document);
}

// A file that cannot be read or parsed is logged by Load and then looks like an empty one, so the
// caller gets ErrNoSuchPreference rather than the read error.
Result<Bytes> Preferences::GetPreferenceBytes(std::string_view key) {
  // Kept in a local because the pointer from Get refers to a string inside the document.
  ini::Document document = Load(path_(), read_).document;
  const std::string* value = document.Get(key);
  if (!value || value->empty()) return ErrNoSuchPreference;
  return text::DecodeBase64(*value);
}

Result<std::string> Preferences::GetPreferenceString(std::string_view key) {
  ini::Document document = Load(path_(), read_).document;
  const std::string* value = document.Get(key);
  return value ? *value : std::string();
}

// An absent key is parsed as empty text and so fails with "invalid syntax"; callers that want a
// default must supply it themselves.
Result<std::int64_t> Preferences::GetPreferenceInt(std::string_view key) {
  ini::Document document = Load(path_(), read_).document;
  const std::string* value = document.Get(key);
  std::string text = value ? *value : std::string();
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so "+42" is cut to "42" first. Without
  // the second check "+-5" would pass as -5. The uncut text is kept for the error message.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);  // an explicit plus sign, as strtoll accepts it
    if (!digits.empty() && digits.front() == '-') return ParseIntError(text, std::errc::invalid_argument);
  }
  std::int64_t number = 0;
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (code != std::errc()) return ParseIntError(text, code);
  // Parsing stops at the first character that is not a digit, so "12ab" yields 12 with no error
  // code; the whole text must have been used up.
  if (end != digits.data() + digits.size()) return ParseIntError(text, std::errc::invalid_argument);
  return number;
}

bool BlockUntunneled(Preferences& preferences) {
  auto value = preferences.GetPreferenceString("BlockUntunneled");
  // The comparison is exact: "00" or "false" keeps the block on, and so does a file that cannot be
  // loaded, since it reads as empty text.
  return !value || *value != "0";
}

}  // namespace vexlo::tray
