// Fuzzes the server's management socket: any bytes as a request give an answer that decodes,
// after doing at most what a well-formed request asks; any bytes as an answer decode to a
// message or an error, and what decodes survives encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/management.h"
#include "server/management_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexlo::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = management::DecodeRequest(text)) {
    auto again = management::DecodeRequest(management::EncodeRequest(*request));
    if (!again || *again != *request) __builtin_trap();
  }
  SessionFacts facts;
  facts.id = 1;
  facts.user = "alice";
  facts.remote = "198.18.0.2:40000";
  ManagementActions actions{[&facts] { return std::vector<SessionFacts>{facts}; },
                            [](std::string_view target) -> std::size_t { return target == "alice" ? 1 : 0; },
                            [] { return vexlo::Error(); }};
  if (!management::DecodeAnswer(AnswerManagementRequest(text, actions))) __builtin_trap();
  if (auto answer = management::DecodeAnswer(text)) {
    const std::string encoded = management::EncodeAnswer(*answer);
    auto again = management::DecodeAnswer(encoded);
    if (!again || management::EncodeAnswer(*again) != encoded) __builtin_trap();
    if (answer->sessions) (void)management::FormatSessions(*answer->sessions, 0);
  }
  return 0;
}
