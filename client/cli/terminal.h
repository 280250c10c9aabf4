// Questions on the terminal: the user's name, passwords without echo.
#pragma once

#include <string>
#include <string_view>

#include "client/cli/interruptible_input.h"
#include "common/errors/error.h"

namespace vexlo::cli {

bool StdinIsTerminal();
// Writes prompt to standard error and reads one line from standard input, with the echo
// turned off unless echo. Fails when standard input is not a terminal or is at its end, and
// with ErrInterrupted once stop (may be null) is raised; the terminal is restored either way.
Result<std::string> Ask(std::string_view prompt, bool echo, const StopSignal* stop);

}  // namespace vexlo::cli
