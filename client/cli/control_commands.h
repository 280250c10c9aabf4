// vexlo status, disconnect and list: the control socket's client commands. Each returns the
// process's exit status: 0 done, 1 no such tunnel or no answer, 2 usage error.
#pragma once

#include <string>

#include "client/cli/cli_options.h"

namespace vexlo::cli {

inline constexpr int kExitControlFailed = 1;

// dir: the folder of the control sockets.
int RunStatus(const CliCommand& command, const std::string& dir);
int RunDisconnect(const CliCommand& command, const std::string& dir);
int RunList(const CliCommand& command, const std::string& dir);

}  // namespace vexlo::cli
