// Fuzzes the profile parser and everything derived from a parsed profile.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log/log.h"
#include "common/profile/profile.h"

namespace {

class NullWriter : public vexlo::log::Writer {
 public:
  bool Write(std::string_view) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initializer runs on the first input only, so the discarding writer is installed
  // once per process, before any parsing can log.
  static const bool quiet = [] {
    vexlo::log::SetOutput(std::make_shared<NullWriter>());
    return true;
  }();
  (void)quiet;
  auto parsed = vexlo::profile::VPNProfile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  (void)parsed->IsValid();
  (void)parsed->VPNConfiguration();
  (void)parsed->VPNCredential();
  (void)parsed->String();
  // A failing JSON() is accepted here; only text it does produce has to parse back to an equal
  // profile.
  auto json = parsed->JSON();
  if (json) {
    auto again = vexlo::profile::VPNProfile::Parse(*json);
    if (!again || !(*again == *parsed)) __builtin_trap();  // JSON must round-trip
  }
  return 0;
}
