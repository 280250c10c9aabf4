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
#include "client/cli/service_notify.h"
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
// How long a stop may take before vexlo gives up waiting for the tunnel's Shutdown.
constexpr std::chrono::seconds kStopTimeout{15};
constexpr std::size_t kMaxProfileSize = 1 << 20;

// What the main task waits for: an agent event, a signal, a disconnect asked on the control
// socket, a wait before the next attempt, or the end of the attempts.
struct Input {
  enum class Kind { kEvent, kSignal, kDisconnectRequest, kRetryScheduled, kAttemptsExhausted };
  Kind kind = Kind::kEvent;
  event::VPNStatusEvent event;
  int signal = 0;
  std::chrono::milliseconds wait{0};  // kRetryScheduled, with its cause in event.Error
};
using InputChannel = sync::Channel<Input>;

void Fail(const std::string& message) { std::cerr << "vexlo: " << message << "\n"; }

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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
  store->Set("log.level", o.log_level);
  store->Set("vpn.no_route", o.no_route);
  if (o.max_retries) store->Set("vpn.max_retries", *o.max_retries);
  if (o.connect_timeout) store->Set("vpn.connect_timeout", *o.connect_timeout);
  if (!o.cipher_suites.empty()) store->Set("vpn.tls.cipher_suites", o.cipher_suites);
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

void Print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

// Tells the service manager (when $NOTIFY_SOCKET names one) what the run is doing: READY=1
// once connected, STOPPING=1 when stopping begins, and each notification as STATUS.
void TellServiceManager(const std::string& state) {
  if (Error e = NotifyServiceManager(state)) log::Warn("service manager notification failed: ", e);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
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
  if (std::string warning = ProfileExposureWarning(o.profile_path); !warning.empty()) {
    log::Warn{warning};
    if (!o.log_file.empty()) Fail(warning);  // a log on standard error has shown it already
  }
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
  const profile::VPNProfile& profile = *loaded;
  board.SetServer(profile.VPNServer().Host + ":" + std::to_string(profile.VPNServer().Port));
  DnsSetup dns(o.dns);  // outlives the agent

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
  auto events = agent->EventChan();

  sync::StopSource stop_events;
  std::thread event_task([inputs, events, stop = stop_events.Token()] {
    while (!stop.StopRequested()) {
      sync::RecvStatus status = sync::RecvStatus::kTimeout;
      auto e = events->RecvUntil(Clock::now() + std::chrono::seconds(1), &status, stop);
      if (e && !inputs->Send(Input{Input::Kind::kEvent, *e, 0}, stop)) return;
      if (status == sync::RecvStatus::kClosed && !e) return;
    }
  });

  int exit_code = kExitTunnelError;
  Error connect_error = agent->ConnectProfile(profile);
  // The service holds its own copy for the attempts (each wipes what it used once its open
  // message is written); this one is done with its secrets.
  loaded->WipeSecrets();
  if (connect_error) {
    Fail("connect: " + connect_error.Message());
  } else {
    RunState state;
    bool stopping = false;  // STOPPING=1 was sent
    std::string ready;      // "READY=1\n" to send with the next status line
    auto deadline = Clock::time_point::max();
    for (;;) {
      sync::RecvStatus status = sync::RecvStatus::kTimeout;
      auto input = inputs->RecvUntil(deadline, &status);
      if (!input) {
        Fail("the tunnel did not close within " + std::to_string(kStopTimeout.count()) + " seconds");
        break;
      }
      Reaction reaction;
      switch (input->kind) {
        case Input::Kind::kEvent:
          log::Info("client event: ", input->event);
          board.OnEvent(input->event);
          reaction = OnStatusEvent(state, input->event);
          if (input->event.Type == event::kEventTypeStatus && input->event.Status == event::VPNStatus::Connected) {
            ready = "READY=1\n";
          }
          break;
        case Input::Kind::kSignal:
        case Input::Kind::kDisconnectRequest:
          if (input->kind == Input::Kind::kSignal) {
            log::Info(std::string("received ") + SignalName(input->signal) + ", disconnecting");
          } else {
            log::Info("disconnect requested, disconnecting");
          }
          board.OnStopRequested();
          reaction = OnStopRequested(state);
          if (!stopping) TellServiceManager("STOPPING=1");
          stopping = true;
          if (deadline == Clock::time_point::max()) deadline = Clock::now() + kStopTimeout;
          break;
        case Input::Kind::kRetryScheduled:
          board.OnRetryScheduled(input->wait, input->event.Error, UnixNow());
          break;
        case Input::Kind::kAttemptsExhausted:
          reaction = OnAttemptsExhausted(state);
          break;
      }
      Print(reaction.lines);
      for (const std::string& line : reaction.lines) TellServiceManager(ready + "STATUS=" + line);
      ready.clear();
      if (reaction.disconnect) agent->Disconnect(true);
      // The run ends with the service's final event: a stop during a dial or a retry wait
      // is over when its Disconnected arrives, a reached limit likewise.
      if (!reaction.exit_code) continue;
      exit_code = *reaction.exit_code;
      break;
    }
  }

  // Nothing may wait on the input queue any more; then the tasks and the agent go (the signal
  // task last, as the function returns).
  inputs->Close();
  stop_events.RequestStop();
  event_task.join();
  agent.reset();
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
