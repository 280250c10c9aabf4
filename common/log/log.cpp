// The process-wide logger: level, output and the lock that keeps entries whole.
#include "common/log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "common/log/line_format.h"

namespace vexlo::log {
namespace {

// Closes the stream only when it owns it; the default writer uses stderr unowned, so replacing
// that writer leaves stderr open.
class StreamWriter final : public Writer {
 public:
  StreamWriter(std::FILE* stream, bool owned) : stream_(stream), owned_(owned) {}
  ~StreamWriter() override {
    if (owned_) std::fclose(stream_);
  }
  bool Write(std::string_view line) override {
    bool ok = std::fwrite(line.data(), 1, line.size(), stream_) == line.size();
    // The flush runs even after a short write, and either failure makes the result false. Flushing
    // each line keeps it from sitting in the stream's buffer if the process dies.
    return std::fflush(stream_) == 0 && ok;
  }

 private:
  std::FILE* stream_;
  bool owned_;
};

// The level is atomic and sits outside the mutex, so an entry below the threshold is dropped
// without taking the lock.
struct Logger {
  std::mutex mutex;                  // guards output and serialises writes
  std::shared_ptr<Writer> output = std::make_shared<StreamWriter>(stderr, false);
  std::atomic<Level> level{Level::kInfo};
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

std::string_view BaseName(std::string_view path) {
  // Both separators count, so "a\b/c.cpp" gives "c.cpp"; a path without one is returned whole.
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "unknown";
}

std::shared_ptr<Writer> NewStreamWriter(std::FILE* stream, bool owned) {
  return std::make_shared<StreamWriter>(stream, owned);
}

// The writer must not be null, since Write calls it unchecked. The old one is released under the
// lock, so no entry is being written to it at that moment.
void SetOutput(std::shared_ptr<Writer> writer) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  logger.output = std::move(writer);
}

void SetLogLevel(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  Level level = Level::kInfo;
  if (lower == "panic") level = Level::kPanic;
  else if (lower == "fatal") level = Level::kFatal;
  else if (lower == "error") level = Level::kError;
  else if (lower == "warn" || lower == "warning") level = Level::kWarning;
  else if (lower == "debug") level = Level::kDebug;
  TheLogger().level.store(level);
}

// Relaxed order is enough because no other data is published through the level.
Level GetLevel() { return TheLogger().level.load(std::memory_order_relaxed); }

std::string FileInfo(const SourceLocation& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  if (file.empty() || where.line() == 0) return "<\?\?\?>:1";
  return std::string(BaseName(file)) + ":" + std::to_string(where.line());
}

std::string FileName(const SourceLocation& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  if (file.empty()) return "<\?\?\?>";
  std::string_view base = BaseName(file);
  // Cuts at the last dot, so "a.b.cpp" becomes "a.b".
  auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

std::string DebugPrefix(const SourceLocation& where) {
  std::string prefix = "[";
  prefix.append(FileInfo(where));
  prefix.push_back(']');
  return prefix;
}

void Write(Level level, std::string_view message, const Fields& fields) {
  Logger& logger = TheLogger();
  // Smaller levels are more severe: at kWarning (3) an error (2) passes and an info entry (4) is
  // dropped.
  if (logger.level.load() < level) return;
  // The line is built before the lock is taken, which keeps the locked part short; entries from
  // different threads may therefore appear slightly out of time order.
  std::string line = FormatLine(LocalNow(), level, message, fields);
  std::lock_guard lock(logger.mutex);
  if (!logger.output->Write(line)) {
    // The line already ends in a line feed, so the format adds none.
    std::fprintf(stderr, "Failed to write to log, %s", line.c_str());
  }
}

void ExitAfterFatal() { std::exit(1); }

void InfoWithFields(const FieldValue& message, Fields fields, SourceLocation where) {
  if (GetLevel() < Level::kInfo) return;
  // Replaces a "prefix" the caller may have passed. The early level check above spares this work
  // for entries that would be dropped.
  fields.insert_or_assign("prefix", FileName(where));
  Write(Level::kInfo, message.text, fields);
}

}  // namespace vexlo::log
