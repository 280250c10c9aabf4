// The request socket: a Unix stream socket served by one poll loop.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "common/control/message.h"
#include "common/control/request_socket.h"
#include "common/log/log.h"
#include "common/os/system_error.h"

namespace vexlo::control {

const Error ErrInUse = Error::New("in use");
const Error ErrNotRunning = Error::New("not running");

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source is left at -1, so only one of the two objects closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too: the zeroed structure must keep at least one
  // zero byte after the copy to end the string.
  if (path.size() >= sizeof(address.sun_path)) return Error::New("control socket path is too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

int MillisecondsUntil(Clock::time_point deadline) {
  // Rounding up matters: with 0.4 ms left this gives 1, where rounding down would give 0 and make
  // the caller's poll loop spin until the deadline. A past deadline gives 0, and long waits are
  // cut to 60000, so callers must loop.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Waits until fd is ready for events or the deadline passes; false on the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, MillisecondsUntil(deadline));
    if (n > 0) return true;
    // A poll that ends with nothing ready isn't proof of the deadline, since one wait is capped at
    // a minute; the clock decides.
    if (n == 0 && Clock::now() >= deadline) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Compares the credentials the kernel recorded for the peer with root and this process's effective
// user. If they can't be read, the peer is refused.
bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

}  // namespace

// Holds the server's descriptors and its task. The client list lives inside Run and is touched
// only on that task, so it needs no lock; the other thread reaches the task only through the wake
// pipe and the join.
class RequestServer::Impl {
 public:
  Impl(std::string path, Fd lock, Fd listener, Fd wake_read, Fd wake_write, RequestServerOptions options)
      : path_(std::move(path)),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        options_(options) {}

  ~Impl() {
    // Without Start there is no task to stop. Otherwise one byte in the wake pipe makes Run
    // return, and the join must finish before the members it uses are destroyed.
    if (task_.joinable()) {
      char byte = 1;
      while (write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      task_.join();
    }
    // Only the holder of the lock removes the socket; the lock goes with this object.
    unlink(path_.c_str());
  }

  void Start(Handler handler) {
    // The handler must be in place before the thread exists, because Run reads it without a lock.
    handler_ = std::move(handler);
    task_ = std::thread([this] { Run(); });
  }

  const std::string& Path() const { return path_; }

 private:
  struct Client {
    Fd fd;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t written = 0;
    bool answered = false;  // out holds the whole answer
  };

  // Each pass rebuilds the poll set, serves the ready clients, drops the finished or late ones and
  // only then accepts new ones. Slot 0 is the wake pipe, slot 1 the listener, and clients follow
  // from slot 2 in list order.
  void Run() {
    std::list<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_read_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), POLLIN, 0});
      // The wait ends at the earliest client deadline, so a silent client is dropped on time; with
      // no clients it simply wakes once a minute.
      auto next_deadline = Clock::now() + std::chrono::seconds(60);
      for (const Client& c : clients) {
        fds.push_back({c.fd.get(), static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
        next_deadline = std::min(next_deadline, c.deadline);
      }
      int n = poll(fds.data(), fds.size(), MillisecondsUntil(next_deadline));
      if (n < 0 && errno != EINTR) {
        log::Error("control socket: poll: ", std::strerror(errno));
        return;
      }
      // Returning destroys the local list, which closes every client, answered or not.
      if (fds[0].revents) return;
      auto it = clients.begin();
      // The index and the iterator move in step, so nothing may be added to or removed from
      // clients until this loop is over.
      for (std::size_t i = 2; i < fds.size(); ++i, ++it) {
        if (fds[i].revents) Serve(*it);
      }
      const auto now = Clock::now();
      // A client goes when Serve has closed its descriptor, when its answer is fully written, or
      // when its deadline has passed, even halfway through an answer.
      clients.remove_if([now](const Client& c) {
        return !c.fd || (c.answered && c.written == c.out.size()) || now >= c.deadline;
      });
      // New clients have no slot in fds yet, so they are accepted last and first polled in the
      // next pass.
      if (fds[1].revents & POLLIN) Accept(clients);
    }
  }

  void Accept(std::list<Client>& clients) {
    for (;;) {
      // Accepted sockets don't inherit the listener's non-blocking mode on Linux, so it is asked
      // for here; Serve relies on EAGAIN to leave its loops.
      Fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          log::Warn("control socket: accept: ", std::strerror(errno));
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The connection is accepted before it is refused, so that it leaves the queue; fd closes it
      // on continue.
      if (clients.size() >= options_.max_clients) {
        log::Warn("control socket: too many clients, one refused");
        continue;
      }
      if (!PeerAllowed(fd.get())) {
        log::Warn("control socket: a client of another user refused");
        continue;
      }
      // The deadline is fixed at accept and covers both request and answer; later progress doesn't
      // extend it.
      clients.push_back(Client{std::move(fd), Clock::now() + options_.client_deadline, {}, {}, 0, false});
    }
  }

  // Reads what has come, answers a whole request, writes what the socket takes.
  void Serve(Client& c) {
    if (!c.answered) {
      char buffer[4096];
      bool ended = false;
      for (;;) {
        ssize_t got = read(c.fd.get(), buffer, sizeof(buffer));
        if (got > 0) {
          c.in.append(buffer, static_cast<std::size_t>(got));
          // An oversized request stops the reading, so c.in holds at most one buffer more than the
          // limit: 65536 + 4096 bytes. It still goes to the handler, which can answer with an
          // error.
          if (c.in.size() > kMaxMessageSize || c.in.find('\n') != std::string::npos) break;
          continue;
        }
        if (got == 0) {
          ended = true;
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        c.fd.Reset();
        return;
      }
      const bool whole = ended || c.in.size() > kMaxMessageSize || c.in.find('\n') != std::string::npos;
      // A partial request stays in c.in until the next time poll reports the socket ready.
      if (!whole) return;
      // One connection carries one request, so anything after the first newline is dropped.
      if (auto newline = c.in.find('\n'); newline != std::string::npos) c.in.resize(newline + 1);
      if (c.in.empty() && ended) {
        c.fd.Reset();  // a probe that sent nothing
        return;
      }
      // This runs on the polling task: while the handler works, no other client is served. Setting
      // answered then makes Run poll this client for writing instead of reading.
      c.out = handler_(c.in);
      c.answered = true;
    }
    while (c.written < c.out.size()) {
      // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE, which
      // would by default end the process.
      ssize_t sent = send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (sent > 0) {
        c.written += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // The socket is full; written keeps the position and the next POLLOUT resumes from there.
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.fd.Reset();
      return;
    }
  }

  const std::string path_;
  // The lock lasts as long as this descriptor is open. Members are destroyed in reverse order, so
  // the listener is closed before the lock is released.
  const Fd lock_;
  const Fd listener_;
  const Fd wake_read_;
  const Fd wake_write_;
  const RequestServerOptions options_;
  Handler handler_;   // set by Start, before the task
  std::thread task_;  // started by Start
};

Result<std::unique_ptr<RequestServer>> RequestServer::Bind(const std::string& path, const std::string& lock_path,
                                                           RequestServerOptions options,
                                                           std::optional<SocketOwner> owner) {
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return os::SystemError("open " + lock_path, errno);
  // LOCK_NB reports a held lock at once instead of waiting. The kernel drops the lock when its
  // holder dies, so a leftover lock file doesn't block a new server.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ErrInUse;
    return os::SystemError("lock " + lock_path, errno);
  }
  if (owner && fchown(lock.get(), owner->uid, owner->gid) != 0) return os::SystemError("chown " + lock_path, errno);

  // Holding the lock, any socket file there is a dead process's.
  auto address = Address(path);
  if (!address) return address.error();
  // bind fails on a path that exists, so the old file must go first, and only after the lock is
  // won.
  if (unlink(path.c_str()) == 0) log::Info("removed the stale control socket ", path);
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return os::SystemError("socket", errno);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return os::SystemError("bind " + path, errno);
  }
  // Nobody can connect before listen, so the mode and owner are in force before the first client.
  if (chmod(path.c_str(), 0600) != 0 || (owner && lchown(path.c_str(), owner->uid, owner->gid) != 0) ||
      listen(listener.get(), 16) != 0) {
    // No Impl exists yet to remove the socket file, so failures from here on must do it
    // themselves. The error is built first because unlink may change errno.
    Error e = os::SystemError("listen " + path, errno);
    unlink(path.c_str());
    return e;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    Error e = os::SystemError("pipe", errno);
    unlink(path.c_str());
    return e;
  }
  auto impl = std::make_unique<Impl>(path, std::move(lock), std::move(listener), Fd(pipe_fds[0]), Fd(pipe_fds[1]),
                                     options);
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<RequestServer>(new RequestServer(std::move(impl)));
}

RequestServer::RequestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
RequestServer::~RequestServer() = default;
void RequestServer::Start(Handler handler) { impl_->Start(std::move(handler)); }
const std::string& RequestServer::Path() const { return impl_->Path(); }

Result<std::string> Exchange(const std::string& path, std::string_view text, std::chrono::milliseconds timeout) {
  // One deadline covers sending and reading together, so time spent on the request shortens the
  // wait for the answer.
  const auto deadline = Clock::now() + timeout;
  auto address = Address(path);
  if (!address) return address.error();
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return os::SystemError("socket", errno);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it.
    if (errno == ENOENT || errno == ECONNREFUSED) return ErrNotRunning;
    // A Unix socket whose queue of connections is full refuses at once (EAGAIN).
    return os::SystemError("connect " + path, errno);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t sent = send(fd.get(), text.data() + written, text.size() - written, MSG_NOSIGNAL);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd.get(), POLLOUT, deadline)) return Error::New("write " + path + ": timed out");
    } else {
      return os::SystemError("write " + path, errno);
    }
  }
  // Closing only the sending side lets the server see the end of a request without a newline,
  // while the answer can still be read.
  shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof(buffer));
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      if (answer.size() > kMaxMessageSize) break;  // the decoder names the fault
    } else if (got == 0) {
      // The server's close marks the end of the answer; a newline isn't looked for.
      break;
    } else if (errno == EINTR) {
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd.get(), POLLIN, deadline)) return Error::New("read " + path + ": timed out");
    } else {
      return os::SystemError("read " + path, errno);
    }
  }
  if (answer.empty()) return Error::New(path + " closed without an answer");
  return answer;
}

}  // namespace vexlo::control
