// Fuzzes the decoders of the control socket's requests and answers: any bytes give a message
// or an error, and what decodes survives encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/cli/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexlo::cli::control;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = DecodeRequest(text)) {
    auto again = DecodeRequest(EncodeRequest(*request));
    if (!again || again->command != request->command) __builtin_trap();
  }
  if (auto answer = DecodeAnswer(text)) {
    const std::string encoded = EncodeAnswer(*answer);
    auto again = DecodeAnswer(encoded);
    if (!again || EncodeAnswer(*again) != encoded) __builtin_trap();
    (void)FormatStatus(answer->status.value_or(TunnelStatus{}));
  }
  return 0;
}
