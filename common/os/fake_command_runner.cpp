// The recording command runner used by tests of every component that runs network commands.
#include "common/os/fake_command_runner.h"

#include <algorithm>

namespace vexlo::os {

Result<CommandResult> FakeCommandRunner::Run(std::string_view program, const Arguments& args) {
  return RunWithInput(program, args, {});
}

Result<CommandResult> FakeCommandRunner::RunWithInput(std::string_view program, const Arguments& args,
                                                      std::string_view input) {
  std::lock_guard lock(mutex_);
  // Recorded before the outcome is chosen, so commands that fail to start also appear in
  // Commands().
  commands_.push_back(RecordedCommand{std::string(program), args, std::string(input)});
  // Checked before the rules, so a missing program fails even if a rule would match it.
  if (std::find(missing_.begin(), missing_.end(), program) != missing_.end()) {
    return Error::New("exec: \"" + std::string(program) + "\": executable file not found");
  }
  for (const auto& rule : rules_) {
    // The match runs with mutex_ held, so it must not call back into this runner. A broad rule
    // added early hides the later ones.
    if (rule.match(commands_.back())) return rule.outcome;
  }
  return CommandResult{};
}

bool FakeCommandRunner::Installed(std::string_view program) {
  std::lock_guard lock(mutex_);
  return std::find(missing_.begin(), missing_.end(), program) == missing_.end();
}

void FakeCommandRunner::SetMissing(std::vector<std::string> programs) {
  std::lock_guard lock(mutex_);
  // Replaces the earlier list rather than adding to it; an empty vector makes every program
  // installed again.
  missing_ = std::move(programs);
}

void FakeCommandRunner::ExitWith(Match match, int exit_code, std::string output) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(match), CommandResult{exit_code, std::move(output)}});
}

void FakeCommandRunner::FailToStart(Match match, Error error) {
  std::lock_guard lock(mutex_);
  // The error becomes the rule's whole outcome, with no exit status or output.
  rules_.push_back(Rule{std::move(match), std::move(error)});
}

std::vector<RecordedCommand> FakeCommandRunner::Commands() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can inspect it while other tasks go on running commands.
  return commands_;
}

std::vector<Arguments> FakeCommandRunner::ArgumentLists(std::string_view program) const {
  std::lock_guard lock(mutex_);
  std::vector<Arguments> lists;
  for (const auto& command : commands_) {
    if (command.Program == program) lists.push_back(command.Args);
  }
  return lists;
}

void FakeCommandRunner::Clear() {
  std::lock_guard lock(mutex_);
  // Only the record is dropped; rules and missing programs stay in force.
  commands_.clear();
}

FakeCommandRunner::Match FakeCommandRunner::ArgsContain(std::string word) {
  return [word = std::move(word)](const RecordedCommand& command) {
    // Compares whole arguments: "ok" matches {"interface", "ok"} but not {"token"}.
    return std::find(command.Args.begin(), command.Args.end(), word) != command.Args.end();
  };
}

}  // namespace vexlo::os
