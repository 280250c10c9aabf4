// The layered settings registry and the Settings record.
#include "client/core/settings.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <charconv>

#include "common/log/log.h"

namespace vexlo::core {

// Stores typed settings in two layers of maps and converts them when they are read. A getter asks
// Find for the stored variant, then turns it into the requested type, or into an empty value when
// the two don't fit. The process-wide record forwards its getters to the installed store on each
// call, while Reload copies a few values into its plain fields. Start-up therefore has to install
// a store first and reload second, and values put into the store later reach those fields only
// through another Reload.
std::shared_ptr<ConfigStore> Store;
config Settings;

namespace {

// Taking unsigned char matters: std::tolower is undefined for negative values, which a plain char
// above 127 may be.
std::string Lower(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Merges several lambdas into one visitor for std::visit; an exact parameter type wins over a
// const auto& fallback.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Doubles lose their fraction (2.9 gives 2) and durations give their nanosecond count. Text is
// read from its first character up to the first non-digit: "12abc" gives 12, while "abc", " 5" and
// a number too large for 64 bits leave the 0.
std::int64_t ToInt(const SettingValue& v) {
  return std::visit(Overloaded{
                        [](bool b) -> std::int64_t { return b ? 1 : 0; },
                        [](std::int64_t i) { return i; },
                        [](double d) { return static_cast<std::int64_t>(d); },
                        [](const std::string& s) -> std::int64_t {
                          std::int64_t out = 0;
                          std::from_chars(s.data(), s.data() + s.size(), out);
                          return out;
                        },
                        [](Duration d) -> std::int64_t { return d.count(); },
                        [](const auto&) -> std::int64_t { return 0; },
                    },
                    v);
}

// The getters below evaluate this before a comma and discard the result, so the assertion fires
// ahead of the dereference. With NDEBUG it is compiled out, leaving the install order to the
// caller.
const config& Checked() {
  assert(Store && "settings store used before it was installed");
  return Settings;
}

}  // namespace

void Registry::Put(Layer layer, std::string_view key, SettingValue value) {
  layers_[static_cast<int>(layer)].insert_or_assign(Lower(key), std::move(value));
}

// Goes from layer 1 (override) down to 0 (default), and the first hit ends the search whatever its
// type. An override holding a list thus makes GetInt64 return 0 even if the default is a number.
// The pointer refers into the map, so a later Put on the same key changes what it shows.
const SettingValue* Registry::Find(std::string_view key) const {
  std::string k = Lower(key);
  for (int layer = 1; layer >= 0; --layer) {
    auto it = layers_[layer].find(k);
    if (it != layers_[layer].end()) return &it->second;
  }
  return nullptr;
}

// A default counts as set too, so it beats the fallback passed to config::GetInt.
bool Registry::IsSet(std::string_view key) const { return Find(key) != nullptr; }

bool Registry::GetBool(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (!v) return false;
  if (auto* b = std::get_if<bool>(v)) return *b;
  // Text has to be handled before ToInt: "TRUE" and "1" are true, but "2" is false although the
  // integer 2 is true.
  if (auto* s = std::get_if<std::string>(v)) return Lower(*s) == "true" || *s == "1";
  return ToInt(*v) != 0;
}

Duration Registry::GetDuration(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (!v) return Duration::zero();
  if (auto* d = std::get_if<Duration>(v)) return *d;
  // A bare number counts as nanoseconds, and so does text: "5s" becomes 5 ns.
  return Duration(ToInt(*v));
}

double Registry::GetFloat64(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (!v) return 0;
  if (auto* d = std::get_if<double>(v)) return *d;
  // Handled apart from ToInt, which would cut "2.5" to 2. std::stod throws on text without a
  // number or out of range; both read as 0.
  if (auto* s = std::get_if<std::string>(v)) {
    try {
      return std::stod(*s);
    } catch (...) {
      return 0;
    }
  }
  return static_cast<double>(ToInt(*v));
}

std::int64_t Registry::GetInt(std::string_view key) const { return GetInt64(key); }

std::int64_t Registry::GetInt64(std::string_view key) const {
  const SettingValue* v = Find(key);
  return v ? ToInt(*v) : 0;
}

std::string Registry::GetString(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (!v) return {};
  return std::visit(Overloaded{
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](double d) { return std::to_string(d); },
                        [](const std::string& s) { return s; },
                        [](const auto&) { return std::string(); },
                    },
                    *v);
}

std::map<std::string, SettingValue> Registry::GetStringMap(std::string_view key) const {
  std::map<std::string, SettingValue> out;
  const SettingValue* v = Find(key);
  if (auto* m = v ? std::get_if<StringMap>(v) : nullptr) {
    for (const auto& [k, s] : *m) out.emplace(k, s);
  } else if (auto* ms = v ? std::get_if<StringSliceMap>(v) : nullptr) {
    for (const auto& [k, s] : *ms) out.emplace(k, s);
  }
  return out;
}

StringMap Registry::GetStringMapString(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (auto* m = v ? std::get_if<StringMap>(v) : nullptr) return *m;
  return {};
}

StringSliceMap Registry::GetStringMapStringSlice(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (auto* m = v ? std::get_if<StringSliceMap>(v) : nullptr) return *m;
  return {};
}

std::vector<std::string> Registry::GetStringSlice(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (!v) return {};
  if (auto* list = std::get_if<std::vector<std::string>>(v)) return *list;
  if (auto* s = std::get_if<std::string>(v)) {  // a text reads as its blank-separated words
    std::vector<std::string> out;
    std::size_t i = 0;
    // For "a  b", i goes 0, 2, 3, 5: the second blank gives j == i and adds nothing, so no empty
    // words appear. Tabs don't separate.
    while (i < s->size()) {
      std::size_t j = s->find(' ', i);
      if (j == std::string::npos) j = s->size();
      if (j > i) out.push_back(s->substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  return {};
}

// Nothing converts to a time; any other type gives the clock's epoch, just as an unset key does.
TimePoint Registry::GetTime(std::string_view key) const {
  const SettingValue* v = Find(key);
  if (auto* t = v ? std::get_if<TimePoint>(v) : nullptr) return *t;
  return TimePoint{};
}

void InstallStore(std::shared_ptr<ConfigStore> store) { Store = std::move(store); }

bool config::GetBool(std::string_view key) const { return Checked(), Store->GetBool(key); }
Duration config::GetDuration(std::string_view key) const { return Checked(), Store->GetDuration(key); }
double config::GetFloat64(std::string_view key) const { return Checked(), Store->GetFloat64(key); }
std::int64_t config::GetInt64(std::string_view key) const { return Checked(), Store->GetInt64(key); }
std::string config::GetString(std::string_view key) const { return Checked(), Store->GetString(key); }
std::map<std::string, SettingValue> config::GetStringMap(std::string_view key) const {
  return Checked(), Store->GetStringMap(key);
}
StringMap config::GetStringMapString(std::string_view key) const { return Checked(), Store->GetStringMapString(key); }
StringSliceMap config::GetStringMapStringSlice(std::string_view key) const {
  return Checked(), Store->GetStringMapStringSlice(key);
}
std::vector<std::string> config::GetStringSlice(std::string_view key) const {
  return Checked(), Store->GetStringSlice(key);
}
TimePoint config::GetTime(std::string_view key) const { return Checked(), Store->GetTime(key); }
bool config::IsSetInStore(std::string_view key) const { return Checked(), Store->IsSet(key); }
// Needs no check of its own, because GetInt calls IsSetInStore first.
std::int64_t config::StoreGetInt(std::string_view key) const { return Store->GetInt(key); }

// With only the log level set, SocketPath becomes empty, MaxRetries 0 and ConnectTimeout 5.
// Managed is left as it was.
void config::Reload() {
  log::SetLogLevel(GetString(kLogLevelKey));
  SocketPath = GetString("management.socket");
  MaxRetries = GetInt(kMaxRetries.key, kMaxRetries.unset);
  ConnectTimeout = GetInt(kConnectTimeout.key, kConnectTimeout.unset);
}

}  // namespace vexlo::core
