// The Linux process runner: posix_spawn with one pipe for standard output and error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os/command_runner.h"
#include "common/os/system_error.h"

extern char** environ;

namespace vexlo::os {
namespace {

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
    return RunWithInput(program, args, {});
  }

  bool Installed(std::string_view program) override { return !FindProgram(program).empty(); }

  Result<CommandResult> RunWithInput(std::string_view program, const Arguments& args,
                                     std::string_view input) override {
    std::string path = FindProgram(program);
    if (path.empty()) return Error::New("exec: \"" + std::string(program) + "\": executable file not found");
    if (input.size() > kMaxCommandInput) return Error::New("command input too large");

    // The input is written into a pipe before the program starts: it fits in the pipe's
    // buffer, so nothing waits on a program that writes before it reads.
    int input_fd = -1;
    if (!input.empty()) {
      int in[2];
      if (pipe2(in, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError("pipe", errno);
      ssize_t written = write(in[1], input.data(), input.size());
      int write_error = errno;
      close(in[1]);
      if (written != static_cast<ssize_t>(input.size())) {
        close(in[0]);
        return written < 0 ? SystemError("write", write_error) : Error::New("command input too large");
      }
      // The program reads its standard input blocking.
      int flags = fcntl(in[0], F_GETFL);
      if (flags < 0 || fcntl(in[0], F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(in[0]);
        return SystemError("fcntl", e);
      }
      input_fd = in[0];
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      int e = errno;
      if (input_fd >= 0) close(input_fd);
      return SystemError("pipe", e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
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
    if (input_fd >= 0) close(input_fd);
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

}  // namespace vexlo::os
