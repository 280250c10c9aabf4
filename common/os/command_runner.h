// Runs the host's network tools (netsh on Windows, ip on Linux) as argument vectors.
//
// Commands never go through a shell: each argument reaches the program as one argument.
// Standard output and standard error are collected together.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::os {

using Arguments = std::vector<std::string>;

// What a finished child process left behind.
struct CommandResult {
  int ExitCode = 0;
  std::string Output;  // standard output and standard error, interleaved as written
};

// Starts a program and waits for it. Implementations: the process runner of the platform
// and FakeCommandRunner (fake_command_runner.h). Thread-safe: several tasks may run commands
// at once. Returns an error only when the program could not be started or waited for; a
// non-zero exit status is a result, not an error.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // program is a bare tool name ("netsh", "ip"); the runner finds it in the system's own
  // folders, never in the current directory.
  virtual Result<CommandResult> Run(std::string_view program, const Arguments& args) = 0;
  // Run with input on the program's standard input (Run gives it an empty one). The input is
  // small (at most kMaxCommandInput bytes). A runner that cannot feed input fails when it is
  // not empty.
  virtual Result<CommandResult> RunWithInput(std::string_view program, const Arguments& args, std::string_view input);
  // Whether program can be found where Run looks for it. The base assumes it can.
  virtual bool Installed(std::string_view program);
};

inline constexpr std::size_t kMaxCommandInput = 16384;

// The runner of this platform (CreateProcessW with a hidden window / posix_spawn).
std::shared_ptr<CommandRunner> NewProcessCommandRunner();

// Replaces the process-wide runner used by RunCommand; returns the one it replaces. A null
// runner restores the platform's. Thread-safe.
std::shared_ptr<CommandRunner> SetCommandRunnerForTesting(std::shared_ptr<CommandRunner> runner);

// Runs program with args on the process-wide runner and logs as every network command does:
//   "running: <program> [a b c]"; on failure "<program> error: <err>" and, when it printed
//   anything, "<program> output: <output>"; on success "<program>: <output>".
// A non-zero exit status fails with "exit status <n>". Thread-safe.
Error RunCommand(std::string_view program, const Arguments& args);

// RunCommand with input on the program's standard input (logged by its size only).
Error RunCommandWithInput(std::string_view program, const Arguments& args, std::string_view input);

// Runs program for its answer, not as a change: logs "running: <program> [args]" at debug
// level only and returns what it left behind (an error only when it could not be started).
Result<CommandResult> QueryCommand(std::string_view program, const Arguments& args);

// Whether the process-wide runner finds program.
bool CommandInstalled(std::string_view program);

// RunCommand("netsh", args).
Error RunNetsh(const Arguments& args);

}  // namespace vexlo::os
