// Fuzzes the preference file's reader: whatever it accepts must be written in a form that
// reads back to the same document, and Base64 must round-trip any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text/base64.h"
#include "client/tray/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto document = vexlo::tray::ini::Parse(text)) {
    std::string written = vexlo::tray::ini::Serialize(*document);
    auto again = vexlo::tray::ini::Parse(written);
    if (!again || vexlo::tray::ini::Serialize(*again) != written) std::abort();
  }
  (void)vexlo::text::DecodeBase64(text);
  auto decoded = vexlo::text::DecodeBase64(vexlo::text::EncodeBase64({data, size}));
  if (!decoded || decoded->size() != size ||
      (size > 0 && !std::equal(decoded->begin(), decoded->end(), data))) {
    std::abort();
  }
  return 0;
}
