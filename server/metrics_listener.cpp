// The metrics listener's one task: a poll loop over the listening socket, a wake-up descriptor
// and the open connections, each with its deadline, what it has sent and what is left to write.
#include "server/metrics_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "server/metrics.h"

namespace vexlo::server {
namespace {

using Clock = std::chrono::steady_clock;

// Answers HTTP requests from a single thread. Start parses the address, opens the listening socket
// and an eventfd, and hands both to a Task, whose thread stays in Run until the destructor writes
// to the eventfd. Each poll round passes the open connections through Serve, which gathers a
// request head, has Answer build the reply and sends it in as many pieces as the socket takes. The
// connection list belongs to that thread; the destructor touches it only after the join.
struct Connection {
  int fd = -1;
  // Set at accept and not extended by traffic, so a client that trickles bytes still loses its
  // place on time.
  Clock::time_point deadline;
  std::string request;
  std::string reply;  // set once the request is complete; written until empty
  std::size_t written = 0;
};

// extra_header must bring its own line end, because the blank line that closes the head follows it
// directly.
std::string Reply(std::string_view status, std::string_view content_type, std::string_view body,
                  std::string_view extra_header = {}) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  out += "\r\nConnection: close\r\n";
  out += extra_header;
  out += "\r\n";
  out += body;
  return out;
}

// The answer to a whole request head.
std::string Answer(std::string_view head, const MetricsListener::Render& render) {
  // The head comes without its closing blank line, so a request with no header fields has no line
  // end at all; find then returns npos and substr takes everything.
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t first = line.find(' ');
  // With no first space, second becomes npos as well, so the one check below covers both: "hello"
  // ends there with 400.
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.substr(second + 1).rfind("HTTP/1.", 0) != 0) {
    return Reply("400 Bad Request", "text/plain", "bad request\n");
  }
  std::string_view method = line.substr(0, first);
  // In "GET /metrics?name=x HTTP/1.0" the spaces are at 3 and 19, so the target is the 15
  // characters from 4; the query is then cut off and does not affect the answer.
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view path = target.substr(0, target.find('?'));
  // The path is checked before the method, so a POST to another path gets 404, not 405.
  if (path != "/metrics") return Reply("404 Not Found", "text/plain", "only /metrics is served here\n");
  if (method != "GET") return Reply("405 Method Not Allowed", "text/plain", "only GET\n", "Allow: GET\r\n");
  // The only place that calls render. It runs on the listener's thread, so the other connections
  // wait until it returns.
  return Reply("200 OK", kMetricsContentType, render());
}

// A non-blocking listening socket on a numeric address.
Result<int> Listen(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: getaddrinfo makes no name lookup, so starting cannot hang on DNS, and a host
  // name is an error.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return Error::New("not a numeric address: " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    int error = errno;
    close(fd);
    return Error::New("listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(error));
  }
  return fd;
}

}  // namespace

class MetricsListener::Task {
 public:
  Task(int listener, int wake, Render render, Limits limits)
      : listener_(listener), wake_(wake), render_(std::move(render)), limits_(limits) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Task() {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    // The join comes before any close: the thread may still be using these descriptors, and a
    // closed number can be handed out again. It also waits for a render in progress.
    thread_.join();
    for (Connection& c : connections_) close(c.fd);
    close(listener_);
    close(wake_);
  }

 private:
  void Run() {
    for (;;) {
      // Rebuilt every round with fixed places: 0 is the wake-up, 1 the listener, and connection i
      // sits at i + 2.
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(60);
      for (const Connection& c : connections_) {
        fds.push_back({c.fd, static_cast<short>(c.reply.empty() ? POLLIN : POLLOUT), 0});
        if (c.deadline < next) next = c.deadline;
      }
      // The cast rounds down, so 1 is added to keep poll from waking just before the deadline and
      // spinning: 299.6 ms becomes 300. A deadline already past gives a negative number, which
      // poll would take as no time limit, hence the clamp to 0.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
      // An interrupted poll is not a failure: the round goes on with no events and still checks
      // the deadlines.
      if (ready < 0 && errno != EINTR) {
        log::Error("metrics listener: poll: ", std::strerror(errno));
        return;
      }
      if (fds[0].revents != 0) return;
      // Connections first, by their place in fds, before the list changes.
      std::vector<Connection> kept;
      now = Clock::now();
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        Connection& c = connections_[i];
        // Serve runs before the deadline is looked at, so a connection that is ready gets one last
        // step even in the round that closes it.
        if (Serve(c, fds[i + 2].revents) && now < c.deadline) {
          kept.push_back(std::move(c));
        } else {
          close(c.fd);
        }
      }
      connections_ = std::move(kept);
      // Last, because a new connection has no entry in this round's fds. One accept per round is
      // enough: poll reports the listener again while others are waiting.
      if (fds[1].revents & POLLIN) Accept();
    }
  }

  void Accept() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // the peer gave up already, or no descriptor now: the next poll retries
    // Accepted first and then closed, because a connection left in the backlog would make every
    // poll return at once.
    if (connections_.size() >= limits_.max_connections) {
      close(fd);
      return;
    }
    connections_.push_back(Connection{fd, Clock::now() + limits_.timeout, {}, {}, 0});
  }

  // Moves one connection on; false once it is done with (answered whole, or gone).
  bool Serve(Connection& c, short revents) {
    // POLLHUP is not tested here, as bytes sent before the hang-up can still be read; recv returns
    // 0 after them.
    if (revents & (POLLERR | POLLNVAL)) return false;
    if (c.reply.empty()) {
      if (!(revents & (POLLIN | POLLHUP))) return true;
      char buffer[2048];
      ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      c.request.append(buffer, static_cast<std::size_t>(n));
      // Searches all the bytes so far, since the blank line may be split between two reads.
      std::size_t end = c.request.find("\r\n\r\n");
      if (end == std::string::npos) {
        // A head of exactly max_request bytes may still go on; one more byte without an end brings
        // the 431. The request thus never holds more than the limit plus one buffer.
        if (c.request.size() <= limits_.max_request) return true;
        c.reply = Reply("431 Request Header Fields Too Large", "text/plain", "request too large\n");
      } else if (end + 4 > limits_.max_request) {
        c.reply = Reply("431 Request Header Fields Too Large", "text/plain", "request too large\n");
      } else {
        c.reply = Answer(std::string_view(c.request).substr(0, end), render_);
      }
      // Anything after the head, such as a body, is dropped. From here on the reply is not empty,
      // which is what switches the connection from reading to writing.
      c.request.clear();
    }
    // Tried at once, without waiting for POLLOUT, so a short reply usually leaves in the round
    // that read the request. MSG_NOSIGNAL turns a vanished peer into an error instead of a
    // SIGPIPE.
    ssize_t n = send(c.fd, c.reply.data() + c.written, c.reply.size() - c.written, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.written += static_cast<std::size_t>(n);
    if (c.written < c.reply.size()) return true;
    shutdown(c.fd, SHUT_WR);
    return false;
  }

  const int listener_;
  const int wake_;
  const Render render_;
  const Limits limits_;
  std::vector<Connection> connections_;  // the task's own
  std::thread thread_;                   // last: started once the rest is set
};

MetricsListener::MetricsListener(std::unique_ptr<Task> task, std::uint16_t port)
    : task_(std::move(task)), port_(port) {}

// Defined here, where Task is a complete type, as unique_ptr needs to delete it. Destroying task_
// is what stops the thread.
MetricsListener::~MetricsListener() = default;

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address, Render render,
                                                                Limits limits) {
  // The last colon, because an IPv6 address has colons of its own; its brackets come off below.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return Error::New("--metrics: expected ADDRESS:PORT");
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  std::string_view digits = std::string_view(address).substr(colon + 1);
  // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) return Error::New("--metrics: bad port in " + address);
  for (char d : digits) {
    if (d < '0' || d > '9') return Error::New("--metrics: bad port in " + address);
    port = port * 10 + static_cast<unsigned>(d - '0');
  }
  if (port > 65535) return Error::New("--metrics: bad port in " + address);
  auto listener = Listen(host, static_cast<std::uint16_t>(port));
  if (!listener) return Wrap("metrics listener: ", listener.error());
  int fd = *listener;
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  // Asks for the port actually bound, which differs from the requested one when that was 0; Port()
  // reports it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::uint16_t bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // No Task owns the socket yet, so it is closed by hand. Once the Task exists, its destructor
    // closes both descriptors.
    close(fd);
    return Error::New(std::string("metrics listener: eventfd: ") + std::strerror(errno));
  }
  auto task = std::make_unique<Task>(fd, wake, std::move(render), limits);
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(task), bound_port));
}

}  // namespace vexlo::server
