// vexlo: the Linux headless client. Drives the agent as the tray application does and prints
// each notification as one line on standard output.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/cli/cli_options.h"
#include "client/cli/control_commands.h"
#include "client/cli/control_socket.h"
#include "client/cli/dns_setup.h"
#include "client/cli/interruptible_input.h"
#include "client/cli/leak_guard_setup.h"
#include "client/cli/notifications.h"
#include "client/cli/profile_exposure.h"
#include "client/cli/run_loop.h"
#include "client/cli/status_board.h"
#include "client/cli/terminal.h"
#include "client/core/agent/agent.h"
#include "client/core/agent/default_protocols.h"
#include "client/core/platform/platform.h"
#include "client/core/settings.h"
#include "common/cryptoutil/openssl_init.h"
#include "common/cryptoutil/wipe.h"
#include "common/log/log.h"
#include "common/profile/profile.h"
#include "common/sync/channel.h"

namespace vexlo::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxProfileSize = 1 << 20;

void Fail(const std::string& message) { std::cerr << "vexlo: " << message << "\n"; }

bool OpenLog(const CliOptions& o) {
  if (o.log_file.empty()) return true;
  int fd = open(o.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  std::FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!file) {
    Fail("open " + o.log_file + ": " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  std::setvbuf(file, nullptr, _IOLBF, 0);
  log::SetOutput(log::NewStreamWriter(file, true));
  return true;
}

void InstallSettings(const CliOptions& o) {
  auto store = std::make_shared<core::Registry>();
  SetCliSettings(o, *store);
  core::InstallStore(store);
  core::Settings.Reload();
}

// Reads and completes the profile; ErrInterrupted when stop is raised while it waits (for the
// file or for an answer on the terminal).
Result<profile::VPNProfile> LoadProfile(const CliOptions& o, const StopSignal& stop) {
  // Never more than the limit in memory, whatever the path names (/dev/zero, a FIFO).
  auto text = ReadFileAtMost(o.profile_path, kMaxProfileSize, &stop);
  if (!text) return text.error().Is(ErrInterrupted) ? text.error() : Wrap("profile: ", text.error());
  auto parsed = profile::VPNProfile::Parse(*text);
  cryptoutil::Wipe(*text);  // the file's text holds the passwords too
  if (!parsed) return Wrap("invalid profile " + o.profile_path + ": ", parsed.error());
  profile::VPNProfile p = std::move(*parsed);

  struct Missing {
    std::string& field;
    bool needed;
    const char* what;
    const char* prompt;
    bool echo;
  };
  const Missing questions[] = {
      {p.Username, p.Username.empty(), "user name", "Username: ", true},
      {p.Password, p.Password.empty(), "password", "Password: ", false},
      {p.ClientPKCS12Password, !p.EncodedClientPKCS12.empty() && p.ClientPKCS12Password.empty(),
       "PKCS#12 password", "PKCS#12 password: ", false},
  };
  for (const Missing& q : questions) {
    if (!q.needed) continue;
    if (!StdinIsTerminal()) {
      return Error::New(std::string("the profile has no ") + q.what +
                        " and standard input is not a terminal to ask for it");
    }
    auto answer = Ask(q.prompt, q.echo, &stop);
    if (!answer && answer.error().Is(ErrInterrupted)) return answer.error();
    if (!answer) return Error::New(std::string("no ") + q.what + " given: " + answer.error().Message());
    q.field = *answer;  // copied, then wiped: a moved-from short string keeps its text
    cryptoutil::Wipe(*answer);
  }

  if (auto ca = p.CA(); !ca) return Wrap("the profile's CA certificate cannot be read: ", ca.error());
  if (auto identity = p.ClientCertificate(); !identity) {
    return Wrap("the profile's client identity cannot be opened (wrong PKCS#12 password?): ", identity.error());
  }
  if (p.VPNServer().Host.empty()) return Error::New("the profile names no usable server");
  p.NoRoute = o.no_route;
  return p;
}

// The task that takes the stop signals (SIGINT, SIGTERM, SIGHUP) for the whole run: it raises
// stop, which ends any wait for input, and queues the signal for the main task. Made before
// any other task and before anything waits, so that every task inherits the blocked mask and
// no signal is ever missed or left to its default action.
class SignalTask {
 public:
  SignalTask(StopSignal& stop, std::shared_ptr<InputChannel> inputs) {
    sigemptyset(&signals_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals_, s);  // SIGUSR1 wakes it at the end
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    task_ = std::thread([this, &stop, inputs = std::move(inputs), token = done_.Token()] {
      for (;;) {
        int received = 0;
        if (sigwait(&signals_, &received) != 0) continue;
        if (token.StopRequested()) return;
        if (received == SIGUSR1) continue;
        stop.Raise(received);
        if (!inputs->Send(Input{Input::Kind::kSignal, {}, received}, token)) return;
      }
    });
  }
  ~SignalTask() {
    done_.RequestStop();
    pthread_kill(task_.native_handle(), SIGUSR1);
    task_.join();
  }
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  sigset_t signals_;
  sync::StopSource done_;  // ends the task (with SIGUSR1 to wake its sigwait)
  std::thread task_;       // last: joined before signals_ goes
};

// The control socket of the run; the run goes on without one (with a warning) unless another
// process holds the name. A disconnect asked there stops the run as SIGTERM does.
Result<std::unique_ptr<control::ControlServer>> OpenControlSocket(const std::string& name, StatusBoard& board,
                                                                  const LeakGuardSetup& leak_guard, StopSignal& stop,
                                                                  std::shared_ptr<InputChannel> inputs) {
  auto server = control::ControlServer::Open(
      control::RunDir(), name,
      [&board, &leak_guard] {
        control::TunnelStatus status = board.Snapshot();
        leak_guard.Describe(status);
        return status;
      },
      [&board, &stop, inputs] {
        board.OnStopRequested();
        stop.Raise(SIGTERM);
        if (!inputs->TrySend(Input{Input::Kind::kDisconnectRequest, {}, SIGTERM})) {
          log::Warn("control socket: the disconnect request could not be queued");
        }
      });
  if (!server && !server.error().As<control::NameTaken>()) {
    Fail("no control socket, status and disconnect cannot reach this tunnel: " + server.error().Message());
    log::Warn("control socket: ", server.error());
  }
  return server;
}

// The task that queues the agent's events for the main task, until it is stopped (as it goes)
// or the agent's channel closes.
class EventForwarder {
 public:
  EventForwarder(std::shared_ptr<service::SubscriberChannel> events, std::shared_ptr<InputChannel> inputs)
      : task_([inputs = std::move(inputs), events = std::move(events), stop = stop_.Token()] {
          while (!stop.StopRequested()) {
            sync::RecvStatus status = sync::RecvStatus::kTimeout;
            auto e = events->RecvUntil(Clock::now() + std::chrono::seconds(1), &status, stop);
            if (e && !inputs->Send(Input{Input::Kind::kEvent, *e, 0}, stop)) return;
            if (status == sync::RecvStatus::kClosed && !e) return;
          }
        }) {}
  ~EventForwarder() { stop_.RequestStop(); }
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;

 private:
  sync::StopSource stop_;
  std::jthread task_;  // last: joined, once stop_ is raised, before stop_ goes
};

// The agent of the run, started, its service's retry waits and the end of its attempts queued
// for the main task.
std::unique_ptr<agent::ClientAgent> StartAgent(const CliOptions& o, const std::shared_ptr<InputChannel>& inputs) {
  service::ServiceOptions options;
  options.protocols = agent::DefaultProtocols;
  options.attemptsExhausted = [inputs] { inputs->Send(Input{Input::Kind::kAttemptsExhausted, {}, 0}); };
  options.retryLostConnections = o.reconnect;
  // Spreads the retry waits, so that the clients of a server that went away do not all come
  // back in the same second.
  options.random = [engine = std::mt19937_64(std::random_device{}())]() mutable {
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
  options.retryScheduled = [inputs](std::chrono::milliseconds wait, const Error& cause) {
    Input input{Input::Kind::kRetryScheduled, {}, 0, wait};
    input.event.Error = cause;
    if (!inputs->TrySend(std::move(input))) log::Warn("the retry wait could not be queued for the status");
  };
  std::unique_ptr<agent::ClientAgent> agent = agent::New(std::move(options));
  (void)agent->Start(platform::StartInfo{});
  return agent;
}

// The tunnel part of the run: the agent asked to connect with profile, whose secrets are wiped
// then, and the run loop until the run's end. Returns the exit status, with the input queue
// closed and the agent and its tasks gone.
int RunTunnel(const CliOptions& o, profile::VPNProfile& profile, const std::shared_ptr<InputChannel>& inputs,
              StatusBoard& board) {
  std::unique_ptr<agent::ClientAgent> agent = StartAgent(o, inputs);
  int exit_code = kExitTunnelError;
  {
    EventForwarder events(agent->EventChan(), inputs);
    Error connect_error = agent->ConnectProfile(profile);
    // The service holds its own copy for the attempts (each wipes what it used once its open
    // message is written); this one is done with its secrets.
    profile.WipeSecrets();
    if (connect_error) {
      Fail("connect: " + connect_error.Message());
    } else if (Result<int> ended = RunLoop(*inputs, board, *agent).Run(); !ended) {
      Fail(ended.error().Message());
    } else {
      exit_code = *ended;
    }
    // Nothing may wait on the input queue any more; then the tasks and the agent go (the
    // signal task last, as the run returns).
    inputs->Close();
  }
  agent.reset();
  return exit_code;
}

// Warns when others may read the profile: in the log, and on standard error too when the log
// goes to a file.
void WarnProfileExposure(const CliOptions& o) {
  if (std::string warning = ProfileExposureWarning(o.profile_path); !warning.empty()) {
    log::Warn{warning};
    if (!o.log_file.empty()) Fail(warning);  // a log on standard error has shown it already
  }
}

int Connect(const CliOptions& o) {
  auto stop_signal = StopSignal::New();
  if (!stop_signal) {
    Fail(stop_signal.error().Message());
    return kExitUsage;
  }
  signal(SIGPIPE, SIG_IGN);
  auto inputs = std::make_shared<InputChannel>(64);
  SignalTask signal_task(**stop_signal, inputs);

  if (!OpenLog(o)) return kExitUsage;
  InstallSettings(o);
  StatusBoard board(o.name);
  // Before the agent exists, so that every tunnel of the run finds it; it outlives the control
  // socket, which asks it for the status.
  LeakGuardSetup leak_guard(o);
  auto control_socket = OpenControlSocket(o.name, board, leak_guard, **stop_signal, inputs);
  if (!control_socket && control_socket.error().As<control::NameTaken>()) {
    Fail(control_socket.error().Message());
    return kExitUsage;
  }
  WarnProfileExposure(o);
  auto loaded = LoadProfile(o, **stop_signal);
  // A stop before the tunnel was asked for: nothing to take down.
  if (int received = (*stop_signal)->Raised()) {
    log::Info(std::string("received ") + SignalName(received) + " before connecting, exiting");
    return kExitSignalBase + received;
  }
  if (!loaded) {
    Fail(loaded.error().Message());
    return kExitUsage;
  }
  board.SetServer(loaded->VPNServer().Host + ":" + std::to_string(loaded->VPNServer().Port));
  DnsSetup dns(o.dns);  // outlives the agent

  const int exit_code = RunTunnel(o, *loaded, inputs, board);
  // A stopped run lets the host's traffic go again before vexlo exits.
  leak_guard.Remove();
  // The socket goes last, so that `vexlo disconnect` returns once routes and device are gone.
  if (control_socket) control_socket->reset();
  log::Info("exiting with status ", exit_code);
  return exit_code;
}

}  // namespace
}  // namespace vexlo::cli

int main(int argc, char** argv) {
  using namespace vexlo::cli;
  // No core file and no tracing by other users' processes: memory holds the profile's secrets.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any other OpenSSL call: OpenSSL never reads a configuration file in this program.
  if (!vexlo::cryptoutil::InitOpenSsl()) {
    std::cerr << "vexlo: OpenSSL cannot start\n";
    return kExitUsage;
  }
  // One malloc arena for all tasks: each extra arena kept a few hundred KiB of free pages
  // resident, and sharing one did not cost measurable throughput (bench/tunnel.sh).
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = ParseCliCommand(args);
  if (!command) {
    std::cerr << "vexlo: " << command.error().Message() << "\n" << CliUsage();
    return kExitUsage;
  }
  switch (command->kind) {
    case CliCommand::Kind::kHelp:
      std::cout << CliUsage();
      return 0;
    case CliCommand::Kind::kVersion:
      std::cout << "vexlo " << vexlo::platform::ClientVersion << "\n";
      return 0;
    case CliCommand::Kind::kStatus:
      return RunStatus(*command, control::RunDir());
    case CliCommand::Kind::kDisconnect:
      return RunDisconnect(*command, control::RunDir());
    case CliCommand::Kind::kList:
      return RunList(*command, control::RunDir());
    case CliCommand::Kind::kConnect:
      break;
  }
  return Connect(command->options);
}
