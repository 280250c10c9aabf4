// The preference file: a small per-user key/value store in INI form ("korrin.ini").
//
// Nothing is kept in memory: every read loads the file anew and every write loads it,
// changes one key of the default section and rewrites the whole file through a temporary
// file that replaces the old one. Keys and sections the program does not use are kept.
// Not synchronised: all callers run on the application's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::tray {

using Bytes = std::vector<std::uint8_t>;

// A value handed to SetPreference. Text is stored unchanged and bytes as padded Base64; the
// other kinds exist in the interface but cannot be stored (see SetPreference).
using PreferenceValue = std::variant<std::string, Bytes, std::int64_t, bool, double>;

// "no such preference": the key is absent or its value is empty.
extern const Error ErrNoSuchPreference;
// "unsupported preference value type".
extern const Error ErrUnsupportedPreferenceType;

// The null device: reads find an empty file and writes are refused.
inline constexpr std::string_view kNullDevice = "NUL";

// The per-user file: <home>\AppData\Local\korrin.ini on Windows, or kNullDevice (after the
// error entry "error getting current user: ") when the account cannot be read. Linux, where
// only tests use it: $HOME/.config/vexlo/korrin.ini.
std::string DefaultPreferenceFile();

// Reads a whole file: its bytes, no value when the file does not exist, or the error that
// kept it from being read (denied, locked by another program, a device error).
using FileReader = std::function<Result<std::optional<std::string>>(const std::string& path)>;
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

class Preferences {
 public:
  // path is asked for the file's location at every operation; read reads the file.
  explicit Preferences(std::function<std::string()> path = DefaultPreferenceFile, FileReader read = ReadFileIfExists);

  // Sets the key in the default section (appended when new, replaced in place otherwise) and
  // saves the file. Returns the save's error: a write that could not be made is reported.
  // The file is never replaced by one that lost what it held: a file that cannot be parsed is
  // first moved aside to "<path>.bad-<UTC time>" (and logged), and one that exists but cannot
  // be read stops the save with the read's error, leaving the file as it is.
  // A value that is neither text nor bytes is a programming error: it writes a fatal log
  // entry (which ends the process) and, if that returns, answers ErrUnsupportedPreferenceType.
  Result<void> SetPreference(std::string_view key, const PreferenceValue& value);

  // The key's bytes. ErrNoSuchPreference for an absent key or an empty value; the decoding
  // error for text that is not padded Base64.
  Result<Bytes> GetPreferenceBytes(std::string_view key);
  // The key's text, or empty text when absent. Never fails.
  Result<std::string> GetPreferenceString(std::string_view key);
  // The key's value as a signed decimal integer; the parse error otherwise.
  Result<std::int64_t> GetPreferenceInt(std::string_view key);

 private:
  std::function<std::string()> path_;
  FileReader read_;
};

// The preference "BlockUntunneled": whether traffic is held back from leaving outside a tunnel
// that holds the default route. Only "0" turns the block off; absent, empty or any other value
// keeps it on.
bool BlockUntunneled(Preferences& preferences);

// Platform seam: moves the file at from onto to, replacing to if it exists, in one step
// where the platform allows it. Paths are UTF-8.
Result<void> RenameReplacing(const std::string& from, const std::string& to);

}  // namespace vexlo::tray
