// The tunnel socket's tuning: each option set with its value, each refusal left quietly, and
// the options a real socket takes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/net/socket.h"
#include "common/net/tunnel_socket.h"

namespace vexlo::net {
namespace {

// Records every option asked for and refuses the names in refused (as the system does for an
// option it lacks, or a congestion control whose module is missing).
class FakeSetter final : public SocketOptionSetter {
 public:
  explicit FakeSetter(std::set<int> refused) : refused_(std::move(refused)) {}
  bool Set(int level, int name, const void* value, std::size_t size) override {
    EXPECT_EQ(level, IPPROTO_TCP);
    if (name == TCP_CONGESTION) {
      congestion = std::string(static_cast<const char*>(value), size);
    } else {
      EXPECT_EQ(size, sizeof(int));
      int v = 0;
      std::memcpy(&v, value, sizeof v);
      ints.emplace_back(name, v);
    }
    return refused_.count(name) == 0;
  }
  std::string congestion;
  std::vector<std::pair<int, int>> ints;

 private:
  std::set<int> refused_;
};

constexpr int kRtoMin = 45;    // TCP_RTO_MIN_US
constexpr int kDelackMax = 46; // TCP_DELACK_MAX_US

TEST(TunnelSocket, EachOptionIsAskedForAndARefusalLeavesTheRestInPlace) {
  struct Case {
    const char* name;
    std::set<int> refused;
    TunnelTuning want;
  };
  const Case cases[] = {
      {"everything taken", {}, {"bbr", true, true, true}},
      {"no BBR in this kernel: the system's congestion control stays", {TCP_CONGESTION}, {"", true, true, true}},
      {"a kernel before the socket time-out options", {kRtoMin, kDelackMax}, {"bbr", true, false, false}},
      {"nothing taken", {TCP_CONGESTION, TCP_NOTSENT_LOWAT, kRtoMin, kDelackMax}, {"", false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetter setter(c.refused);
    TunnelTuning got = ApplyTunnelTuning(setter);
    EXPECT_EQ(got.String(), c.want.String());
    // Every option is asked for whatever was refused before it.
    EXPECT_EQ(setter.congestion, "bbr");
    EXPECT_EQ(setter.ints, (std::vector<std::pair<int, int>>{{TCP_NOTSENT_LOWAT, 512 * 1024},
                                                              {kRtoMin, 10'000},
                                                              {kDelackMax, 8'000}}));
  }
}

TEST(TunnelSocket, ARealSocketTakesWhatItsKernelHas) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  TunnelTuning got = TuneTunnelSocket(static_cast<detail::SocketHandle>(fd));
  EXPECT_TRUE(got.notsent_lowat);
  int lowat = 0;
  socklen_t len = sizeof lowat;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len), 0);
  EXPECT_EQ(lowat, 512 * 1024);
  char name[16] = {};
  len = sizeof name;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len), 0);
  // BBR when the kernel has it, otherwise whatever the system had: never an error.
  if (!got.congestion.empty()) {
    EXPECT_STREQ(name, "bbr");
  }
  close(fd);
}

// A write of what HasSendRoom allows must not wait: on a tuned socket that means staying under
// the unsent mark, however large the send buffer is.
TEST(TunnelSocket, SendRoomEndsAtTheUnsentMark) {
  auto listener = detail::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Message();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto client = detail::ConnectTcp("127.0.0.1", detail::LocalPort(*listener), deadline);
  ASSERT_TRUE(client) << client.error().Message();
  auto server = detail::AcceptTcp(*listener, deadline);
  ASSERT_TRUE(server) << server.error().Message();
  const int fd = static_cast<int>(*client);
  ASSERT_TRUE(TuneTunnelSocket(*client).notsent_lowat);

  EXPECT_TRUE(detail::HasSendRoom(*client, 64 * 1024));
  EXPECT_FALSE(detail::HasSendRoom(*client, kTunnelNotSentLowat - 512));  // with the 1 KiB of headroom
  // The peer reads nothing: once its window is full, what is written stays unsent.
  std::vector<char> chunk(64 * 1024, 'x');
  while (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_FALSE(detail::HasSendRoom(*client, 1));
  detail::CloseSocket(*server);
  detail::CloseSocket(*client);
  detail::CloseSocket(*listener);
}

TEST(TunnelTuningText, NamesEachOption) {
  EXPECT_EQ((TunnelTuning{"bbr", true, false, true}).String(),
            "congestion=bbr notsent_lowat=yes rto_min=no delack_max=yes");
  EXPECT_EQ(TunnelTuning{}.String(), "congestion=default notsent_lowat=no rto_min=no delack_max=no");
}

}  // namespace
}  // namespace vexlo::net
