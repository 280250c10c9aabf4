// Settings: the process-wide settings registry (ConfigStore) and the Settings record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexlo::core {

using StringMap = std::map<std::string, std::string>;
using StringSliceMap = std::map<std::string, std::vector<std::string>>;
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;
// A value held by the registry.
using SettingValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>, StringMap,
                                  StringSliceMap, Duration, TimePoint>;

// Read access to a settings registry. An unset key reads as the empty value of the type.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual bool GetBool(std::string_view key) const = 0;
  virtual Duration GetDuration(std::string_view key) const = 0;
  virtual double GetFloat64(std::string_view key) const = 0;
  virtual std::int64_t GetInt(std::string_view key) const = 0;
  virtual std::int64_t GetInt64(std::string_view key) const = 0;
  virtual std::string GetString(std::string_view key) const = 0;
  virtual std::map<std::string, SettingValue> GetStringMap(std::string_view key) const = 0;
  virtual StringMap GetStringMapString(std::string_view key) const = 0;
  virtual StringSliceMap GetStringMapStringSlice(std::string_view key) const = 0;
  virtual std::vector<std::string> GetStringSlice(std::string_view key) const = 0;
  virtual TimePoint GetTime(std::string_view key) const = 0;
  virtual bool IsSet(std::string_view key) const = 0;
};

// In-memory layered registry with dotted keys ("vpn.max_retries"), matched without regard to
// case. A value set explicitly wins over a default. Values convert where that is natural
// (an integer read as text, a text "true" read as a flag); anything else reads as empty.
// Not synchronised: written at start-up, read afterwards.
class Registry final : public ConfigStore {
 public:
  enum class Layer { kDefault = 0, kOverride = 1 };
  explicit Registry(std::string name = "config") : name_(std::move(name)) {}

  void Set(std::string_view key, SettingValue value) { Put(Layer::kOverride, key, std::move(value)); }
  void SetDefault(std::string_view key, SettingValue value) { Put(Layer::kDefault, key, std::move(value)); }
  void Put(Layer layer, std::string_view key, SettingValue value);
  const std::string& Name() const { return name_; }

  bool GetBool(std::string_view key) const override;
  Duration GetDuration(std::string_view key) const override;
  double GetFloat64(std::string_view key) const override;
  std::int64_t GetInt(std::string_view key) const override;
  std::int64_t GetInt64(std::string_view key) const override;
  std::string GetString(std::string_view key) const override;
  std::map<std::string, SettingValue> GetStringMap(std::string_view key) const override;
  StringMap GetStringMapString(std::string_view key) const override;
  StringSliceMap GetStringMapStringSlice(std::string_view key) const override;
  std::vector<std::string> GetStringSlice(std::string_view key) const override;
  TimePoint GetTime(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;

 private:
  const SettingValue* Find(std::string_view key) const;

  std::string name_;
  std::map<std::string, SettingValue> layers_[2];  // by Layer, keys lower case
};

// An integer setting the core reads: its key, and the value it has while the store does not set it.
struct IntSetting {
  std::string_view key;
  std::int64_t unset;
};
// Failed attempts in a row before the client gives up; 0: no limit.
inline constexpr IntSetting kMaxRetries{"vpn.max_retries", 0};
// Time limit of one dial and TLS handshake, in seconds.
inline constexpr IntSetting kConnectTimeout{"vpn.connect_timeout", 5};
// The log level's name (log.h); unset: info.
inline constexpr std::string_view kLogLevelKey = "log.level";
// The TLS cipher suites to offer, by IANA name (common/cryptoutil/cipher_suites.h).
inline constexpr std::string_view kCipherSuitesKey = "vpn.tls.cipher_suites";

// The settings the core reads most, refreshed from the installed store by Reload. Whether a
// tunnel installs routes is not a setting: it is the profile's NoRoute (VPNConfiguration's),
// which `vexlo connect --no-route` sets on the profile it has read.
class config {
 public:
  std::string SocketPath;
  bool Managed = false;
  std::int64_t MaxRetries = kMaxRetries.unset;
  std::int64_t ConnectTimeout = kConnectTimeout.unset;

  bool GetBool(std::string_view key) const;
  Duration GetDuration(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  std::int64_t GetInt64(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  std::map<std::string, SettingValue> GetStringMap(std::string_view key) const;
  StringMap GetStringMapString(std::string_view key) const;
  StringSliceMap GetStringMapStringSlice(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  TimePoint GetTime(std::string_view key) const;
  // The store's value when the key is set, else the first default, else 0.
  template <typename... D>
  std::int64_t GetInt(std::string_view key, D... defaults) const {
    std::int64_t fallback[] = {static_cast<std::int64_t>(defaults)..., 0};
    return IsSetInStore(key) ? StoreGetInt(key) : fallback[0];
  }
  // Log level, socket path, MaxRetries and ConnectTimeout from the store.
  void Reload();

 private:
  bool IsSetInStore(std::string_view key) const;
  std::int64_t StoreGetInt(std::string_view key) const;
};

// The installed registry; must be set (InstallStore) before Reload or any getter.
extern std::shared_ptr<ConfigStore> Store;
// The process-wide settings record.
extern config Settings;

void InstallStore(std::shared_ptr<ConfigStore> store);

}  // namespace vexlo::core
