// A command runner for tests: records every argument vector and answers from rules.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/os/command_runner.h"

namespace vexlo::os {

struct RecordedCommand {
  RecordedCommand() = default;
  RecordedCommand(std::string program, Arguments args, std::string input = {})
      : Program(std::move(program)), Args(std::move(args)), Input(std::move(input)) {}
  std::string Program;
  Arguments Args;
  std::string Input;  // what it got on standard input
  friend bool operator==(const RecordedCommand&, const RecordedCommand&) = default;
};

// Thread-safe. Every Run is recorded; the first rule whose match accepts the command decides
// the outcome, otherwise the command "succeeds" with exit status 0 and no output.
class FakeCommandRunner final : public CommandRunner {
 public:
  using Match = std::function<bool(const RecordedCommand&)>;

  Result<CommandResult> Run(std::string_view program, const Arguments& args) override;
  Result<CommandResult> RunWithInput(std::string_view program, const Arguments& args,
                                     std::string_view input) override;
  // Every program is installed unless named here.
  bool Installed(std::string_view program) override;
  void SetMissing(std::vector<std::string> programs);

  // Matching commands exit with exit_code and print output.
  void ExitWith(Match match, int exit_code, std::string output = "");
  // Matching commands cannot be started: Run returns error.
  void FailToStart(Match match, Error error);

  std::vector<RecordedCommand> Commands() const;
  // The argument vectors of the commands run with program, in order.
  std::vector<Arguments> ArgumentLists(std::string_view program) const;
  void Clear();

  // A match for commands whose arguments contain word.
  static Match ArgsContain(std::string word);

 private:
  struct Rule {
    Match match;
    Result<CommandResult> outcome;
  };
  mutable std::mutex mutex_;  // guards commands_, rules_ and missing_
  std::vector<RecordedCommand> commands_;
  std::vector<Rule> rules_;
  std::vector<std::string> missing_;
};

// Installs runner as the process-wide runner for its lifetime and restores the previous one.
class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(std::shared_ptr<CommandRunner> runner)
      : previous_(SetCommandRunnerForTesting(std::move(runner))) {}
  ~ScopedCommandRunner() { SetCommandRunnerForTesting(std::move(previous_)); }
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  std::shared_ptr<CommandRunner> previous_;
};

}  // namespace vexlo::os
