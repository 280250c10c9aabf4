// The Linux process runner: posix_spawn with one pipe for standard output and error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tun/command_runner.h"

extern char** environ;

namespace vexlo::tun {
namespace {

Error SystemError(const std::string& what, int code) { return Error::New(what + ": " + std::strerror(code)); }

// The tool from the system's own folders; PATH is not consulted, so a program of the same name
// planted elsewhere is never run with our privileges.
std::string FindProgram(std::string_view program) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + std::string(program);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

class ProcessCommandRunner final : public CommandRunner {
 public:
  Result<CommandResult> Run(std::string_view program, const Arguments& args) override {
    std::string path = FindProgram(program);
    if (path.empty()) return Error::New("exec: \"" + std::string(program) + "\": executable file not found");

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> argv;
    argv.push_back(path.data());
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawn_error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawn_error != 0) {
      close(fds[0]);
      return SystemError("fork/exec " + path, spawn_error);
    }

    CommandResult result;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        result.Output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return SystemError("wait " + path, errno);
    }
    if (WIFEXITED(status)) {
      result.ExitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      return Error::New("signal: " + std::string(strsignal(WTERMSIG(status))));
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewProcessCommandRunner() { return std::make_shared<ProcessCommandRunner>(); }

}  // namespace vexlo::tun
