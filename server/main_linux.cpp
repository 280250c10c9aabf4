// vexlo-server: the reference tunnel server's entry, signal handling and the adduser command.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/cryptoutil/openssl_init.h"
#include "common/log/log.h"
#include "server/management.h"
#include "server/metrics.h"
#include "server/metrics_listener.h"
#include "server/options.h"
#include "server/privileges.h"
#include "server/server.h"
#include "server/tls_context.h"
#include "server/users.h"

namespace vexlo::server {
namespace {

// Reads one line from standard input; on a terminal with the echo turned off.
bool ReadSecretLine(const char* prompt, std::string& out) {
  // With input from a pipe or file there is no prompt and no terminal setting to change, so a
  // script can supply the password.
  const bool tty = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the echo went
      // off do not become part of the secret.
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  out.clear();
  bool got = false;
  char c;
  for (;;) {
    // Reading single bytes past stdio takes nothing beyond the newline, so a second call starts
    // exactly at the next line.
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or an error ends the line. A last line without a newline still counts, since
    // its first byte set got; an empty line returns true with out empty, which is why
    // AddUserCommand tests for both.
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    out.push_back(c);
  }
  // Lines ending in CR LF lose the CR as well: "abc\r\n" yields "abc". Only one is removed.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's own Enter was not echoed, so the cursor is moved to a new line here.
    std::fputs("\n", stderr);
  }
  return got;
}

void Wipe(std::string& secret) {
  // clear() alone would leave the bytes in the buffer, and a plain memset just before it could be
  // optimised away; OPENSSL_cleanse is not.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Returns 2 when the input gives no usable password, 1 when AddUser fails and 0 once the user is
// saved.
int AddUserCommand(const ServerCommand& command) {
  std::string password;
  std::string again;
  if (!ReadSecretLine("Password: ", password) || password.empty()) {
    std::cerr << "vexlo-server: no password given on standard input\n";
    return 2;
  }
  // Only a person typing blind needs the repeat; piped input supplies the password once.
  if (isatty(STDIN_FILENO) == 1) {
    ReadSecretLine("Repeat password: ", again);
    // The result of the second read need not be checked: if it got nothing, again is empty and
    // cannot equal password, which is known to be non-empty here.
    const bool same = again == password;
    Wipe(again);
    if (!same) {
      Wipe(password);
      std::cerr << "vexlo-server: the passwords do not match\n";
      return 2;
    }
  }
  // An iteration count of 0 selects kDefaultIterations.
  Error e = AddUser(command.users_file, command.user, password,
                    command.iterations ? command.iterations : kDefaultIterations);
  Wipe(password);
  if (e) {
    std::cerr << "vexlo-server: " << e.Message() << "\n";
    return 1;
  }
  std::cerr << "vexlo-server: user " << command.user << " saved in " << command.users_file << "\n";
  return 0;
}

bool OpenLog(const ServerOptions& options) {
  log::SetLogLevel(options.log_level);
  if (options.log_file.empty()) return true;
  // O_APPEND puts each write at the current end of the file, even if another process has truncated
  // it meanwhile. The mode applies only when the file is created, and the umask still narrows it.
  int fd = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  std::FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!file) {
    std::cerr << "vexlo-server: open " << options.log_file << ": " << std::strerror(errno) << "\n";
    // When fdopen fails it has not taken over fd, so it is closed here, after errno has been read
    // for the message. Once fdopen succeeds, the stream owns fd.
    if (fd >= 0) close(fd);
    return false;
  }
  // Line buffering hands each finished line to the kernel instead of holding it until a block
  // fills. It must be set before anything is written to the stream.
  std::setvbuf(file, nullptr, _IOLBF, 0);
  log::SetOutput(log::NewStreamWriter(file, true));
  return true;
}

// Every connection holds a descriptor: the server may use as many as the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Nothing is left to raise when the soft limit is already at the hard one. Raising it that far
  // needs no privilege, and a failure only costs capacity, so the server carries on with a
  // warning.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) log::Warn("cannot raise the descriptor limit: ", std::strerror(errno));
}

int Run(const ServerOptions& options) {
  if (!OpenLog(options)) return 1;
  // Every task inherits the blocked set, so the signals reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  // This has to come before Server::Start, because a thread copies the mask of its creator. A
  // signal that arrives during start-up stays pending until sigwait collects it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection whose peer has closed it would otherwise end the process; ignored, the
  // write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  auto tls = NewServerTlsContext({options.cert_file, options.key_file, options.ca_file, options.tls_ciphers,
                                  options.tls_groups, options.crl_file, options.crl_soft});
  if (!tls) {
    log::Error("tls setup error: ", tls.error());
    return 1;
  }
  std::unique_ptr<ManagementSocket> management;
  // The steps in this callback depend on their order: look up the ids, bind the socket, drop root,
  // then test the files. It hands the bound socket out through management, and an empty Error
  // means success.
  auto server = Server::Start(options, std::move(*tls), {}, [&options, &management]() -> Error {
    // Bound while still root: the folder under /run is root's. The socket then belongs to the
    // user the server becomes, so that both may use it.
    std::optional<control::SocketOwner> owner;
    if (!options.user.empty()) {
      auto ids = LookUpUser(options.user, options.group);
      if (!ids) return Wrap("give up root: ", ids.error());
      owner = control::SocketOwner{ids->uid, ids->gid};
    }
    auto socket = ManagementSocket::Bind(options.control_path, owner);
    if (!socket) return Wrap("management socket: ", socket.error());
    management = std::move(*socket);
    // With no user configured there is no drop: owner stayed unset, and the checks below are
    // skipped because the identity does not change.
    if (options.user.empty()) return Error();
    if (Error e = DropPrivileges(options.user, options.group)) return Wrap("give up root: ", e);
    // The files read again when they change must stay readable: better refused now than
    // when the first change comes.
    if (options.auth == ServerOptions::Auth::kUsersFile) {
      // Run after the drop, so that it tests the rights of the new user; root would pass where
      // that user fails.
      if (Error e = CheckReadable(options.users_file)) return e;
    }
    if (!options.crl_file.empty()) {
      if (Error e = CheckReadable(options.crl_file)) return e;
    }
    log::Info("running as user " + options.user + (options.group.empty() ? "" : ", group " + options.group) +
              ", with no capability");
    if (options.auth == ServerOptions::Auth::kPam) {
      // The drop stays: a stack that needs root is the operator's choice to make, not ours.
      log::Info("logins through PAM run as user " + options.user +
                ": modules that need root, such as pam_unix for the accounts of /etc/shadow, refuse every login");
    }
    return Error();
  });
  if (!server) {
    log::Error("server start error: ", server.error());
    return 1;
  }
  std::unique_ptr<MetricsListener> metrics;
  if (!options.metrics_address.empty()) {
    // The raw pointer stays valid for as long as the listener uses it: metrics is reset before
    // server goes out of scope.
    Server* running = server->get();
    // The text is rendered afresh on every call; per_user is copied into the callback, while the
    // server is reached through the pointer.
    auto listener = MetricsListener::Start(options.metrics_address,
                                           [running, per_user = options.metrics_per_user] {
                                             std::string text = RenderMetrics(running->Snapshot(), VEXLO_VERSION);
                                             if (per_user) text += RenderUserMetrics(TrafficByUser(running->Sessions()));
                                             return text;
                                           });
    // The server is already running here, so it is stopped before Run gives up.
    if (!listener) {
      log::Error("metrics setup error: ", listener.error());
      (*server)->Stop();
      return 1;
    }
    metrics = std::move(*listener);
    log::Info("serving metrics on " + options.metrics_address + "/metrics");
  }
  {
    Server* running = server->get();
    // The socket was bound during start-up but begins serving only now, since its handlers need
    // the finished server.
    management->Start({[running] { return running->Sessions(); },
                       [running](std::string_view target) { return running->Kick(target); },
                       [running] { return running->Reload(); }});
    log::Info("management socket on " + management->Path());
  }
  int received = 0;
  for (;;) {
    // sigwait returns an error number rather than setting errno; on an error received is not used
    // and the wait starts again.
    if (sigwait(&signals, &received) != 0) continue;
    // SIGUSR1 logs the counters and returns to waiting; the other two signals in the set, SIGTERM
    // and SIGINT, leave the loop.
    if (received != SIGUSR1) break;
    try {
      (*server)->LogCounters();
    } catch (const std::exception& e) {
      // An exception that left Run would end the process and every tunnel with it, so a failed
      // report is only logged.
      log::Error("cannot write the counters: ", e.what());
    }
  }
  log::Info(std::string("received ") + (received == SIGTERM ? "SIGTERM" : "SIGINT") + ", closing every tunnel");
  metrics.reset();  // no scrape reads the server while it stops
  // Its handlers call into the server just as the scrapes do, so it goes before Stop too.
  management.reset();
  (*server)->Stop();
  return 0;
}

}  // namespace
}  // namespace vexlo::server

int main(int argc, char** argv) {
  using namespace vexlo::server;
  // No core file and no tracing by other users' processes: memory holds keys and passwords.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any other OpenSSL call: OpenSSL never reads a configuration file in this program.
  if (!vexlo::cryptoutil::InitOpenSsl()) {
    std::cerr << "vexlo-server: OpenSSL cannot start\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = ParseServerCommand(args);
  if (!command) {
    std::cerr << "vexlo-server: " << command.error().Message() << "\n"
              << "Run \"vexlo-server --help\" for usage.\n";
    return 2;
  }
  // Every kind but kRun returns from inside the switch; only kRun breaks out and reaches Run with
  // the parsed options.
  switch (command->kind) {
    case ServerCommand::Kind::kHelp:
      std::cout << ServerUsage();
      return 0;
    case ServerCommand::Kind::kVersion:
      std::cout << "vexlo-server " << VEXLO_VERSION << "\n";
      return 0;
    case ServerCommand::Kind::kAddUser:
      return AddUserCommand(*command);
    case ServerCommand::Kind::kStatus:
      return RunStatusCommand(command->control_path, command->json);
    case ServerCommand::Kind::kKick:
      return RunKickCommand(command->control_path, command->target);
    case ServerCommand::Kind::kReload:
      return RunReloadCommand(command->control_path);
    case ServerCommand::Kind::kRun:
      break;
  }
  return Run(command->options);
}
