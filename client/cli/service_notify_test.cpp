/*
 * Sends readiness messages to real AF_UNIX sockets and reads them back in the same thread.
 * Listener plays the service manager's end, and the fixture gives each test a temporary directory
 * for its socket path. A listener has to be bound before the send; the datagram then waits in its
 * queue until Receive takes it.
 */
#include "client/cli/service_notify.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace vexlo::cli {
namespace {

// A datagram socket bound to name (a path, or '@' and an abstract name).
class Listener {
 public:
  // A failed socket or bind shows only in bound(), so tests check that first. The name must be
  // non-empty and fit in sun_path, as nothing here checks its length.
  explicit Listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram, waiting at most 5 s; empty when none came.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char buffer[512];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  bool Empty() {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes poll return at once; the result 0 means nothing is queued.
    return poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/service_notify_test.XXXXXX";
    // mkdtemp writes the final name over the X's, so pattern must be a writable array and is
    // copied only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Closing a bound socket leaves its file behind, and rmdir needs an empty directory. Where no
    // file was made, the failed unlink does no harm.
    unlink((dir_ + "/notify").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ServiceNotify, SendsOneDatagramToAPathOrAnAbstractName) {
  // The abstract name borrows the unique directory name without its leading slash, so runs side by
  // side do not collide.
  const std::string names[] = {dir_ + "/notify", "@" + dir_.substr(1) + "/abstract"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ASSERT_TRUE(listener.bound()) << std::strerror(errno);
    ASSERT_FALSE(NotifyServiceManager(name, "READY=1\nSTATUS=VPN is now connected"));
    EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=VPN is now connected");
    ASSERT_FALSE(NotifyServiceManager(name, "STOPPING=1"));
    EXPECT_EQ(listener.Receive(), "STOPPING=1");
    EXPECT_TRUE(listener.Empty());
  }
}

TEST_F(ServiceNotify, FollowsTheEnvironment) {
  const std::string name = dir_ + "/notify";
  Listener listener(name);
  ASSERT_TRUE(listener.bound());
  // Cleared first, since the test process may have inherited the variable from its surroundings.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));  // unset: nothing sent, no error
  EXPECT_TRUE(listener.Empty());
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(listener.Receive(), "READY=1");
}

TEST_F(ServiceNotify, ReportsUnusableSockets) {
  // One case for each failure: no socket at the path, a name starting with neither '/' nor '@',
  // and 201 bytes, too long for sun_path.
  const std::string cases[] = {dir_ + "/nobody-listens", "relative/name", "/" + std::string(200, 'x')};
  for (const std::string& name : cases) {
    EXPECT_TRUE(NotifyServiceManager(name, "READY=1")) << name;
  }
}

}  // namespace
}  // namespace vexlo::cli
