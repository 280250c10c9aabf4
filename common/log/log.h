// The process-wide leveled logger and the functions every component logs through.
//
// Line format: time="Dec  5 06:17:26" level=info msg=connected key=value \n
// Entries are formatted and written whole under the logger's lock, so any thread may log.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/text/value_text.h"

namespace vexlo::log {

// Where a log call was made. Our own, because clang 14 with libstdc++ has no
// SourceLocation; the builtins give the caller's position as default arguments.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() = default;
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_ = "";
  unsigned line_ = 0;
};

enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };

// The name the line format prints for a level ("panic" ... "debug").
std::string_view LevelName(Level level);

// One field value in its default text form. Texts and errors are quoted by the line format when
// they hold anything but letters, digits, "-" and "."; other kinds are written as they are.
struct FieldValue {
  template <typename T>
  FieldValue(const T& value)  // NOLINT: implicit on purpose, Fields{{"k", anything}}
      : text(text::V(value)),
        quotable(text::TextLike<T> || std::is_same_v<T, ::vexlo::Error>) {}
  std::string text;
  bool quotable;
};
using Fields = std::map<std::string, FieldValue, std::less<>>;

// Where entries go. Write receives one whole line; it returns false when writing failed.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Write(std::string_view line) = 0;
};

// A writer onto a C stream; closes it on destruction when owned.
std::shared_ptr<Writer> NewStreamWriter(std::FILE* stream, bool owned);

// All later entries go to writer. Thread-safe.
void SetOutput(std::shared_ptr<Writer> writer);
// Sets the level by name, ignoring case: panic, fatal, error, warn/warning, info, debug.
// Any other name, the empty one included, selects info.
void SetLogLevel(std::string_view name);
Level GetLevel();

// "base.cpp:42" of a source location, "<???>:1" when unknown.
std::string FileInfo(const SourceLocation& where);
// The base name without its extension, "<???>" when unknown.
std::string FileName(const SourceLocation& where);

// "[" + FileInfo(where) + "]", the prefix field of debug entries.
std::string DebugPrefix(const SourceLocation& where);

// Writes one entry with the given level, message and fields (used by the functions below).
void Write(Level level, std::string_view message, const Fields& fields);

// The logging functions. Each is a class template so that the caller's source location can
// follow the variadic arguments: log::Info("connect error: ", err);
template <typename... A>
struct Debug {
  explicit Debug(const A&... values, SourceLocation where = SourceLocation::current()) {
    if (GetLevel() < Level::kDebug) return;
    Write(Level::kDebug, text::JoinList(values...), {{"prefix", DebugPrefix(where)}});
  }
};
template <typename... A>
Debug(const A&...) -> Debug<A...>;

template <typename... A>
struct Info {
  explicit Info(const A&... values, SourceLocation where = SourceLocation::current()) {
    if (GetLevel() < Level::kInfo) return;
    Write(Level::kInfo, text::Join(values...), {{"prefix", FileName(where)}});
  }
};
template <typename... A>
Info(const A&...) -> Info<A...>;

template <typename... A>
struct Warn {
  explicit Warn(const A&... values, SourceLocation where = SourceLocation::current()) {
    if (GetLevel() < Level::kWarning) return;
    Write(Level::kWarning, text::Join(values...), {{"prefix", FileName(where)}});
  }
};
template <typename... A>
Warn(const A&...) -> Warn<A...>;

template <typename... A>
struct Error {
  explicit Error(const A&... values, SourceLocation where = SourceLocation::current()) {
    if (GetLevel() < Level::kError) return;
    Write(Level::kError, text::Join(values...), {{"prefix", FileName(where)}});
  }
};
template <typename... A>
Error(const A&...) -> Error<A...>;

// Writes a fatal entry with the caller's "file" and ends the process with status 1. When the
// level is panic it writes nothing and returns.
[[noreturn]] void ExitAfterFatal();
template <typename... A>
struct Fatal {
  explicit Fatal(const A&... values, SourceLocation where = SourceLocation::current()) {
    if (GetLevel() < Level::kFatal) return;
    Write(Level::kFatal, text::Join(values...), {{"prefix", FileName(where)}, {"file", FileInfo(where)}});
    ExitAfterFatal();
  }
};
template <typename... A>
Fatal(const A&...) -> Fatal<A...>;

// An info entry with named fields after the message.
void InfoWithFields(const FieldValue& message, Fields fields,
                    SourceLocation where = SourceLocation::current());

}  // namespace vexlo::log
