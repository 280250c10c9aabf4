#include "bench/loadgen/tunnel_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <thread>

#include "bench/loadgen/load_logic.h"
#include "common/protocols/simpletunnelext/frame_assembler.h"
#include "common/protocols/simpletunnelext/message.h"
#include "common/protocols/simpletunnelext/open_request.h"

namespace vexlo::loadgen {
namespace {

namespace ste = simpletunnelext;
using Clock = std::chrono::steady_clock;

std::string OpenSslError(const std::string& what) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

Result<std::shared_ptr<SSL_CTX>> MakeContext(const DriverOptions& o) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error::New(OpenSslError("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Idle tunnels keep no read or write buffer of their own.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_load_verify_locations(ctx.get(), o.ca_file.c_str(), nullptr) != 1) {
    return Error::New(OpenSslError("--ca " + o.ca_file));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert_file.c_str()) != 1) {
    return Error::New(OpenSslError("--cert " + o.cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error::New(OpenSslError("--key " + o.key_file));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The server's certificate must name its address.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), o.server_ip.c_str()) != 1) {
    return Error::New(OpenSslError("the server address " + o.server_ip));
  }
  return ctx;
}

// A UDP datagram to the discard port, from the tunnel's address to the server's.
std::vector<std::uint8_t> MakePacket(std::uint32_t from, std::uint32_t to, int size) {
  size = std::max(size, 28);
  std::vector<std::uint8_t> p(static_cast<std::size_t>(size), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(from >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(to >> (24 - 8 * i));
  }
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = 0x30;  // source port 12345
  p[21] = 0x39;
  p[23] = 9;  // discard
  p[24] = static_cast<std::uint8_t>((size - 20) >> 8);
  p[25] = static_cast<std::uint8_t>(size - 20);
  return p;  // UDP checksum 0: none
}

std::uint32_t ParseIPv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

enum class State { kWaiting, kConnecting, kHandshaking, kOpening, kConnected, kDone };

struct Tunnel {
  TunnelResult result;
  State state = State::kWaiting;
  int fd = -1;
  SSL* ssl = nullptr;
  ste::FrameAssembler in;
  std::vector<std::uint8_t> out;  // frames not yet taken by SSL_write
  std::uint64_t generation = 0;   // timers of an earlier connection are stale
  int failures = 0;               // attempts in a row that ended without a tunnel
  Clock::time_point first_attempt{};
  bool started = false;
  std::int64_t identifier = 0;
  std::uint32_t address = 0, server_address = 0;
};

enum class TimerKind { kStart, kDeadline, kPing, kPacket };
struct Timer {
  Clock::time_point when;
  int tunnel;
  std::uint64_t generation;
  TimerKind kind;
  bool operator>(const Timer& other) const { return when > other.when; }
};

class Loop {
 public:
  Loop(const DriverOptions& o, std::shared_ptr<SSL_CTX> ctx, Progress& progress, std::vector<int> indexes)
      : o_(o), ctx_(std::move(ctx)), progress_(progress), rng_(static_cast<std::uint64_t>(indexes.empty() ? 0 : indexes[0])) {
    limit_ = o_.concurrency == 0 ? 0 : std::max(1, o_.concurrency / std::max(1, o_.threads));
    tunnels_.resize(indexes.size());
    const auto now = Clock::now();
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      tunnels_[i].result.index = indexes[i];
      timers_.push(Timer{now, static_cast<int>(i), 0, TimerKind::kStart});
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ~0ull;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(o_.server_port);
    server_.sin_addr.s_addr = htonl(ParseIPv4(o_.server_ip));
    thread_ = std::thread([this] { Run(); });
  }

  std::vector<TunnelResult> Stop() {
    stop_.store(true);
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    std::vector<TunnelResult> out;
    for (Tunnel& t : tunnels_) {
      t.result.connected = t.state == State::kConnected;
      Disconnect(t);
      out.push_back(t.result);
    }
    close(epoll_);
    close(wake_);
    return out;
  }

 private:
  void Run() {
    std::vector<epoll_event> events(256);
    while (!stop_.load()) {
      int timeout_ms = 1000;
      const auto now = Clock::now();
      if (!timers_.empty()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.top().when - now).count();
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(wait + 1, 0, 1000));
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == ~0ull) continue;
        const int index = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        const auto generation = events[i].data.u64 >> 32;
        Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
        if ((t.generation & 0xffffffffu) != generation || t.fd < 0) continue;
        OnReady(index, events[i].events);
      }
      RunTimers();
      StartReady();
    }
  }

  void RunTimers() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.top().when <= now) {
      const Timer timer = timers_.top();
      timers_.pop();
      Tunnel& t = tunnels_[static_cast<std::size_t>(timer.tunnel)];
      if (timer.generation != t.generation) continue;
      switch (timer.kind) {
        case TimerKind::kStart:
          if (t.state == State::kWaiting) ready_.push_back(timer.tunnel);
          break;
        case TimerKind::kDeadline:
          if (t.state == State::kConnecting || t.state == State::kHandshaking || t.state == State::kOpening) {
            Failed(timer.tunnel, /*busy=*/false);
          }
          break;
        case TimerKind::kPing:
          if (t.state == State::kConnected) {
            ste::TunnelMessage ping;
            ping.Command = ste::TunnelCommandPing;
            Send(timer.tunnel, ping);
            timers_.push(Timer{now + o_.ping_interval, timer.tunnel, t.generation, TimerKind::kPing});
          }
          break;
        case TimerKind::kPacket:
          if (t.state == State::kConnected) {
            ste::TunnelMessage packets;
            packets.Identifier = t.identifier;
            packets.Command = ste::TunnelCommandPackets;
            packets.Options = 1;
            packets.Packets.push_back(ste::MakePacket(MakePacket(t.address, t.server_address, o_.packet_size)));
            if (Send(timer.tunnel, packets)) progress_.packets_sent.fetch_add(1);
            const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o_.packet_rate));
            timers_.push(Timer{now + gap, timer.tunnel, t.generation, TimerKind::kPacket});
          }
          break;
      }
    }
  }

  void StartReady() {
    while (!ready_.empty() && (limit_ == 0 || in_flight_ < limit_)) {
      const int index = ready_.front();
      ready_.pop_front();
      Attempt(index);
    }
  }

  std::uint64_t Tag(int index) const {
    return (tunnels_[static_cast<std::size_t>(index)].generation & 0xffffffffu) << 32 | static_cast<std::uint32_t>(index);
  }

  void Watch(int index, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = Tag(index);
    epoll_ctl(epoll_, op, tunnels_[static_cast<std::size_t>(index)].fd, &ev);
  }

  void Attempt(int index) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    const auto now = Clock::now();
    if (!t.started) {
      t.started = true;
      t.first_attempt = now;
    }
    ++t.result.attempts;
    ++t.generation;
    ++in_flight_;
    t.state = State::kConnecting;
    t.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    timers_.push(Timer{now + o_.attempt_timeout, index, t.generation, TimerKind::kDeadline});
    if (t.fd < 0) return Failed(index, false);
    const int on = 1;
    setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (o_.first_source != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(o_.first_source + static_cast<std::uint32_t>(t.result.index));
      if (bind(t.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Failed(index, false);
    }
    if (connect(t.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS) {
      return Failed(index, false);
    }
    Watch(index, EPOLLOUT | EPOLLIN, EPOLL_CTL_ADD);
  }

  void OnReady(int index, std::uint32_t events) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    if (t.state == State::kConnecting) {
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return Failed(index, false);
      if (!(events & EPOLLOUT)) return;
      t.ssl = SSL_new(ctx_.get());
      if (!t.ssl || SSL_set_fd(t.ssl, t.fd) != 1) return Failed(index, false);
      SSL_set_connect_state(t.ssl);
      t.state = State::kHandshaking;
    }
    if (t.state == State::kHandshaking) return Handshake(index);
    if (events & EPOLLOUT) {
      if (!Flush(index)) return;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Receive(index);
  }

  void Handshake(int index) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    const int rc = SSL_do_handshake(t.ssl);
    if (rc != 1) {
      const int error = SSL_get_error(t.ssl, rc);
      if (error == SSL_ERROR_WANT_READ) return Watch(index, EPOLLIN, EPOLL_CTL_MOD);
      if (error == SSL_ERROR_WANT_WRITE) return Watch(index, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
      ERR_clear_error();
      return Failed(index, false);
    }
    t.state = State::kOpening;
    Watch(index, EPOLLIN, EPOLL_CTL_MOD);
    const std::string user = o_.user_prefix + std::to_string(o_.first_user + t.result.index);
    if (!Send(index, ste::NewOpenRequest(user, o_.password, "", "linux"))) return;
    Receive(index);  // the server may have written already
  }

  // Queues one frame and writes what the connection takes now; false when the attempt ended.
  bool Send(int index, const ste::TunnelMessage& message) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    std::vector<std::uint8_t> frame;
    if (ste::EncodeFrame(message, frame)) return true;  // cannot happen for these messages
    if (t.out.size() > (1u << 20)) return true;         // the server stopped reading: drop
    t.out.insert(t.out.end(), frame.begin(), frame.end());
    std::fill(frame.begin(), frame.end(), 0);  // the open request holds a password
    return Flush(index);
  }

  bool Flush(int index) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    std::size_t done = 0;
    while (done < t.out.size()) {
      const int n = SSL_write(t.ssl, t.out.data() + done, static_cast<int>(std::min<std::size_t>(t.out.size() - done, 1 << 16)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(t.ssl, n);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
      ERR_clear_error();
      Ended(index);
      return false;
    }
    std::fill(t.out.begin(), t.out.begin() + static_cast<std::ptrdiff_t>(done), 0);
    t.out.erase(t.out.begin(), t.out.begin() + static_cast<std::ptrdiff_t>(done));
    if (t.out.empty()) t.out.shrink_to_fit();
    Watch(index, t.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return true;
  }

  void Receive(int index) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    const std::uint64_t generation = t.generation;
    for (;;) {
      const int n = SSL_read(t.ssl, scratch_, sizeof scratch_);
      if (n <= 0) {
        const int error = SSL_get_error(t.ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        ERR_clear_error();
        return Ended(index);  // the stream ended or broke
      }
      t.in.Feed({scratch_, static_cast<std::size_t>(n)});
      while (auto body = t.in.Take()) {
        ste::DecodedMessage decoded = ste::DecodeMessage(std::move(body));
        if (decoded.error) return Ended(index);
        Handle(index, decoded.message);
        if (t.generation != generation || t.fd < 0) return;
      }
      if (t.in.Fault()) return Ended(index);
    }
  }

  void Handle(int index, const ste::TunnelMessage& message) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    const bool opened = t.state == State::kConnected;
    if (opened && message.Command == ste::TunnelCommandPackets) {
      progress_.packets_received.fetch_add(static_cast<std::int64_t>(message.Packets.size()));
    }
    switch (Judge(message, opened)) {
      case Verdict::kWait:
        return;
      case Verdict::kConnected: {
        --in_flight_;
        t.state = State::kConnected;
        t.failures = 0;
        t.identifier = message.Identifier;
        t.result.address = message.Configuration.IPv4.Address;
        t.address = ParseIPv4(message.Configuration.IPv4.Address);
        t.server_address = ParseIPv4(message.Configuration.IPv4.ServerAddress);
        const auto now = Clock::now();
        if (t.result.connect_ms < 0) {
          t.result.connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.first_attempt).count();
          progress_.settled.fetch_add(1);
        }
        progress_.connected.fetch_add(1);
        timers_.push(Timer{now + o_.ping_interval, index, t.generation, TimerKind::kPing});
        if (o_.packet_rate > 0) {
          // Spread the first packets over one period, so the tunnels do not send in step.
          const double offset = std::uniform_real_distribution<double>(0, 1.0 / o_.packet_rate)(rng_);
          timers_.push(Timer{now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset)),
                             index, t.generation, TimerKind::kPacket});
        }
        return;
      }
      case Verdict::kRefused:
        --in_flight_;
        t.result.refused = message.ResultCode;
        Disconnect(t);
        t.state = State::kDone;
        progress_.refused.fetch_add(1);
        progress_.settled.fetch_add(1);
        return;
      case Verdict::kBusy:
        return Failed(index, /*busy=*/true);
      case Verdict::kClosed:
        return Ended(index);
    }
  }

  // The connection ended: a lost tunnel or a failed attempt.
  void Ended(int index) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    if (t.state != State::kConnected) return Failed(index, false);
    progress_.connected.fetch_sub(1);
    progress_.lost.fetch_add(1);
    ++t.result.lost;
    Disconnect(t);
    t.state = State::kWaiting;
    t.failures = 1;
    Retry(index);
  }

  // An attempt ended before the open result.
  void Failed(int index, bool busy) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    --in_flight_;
    Disconnect(t);
    if (busy) {
      ++t.result.busy;
      progress_.busy.fetch_add(1);
    } else {
      ++t.result.dropped;
      progress_.dropped.fetch_add(1);
    }
    ++t.failures;
    if (o_.max_attempts > 0 && t.failures >= o_.max_attempts) {
      t.state = State::kDone;
      t.result.gave_up = true;
      progress_.gave_up.fetch_add(1);
      if (t.result.connect_ms < 0) progress_.settled.fetch_add(1);
      return;
    }
    t.state = State::kWaiting;
    Retry(index);
  }

  void Retry(int index) {
    Tunnel& t = tunnels_[static_cast<std::size_t>(index)];
    ++t.generation;
    const double unit = std::uniform_real_distribution<double>(0, 1)(rng_);
    timers_.push(Timer{Clock::now() + RetryDelay(t.failures, unit), index, t.generation, TimerKind::kStart});
  }

  void Disconnect(Tunnel& t) {
    if (t.ssl) {
      SSL_free(t.ssl);
      t.ssl = nullptr;
    }
    if (t.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, t.fd, nullptr);
      close(t.fd);
      t.fd = -1;
    }
    std::fill(t.out.begin(), t.out.end(), 0);
    t.out.clear();
    t.out.shrink_to_fit();
    t.in = ste::FrameAssembler();
  }

  const DriverOptions& o_;
  std::shared_ptr<SSL_CTX> ctx_;
  Progress& progress_;
  std::mt19937_64 rng_;
  int limit_ = 0;
  int in_flight_ = 0;
  std::vector<Tunnel> tunnels_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::deque<int> ready_;
  sockaddr_in server_{};
  int epoll_ = -1;
  int wake_ = -1;
  std::uint8_t scratch_[16384];
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it uses everything above
};

class Loops final : public Driver {
 public:
  Loops(DriverOptions options, std::shared_ptr<SSL_CTX> ctx, Progress& progress) : options_(std::move(options)) {
    const int threads = std::max(1, std::min(options_.threads, options_.count));
    for (int t = 0; t < threads; ++t) {
      std::vector<int> mine;
      for (int i = t; i < options_.count; i += threads) mine.push_back(i);
      loops_.push_back(std::make_unique<Loop>(options_, ctx, progress, std::move(mine)));
    }
  }
  std::vector<TunnelResult> Stop() override {
    std::vector<TunnelResult> all(static_cast<std::size_t>(options_.count));
    for (auto& loop : loops_) {
      for (TunnelResult& r : loop->Stop()) all[static_cast<std::size_t>(r.index)] = std::move(r);
    }
    loops_.clear();
    return all;
  }
  ~Loops() override {
    if (!loops_.empty()) Stop();
  }

 private:
  DriverOptions options_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace

Result<std::unique_ptr<Driver>> Driver::Start(const DriverOptions& options, Progress& progress) {
  if (ParseIPv4(options.server_ip) == 0) return Error::New("--server: not an IPv4 address: " + options.server_ip);
  auto ctx = MakeContext(options);
  if (!ctx) return ctx.error();
  return std::unique_ptr<Driver>(std::make_unique<Loops>(options, *ctx, progress));
}

}  // namespace vexlo::loadgen
