// The process-wide command runner and the log lines of every network command.
#include "common/os/command_runner.h"

#include "common/log/log.h"
#include "common/sync/shared_slot.h"
#include "common/text/value_text.h"

namespace vexlo::os {
namespace {

// Built on first use, so a caller that runs during static initialization still finds a ready slot.
sync::SharedSlot<CommandRunner>& Slot() {
  static auto* slot = new sync::SharedSlot<CommandRunner>();  // never destroyed: tasks may run commands at exit
  return *slot;
}

// The returned shared_ptr keeps the runner alive until the command has finished, even if
// SetCommandRunnerForTesting replaces it meanwhile.
std::shared_ptr<CommandRunner> CurrentRunner() { return Slot().GetOr(NewProcessCommandRunner); }

}  // namespace

std::shared_ptr<CommandRunner> SetCommandRunnerForTesting(std::shared_ptr<CommandRunner> runner) {
  return Slot().Exchange(std::move(runner));
}

Result<CommandResult> CommandRunner::RunWithInput(std::string_view program, const Arguments& args,
                                                  std::string_view input) {
  // Input is refused rather than dropped, so a caller never takes a command that missed its input
  // for a success. Empty input is the same as Run.
  if (!input.empty()) return Error::New("this command runner cannot feed standard input");
  return Run(program, args);
}

bool CommandRunner::Installed(std::string_view) { return true; }

namespace {

// Logs the outcome of a finished command as every network command does.
Error Report(const std::string& name, const Result<CommandResult>& result) {
  // A default Error means success and tests false. A command that never started keeps its own
  // error, and its result must not be read.
  Error error = result ? Error() : result.error();
  // Here a non-zero status turns into an error. QueryCommand does not go through Report, so its
  // callers see the status itself.
  if (result && result->ExitCode != 0) error = Error::New("exit status " + std::to_string(result->ExitCode));
  if (error) {
    log::Error(name + " error: ", error);
    if (result && !result->Output.empty()) log::Error(name + " output: ", result->Output);
    return error;
  }
  log::Info(name + ": ", result->Output);
  return Error();
}

}  // namespace

Error RunCommand(std::string_view program, const Arguments& args) {
  std::string name(program);
  // Logged before the start, so a command that hangs still leaves a trace.
  log::Info("running: " + name + " ", args);
  return Report(name, CurrentRunner()->Run(program, args));
}

Error RunCommandWithInput(std::string_view program, const Arguments& args, std::string_view input) {
  std::string name(program);
  log::Info("running: " + name + " ", args, " with ", input.size(), " bytes of input");
  return Report(name, CurrentRunner()->RunWithInput(program, args, input));
}

Result<CommandResult> QueryCommand(std::string_view program, const Arguments& args) {
  log::Debug("running: " + std::string(program) + " " + text::V(args));
  return CurrentRunner()->Run(program, args);
}

bool CommandInstalled(std::string_view program) { return CurrentRunner()->Installed(program); }

Error RunNetsh(const Arguments& args) { return RunCommand("netsh", args); }

}  // namespace vexlo::os
