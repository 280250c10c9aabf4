// Interruptible, bounded input over poll and an eventfd.
#include "client/cli/interruptible_input.h"
#include "common/os/system_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vexlo::cli {
namespace {

// Reads input in bounded chunks while staying ready to stop. Each read is preceded by a poll on
// both the input and the stop signal's eventfd, so a raised signal ends the wait from another
// thread. ReadFileAtMost opens the path, leaves the loop to ReadAtMost and turns its errors into
// ones that name the path.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

const Error ErrInterrupted = Error::New("interrupted");
const Error ErrTooLarge = Error::New("input is too large");

Result<std::unique_ptr<StopSignal>> StopSignal::New() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return os::SystemError("eventfd", errno);
  return std::unique_ptr<StopSignal>(new StopSignal(fd));
}

StopSignal::~StopSignal() { close(fd_); }

void StopSignal::Raise(int signal) {
  int none = 0;
  // Succeeds only while the value is 0, so SIGHUP followed by SIGINT stays SIGHUP. Stored before
  // the write below, so a woken waiter already finds it in Raised().
  signal_.compare_exchange_strong(none, signal);
  std::uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);  // the counter is never read back, so fd_ stays readable
}

Error WaitReadable(int fd, const StopSignal* stop) {
  for (;;) {
    // poll ignores an entry whose descriptor is -1, so a null stop leaves only the input to wait
    // for.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return os::SystemError("poll", errno);
    }
    // Tested before the input, so a stop wins when both are ready.
    if (fds[1].revents != 0) return ErrInterrupted;
    if (fds[0].revents & POLLNVAL) return os::SystemError("poll", EBADF);
    if (fds[0].revents != 0) return Error();  // input, its end (POLLHUP) or an error to read
  }
}

Result<std::string> ReadAtMost(int fd, std::size_t limit, const StopSignal* stop) {
  std::string out;
  for (;;) {
    if (Error e = WaitReadable(fd, stop)) return e;
    // The extra byte tells a full input from one too long. With a limit of 1048576, 16 full chunks
    // leave want at 1: reading 0 bytes then means success, reading 1 means ErrTooLarge.
    const std::size_t want = std::min(kChunk, limit + 1 - out.size());
    const std::size_t had = out.size();
    out.resize(had + want);
    ssize_t n = read(fd, out.data() + had, want);
    out.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os::SystemError("read", errno);
    }
    if (out.size() > limit) return ErrTooLarge;
  }
}

Result<std::string> ReadFileAtMost(const std::string& path, std::size_t limit, const StopSignal* stop) {
  // Non-blocking, so that opening a FIFO does not wait for a writer outside the poll.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os::SystemError("cannot read " + path, errno);
  auto text = ReadAtMost(fd, limit, stop);
  close(fd);
  // An interruption is passed on unwrapped, for callers that test for it.
  if (text || text.error().Is(ErrInterrupted)) return text;
  if (text.error().Is(ErrTooLarge)) return Error::New(path + " is larger than " + std::to_string(limit) + " bytes");
  return Wrap("cannot read " + path + ": ", text.error());
}

}  // namespace vexlo::cli
