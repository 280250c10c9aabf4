// Fuzz target: arbitrary bytes as the load generator takes them from a server, cut into
// frames by its splitter, each body decoded and judged as the generator's loop does.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bench/loadgen/load_logic.h"
#include "common/protocols/simpletunnelext/message.h"

using namespace vexlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is chunked, so split headers and bodies are explored.
  const std::size_t chunk = 1 + data[0] % 64;
  loadgen::FrameSplitter splitter;
  bool opened = false;
  for (std::size_t at = 1; at < size; at += chunk) {
    splitter.Append(data + at, std::min(chunk, size - at));
    while (auto body = splitter.Next()) {
      const std::size_t length = body->size();
      auto decoded = simpletunnelext::DecodeMessage(std::move(body));
      if (decoded.error) return 0;  // the generator ends the attempt here
      if (length > simpletunnelext::kMaxBodyLength) __builtin_trap();
      if (loadgen::Judge(decoded.message, opened) == loadgen::Verdict::kConnected) opened = true;
    }
    if (splitter.Failed()) return 0;
  }
  return 0;
}
