// Fuzzes the --config readers of vexlo-server and vexlo: the file's text into settings, each
// applied to the server's and to the client's options (most are refused by one of them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/cli/cli_options.h"
#include "common/text/config_text.h"
#include "server/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = vexlo::text::ParseConfigText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  vexlo::server::ServerOptions server;
  vexlo::cli::CliOptions client;
  for (const auto& [name, value] : *settings) {
    if (name.empty() || name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    (void)vexlo::server::ApplyOption(server, name, value);
    (void)vexlo::cli::ApplyCliOption(client, name, value);
  }
  return 0;
}
