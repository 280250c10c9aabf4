// Tests of the TUN device over the fake adapter, with a runner that records every command.
#include "common/tun/tunnel.h"

#include <gtest/gtest.h>

#include <future>

#include "common/os/fake_command_runner.h"
#include "common/tun/counters.h"
#include "common/tun/fake_tap_adapter.h"
#include "tests/support/log_capture.h"

namespace vexlo::tun {
namespace {

using namespace std::chrono_literals;
using vexlo::testing::LogCapture;

constexpr auto kWait = 5s;  // bound of every wait; reached only when a test fails

net::IPv4Address Ip(std::string_view text) { return *net::IPv4Address::Parse(text); }
std::int64_t CounterValue(std::string_view name) { return FindCounter(name)->Count(); }
std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }
// An IPv4 packet (version 4, five-word header) of size bytes, the rest filled with fill.
std::vector<std::uint8_t> Ipv4(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> packet(size, fill);
  packet[0] = 0x45;
  return packet;
}

class TunnelTest : public ::testing::Test {
 protected:
  // A device on "Ethernet 3" with gateway 10.8.0.1, address 10.8.0.2/24, through netsh.
  std::unique_ptr<Tunnel> Open(std::shared_ptr<InterfaceCommands> commands = NewNetshInterfaceCommands()) {
    auto tunnel = Tunnel::New(Ip("10.8.0.1"), Ip("10.8.0.2"), Ip("255.255.255.0"),
                              TunnelEnvironment{device_->Opener(), std::move(commands)});
    EXPECT_TRUE(tunnel) << tunnel.error().Message();
    return tunnel ? std::move(*tunnel) : nullptr;
  }

  LogCapture log_;
  std::shared_ptr<os::FakeCommandRunner> runner_ = std::make_shared<os::FakeCommandRunner>();
  os::ScopedCommandRunner scoped_runner_{runner_};
  std::shared_ptr<FakeTapDevice> device_ = std::make_shared<FakeTapDevice>("Ethernet 3");
};

// How the relay's reads reach the adapter: by reading it itself (an adapter with bounded
// reads, as on Linux) or through the reader task and its queue (as on Windows).
enum class Reads { kByTheRelay, kThroughTheReaderTask };

class TunnelReadTest : public TunnelTest, public ::testing::WithParamInterface<Reads> {
 protected:
  void SetUp() override { NewDevice(); }
  void NewDevice() {
    device_ = std::make_shared<FakeTapDevice>("Ethernet 3");
    device_->OfferBoundedReads(GetParam() == Reads::kByTheRelay);
  }
  bool ReaderTask() const { return GetParam() == Reads::kThroughTheReaderTask; }
  // Injects count packets; with a reader task, waits until it has queued them all.
  void Queue(std::size_t count, std::size_t size = 60) {
    for (std::size_t i = 0; i < count; ++i) device_->Inject(Ipv4(size, static_cast<std::uint8_t>(i)));
    Settle();
  }
  // With a reader task, waits until it has read everything injected and waits for more.
  void Settle() {
    if (!ReaderTask()) return;
    ASSERT_TRUE(device_->WaitUntilDrained(kWait));
    ASSERT_TRUE(device_->WaitForBlockedRead(kWait));
  }
};

INSTANTIATE_TEST_SUITE_P(Tunnel, TunnelReadTest, ::testing::Values(Reads::kByTheRelay, Reads::kThroughTheReaderTask),
                         [](const ::testing::TestParamInfo<Reads>& info) {
                           return info.param == Reads::kByTheRelay ? "ByTheRelay" : "ThroughTheReaderTask";
                         });

// Uses no fixture and opens no tunnel, so the counters can only be there through the static
// initialization in tunnel.cpp.
TEST(Counters, AreRegisteredAtStart) {
  for (auto name : {kPacketsInCounter, kBytesInCounter, kPacketsOutCounter, kBytesOutCounter, kPacketsNotIPv4Counter}) {
    EXPECT_NE(FindCounter(name), nullptr) << name;
  }
  // Asking for a registered name again must give the same object, since the tunnel updates the
  // counters through stored references while readers look them up by name.
  EXPECT_EQ(&GetOrRegisterCounter(kBytesInCounter), FindCounter(kBytesInCounter));
}

TEST_F(TunnelTest, NewOpensAdapterAndSetsAddressWithNetsh) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(device_->OpenedNetworks(), std::vector<std::string>{"10.8.0.2/24"});
  // The default route that the gateway brings is deleted right after the address is set.
  EXPECT_EQ(runner_->ArgumentLists("netsh"),
            (std::vector<os::Arguments>{{"interface", "ip", "set", "address", "Ethernet 3", "static", "10.8.0.2",
                                     "255.255.255.0", "10.8.0.1"},
                                    {"interface", "ipv4", "delete", "route", "0.0.0.0/0", "interface=Ethernet 3"}}));
  EXPECT_EQ(log_.Count("info", "TUN interface allocated: Ethernet 3"), 1);
  EXPECT_EQ(log_.Count("info", "bringing up TUN interface Ethernet 3 with address: 10.8.0.2"), 1);
  EXPECT_EQ(log_.Count("info",
                       "running: netsh [interface ip set address Ethernet 3 static 10.8.0.2 255.255.255.0 10.8.0.1]"),
            1);
  EXPECT_EQ(tunnel->Name(), "Ethernet 3");
  EXPECT_EQ(tunnel->String(), "[Tunnel Name=Ethernet 3 Address=10.8.0.1]");
  EXPECT_EQ(tunnel->Address(), "10.8.0.1");
  EXPECT_EQ(tunnel->Netmask(), "255.255.255.0");
  EXPECT_EQ(tunnel->MTU(), 0);
}

TEST_F(TunnelTest, NewWithIpSetsAddressAndBringsLinkUp) {
  auto tunnel = Open(NewIpInterfaceCommands());
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(runner_->ArgumentLists("ip"), (std::vector<os::Arguments>{{"addr", "add", "10.8.0.2/24", "dev", "Ethernet 3"},
                                                                   {"link", "set", "dev", "Ethernet 3", "up"}}));
}

TEST_F(TunnelTest, NewReturnsAdapterErrorUnchangedAndLogsNothing) {
  Error driver_missing = Error::New("Failed to find the name of interface");
  device_->FailOpen(driver_missing);
  // Calls New directly because Open would record the expected failure as a test failure.
  auto tunnel = Tunnel::New(Ip("10.8.0.1"), Ip("10.8.0.2"), Ip("255.255.255.0"),
                            TunnelEnvironment{device_->Opener(), NewNetshInterfaceCommands()});
  ASSERT_FALSE(tunnel);
  EXPECT_TRUE(tunnel.error().Is(driver_missing));
  // New returns the opener's error before its first log line and before it touches the commands,
  // so both records stay empty.
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(runner_->Commands().empty());
}

TEST_F(TunnelTest, NewSucceedsWhenThereIsNoDefaultRouteToDelete) {
  runner_->ExitWith(os::FakeCommandRunner::ArgsContain("0.0.0.0/0"), 1, "Element not found.");
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(runner_->ArgumentLists("netsh").size(), 2u);
  EXPECT_FALSE(device_->Closed());
}

TEST_F(TunnelTest, NewFailsWhenSettingTheAddressFailsAndClosesTheAdapter) {
  runner_->ExitWith(os::FakeCommandRunner::ArgsContain("address"), 1, "The filename, directory name is incorrect.");
  auto tunnel = Tunnel::New(Ip("10.8.0.1"), Ip("10.8.0.2"), Ip("255.255.255.0"),
                            TunnelEnvironment{device_->Opener(), NewNetshInterfaceCommands()});
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().Message(), "exit status 1");
  EXPECT_EQ(log_.Count("error", "netsh error: exit status 1"), 1);
  EXPECT_EQ(log_.Count("error", "netsh output: The filename, directory name is incorrect."), 1);
  EXPECT_EQ(log_.Count("error", "ifconfig error: exit status 1"), 1);
  EXPECT_TRUE(device_->Closed());
}

TEST_F(TunnelTest, SetMTUValidatesAndRecords) {
  struct Case {
    std::int64_t mtu;
    bool ok;
    std::int64_t recorded;
  };
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  // The cases run in order on one tunnel, and recorded is the value left after each step: -5 is
  // refused and leaves the 100 set just before, and 65536 leaves 65535. Reordering them changes
  // the expected values.
  for (Case c : {Case{99, false, 0}, Case{0, false, 0}, Case{100, true, 100}, Case{-5, false, 100},
                 Case{65535, true, 65535}, Case{65536, false, 65535}}) {
    SCOPED_TRACE(c.mtu);
    Error error = tunnel->SetMTU(c.mtu);
    // An Error converts to true when it holds a failure, so !error means success. For the same
    // reason ASSERT_FALSE(tunnel->Close()) elsewhere asserts that closing succeeded.
    EXPECT_EQ(!error, c.ok);
    if (error) {
      EXPECT_EQ(error.Message(), "invalid tunnel MTU");
    }
    EXPECT_EQ(tunnel->MTU(), c.recorded);
  }
  // With netsh the MTU is recorded only: no command beyond the two of New.
  EXPECT_EQ(runner_->Commands().size(), 2u);
  // Only the accepted values, 100 and 65535, reach the commands object; the four others are
  // refused by the range check before it.
  EXPECT_EQ(log_.Count("debug", "[TODO: set MTU!]"), 2);
  EXPECT_FALSE(tunnel->SetTCPMSS(1360));
  EXPECT_EQ(tunnel->TCPMSS(), 1360);
}

TEST_F(TunnelTest, SetMTUWithIpAppliesItAndKeepsTheOldValueOnFailure) {
  auto tunnel = Open(NewIpInterfaceCommands());
  ASSERT_TRUE(tunnel);
  ASSERT_FALSE(tunnel->SetMTU(1400));
  EXPECT_EQ(runner_->ArgumentLists("ip").back(), (os::Arguments{"link", "set", "dev", "Ethernet 3", "mtu", "1400"}));
  runner_->ExitWith(os::FakeCommandRunner::ArgsContain("mtu"), 2, "Error: mtu less than device minimum.");
  EXPECT_EQ(tunnel->SetMTU(1200).Message(), "exit status 2");
  EXPECT_EQ(tunnel->MTU(), 1400);
}

TEST_P(TunnelReadTest, PacketReachesTheRelayWithItsExactLengthAndIsCounted) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  std::int64_t packets_before = CounterValue(kPacketsInCounter);
  std::int64_t bytes_before = CounterValue(kBytesInCounter);
  device_->Inject(Bytes(60, 0x45));
  auto batch = tunnel->ReadPackets();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0], Bytes(60, 0x45));
  // The packet keeps the buffer it was read into: no copy, no reallocation.
  EXPECT_EQ((*batch)[0].capacity(), kPacketBufferSize);
  EXPECT_EQ(CounterValue(kPacketsInCounter) - packets_before, 1);
  EXPECT_EQ(CounterValue(kBytesInCounter) - bytes_before, 60);
}

TEST_P(TunnelReadTest, OnlyIPv4PacketsReachTheRelayAndTheRestAreCountedAsDropped) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  std::int64_t dropped_before = CounterValue(kPacketsNotIPv4Counter);
  std::int64_t packets_before = CounterValue(kPacketsInCounter);
  std::vector<std::uint8_t> ipv6(40, 0);
  ipv6[0] = 0x60;  // version 6, the neighbour and router traffic Windows sends into the adapter
  const std::vector<std::vector<std::uint8_t>> injected = {
      ipv6, Ipv4(28, 1), {0x00}, Bytes(60, 0xff), ipv6, {0x4f}, Ipv4(20, 2), {0x50, 0x45}};
  for (const auto& packet : injected) device_->Inject(packet);
  Settle();
  // A read that gives only dropped packets is not the empty batch of a closed device.
  auto batch = tunnel->ReadPackets();
  ASSERT_TRUE(batch);
  const std::vector<Packet> expected = {Ipv4(28, 1), {0x4f}, Ipv4(20, 2)};
  EXPECT_EQ(*batch, expected);
  EXPECT_EQ(CounterValue(kPacketsInCounter) - packets_before, 3);
  EXPECT_EQ(CounterValue(kPacketsNotIPv4Counter) - dropped_before, 5);
  // Logged once, not once per packet.
  EXPECT_EQ(log_.Count("info", "dropping packets from Ethernet 3 that are not IPv4 (first: IP version 6)"), 1);
}

TEST_P(TunnelReadTest, ReadBuffersHoldAPacketOfTheMTUInForce) {
  struct Case {
    std::int64_t mtu;  // 0: none set
    std::size_t packet;
    std::size_t buffer;
  };
  for (Case c : {Case{0, 1500, kPacketBufferSize}, Case{1400, 1400, kPacketBufferSize}, Case{9000, 9000, 9000},
                 Case{65535, 65535, 65535}}) {
    SCOPED_TRACE(c.mtu);
    NewDevice();
    auto tunnel = Open();
    ASSERT_TRUE(tunnel);
    if (c.mtu != 0) {
      ASSERT_FALSE(tunnel->SetMTU(c.mtu));
    }
    tunnel->StartBuffering();
    device_->Inject(Bytes(c.packet, 0x45));
    auto batch = tunnel->ReadPackets();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].size(), c.packet);
    EXPECT_EQ((*batch)[0].capacity(), c.buffer);
  }
}

TEST_P(TunnelReadTest, BatchTakesEveryQueuedPacketUpToThirtyTwo) {
  struct Case {
    std::size_t queued;
    std::vector<std::size_t> batches;
  };
  for (Case c : {Case{5, {5}}, Case{32, {32}}, Case{33, {32, 1}}}) {
    SCOPED_TRACE(c.queued);
    NewDevice();
    auto tunnel = Open();
    ASSERT_TRUE(tunnel);
    tunnel->StartBuffering();
    for (std::size_t i = 0; i < c.queued; ++i) device_->Inject(Ipv4(20 + i, static_cast<std::uint8_t>(i)));
    if (ReaderTask()) {
      ASSERT_TRUE(device_->WaitUntilDrained(kWait));
      if (c.queued <= kPacketQueueCapacity) {
        ASSERT_TRUE(device_->WaitForBlockedRead(kWait));
      }
    }
    std::size_t next = 0;
    for (std::size_t expected : c.batches) {
      auto batch = tunnel->ReadPackets();
      ASSERT_TRUE(batch);
      ASSERT_EQ(batch->size(), expected);
      for (const Packet& packet : *batch) {
        EXPECT_EQ(packet, Ipv4(20 + next, static_cast<std::uint8_t>(next)));
        ++next;
      }
    }
  }
}

TEST_P(TunnelReadTest, ReadsAndWritesAfterCloseDoNothing) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  ASSERT_FALSE(tunnel->Close());
  // The reader task may still have met the closed adapter once before Close joined it; from
  // here on nothing may touch the adapter.
  const std::size_t calls_at_close = device_->CallsAfterClose();
  std::int64_t out_before = CounterValue(kPacketsOutCounter);
  auto batch = tunnel->ReadPackets();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  EXPECT_TRUE(tunnel->ReadPacketsMulti()->empty());
  EXPECT_TRUE(tunnel->ReadPacketsSingle()->empty());
  EXPECT_FALSE(tunnel->WritePackets(std::vector<Packet>{Bytes(40, 1)}));
  EXPECT_EQ(CounterValue(kPacketsOutCounter), out_before);
  EXPECT_EQ(device_->CallsAfterClose(), calls_at_close);
}

TEST_P(TunnelReadTest, CloseWakesAWaitingRelay) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  auto relay = std::async(std::launch::async, [&] { return tunnel->ReadPackets(); });
  ASSERT_TRUE(device_->WaitForBlockedRead(kWait));
  ASSERT_FALSE(tunnel->Close());
  ASSERT_EQ(relay.wait_for(kWait), std::future_status::ready);
  auto batch = relay.get();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
}

TEST_F(TunnelTest, CloseReleasesAReaderWaitingForRoomAndLeavesTheAdapterAlone) {
  device_->OfferBoundedReads(false);  // the reader task's queue
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  for (std::size_t i = 0; i < kPacketQueueCapacity + 1; ++i) device_->Inject(Bytes(60, 7));
  ASSERT_TRUE(device_->WaitUntilDrained(kWait));  // the 33rd packet waits for room
  device_->Inject(Bytes(60, 8));
  auto closed = std::async(std::launch::async, [&] { return tunnel->Close(); });
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(device_->CallsAfterClose(), 0u);
  EXPECT_EQ(log_.CountLevel("error"), 0);
}

TEST_F(TunnelTest, WritePacketsStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    std::function<void(FakeTapDevice&)> arrange;
    std::string error;
  };
  // Index 1 is the second of the three packets, so one success comes before the failure and the
  // third packet must not be tried.
  const Case cases[] = {
      {"write error", [](FakeTapDevice& d) { d.FailWrite(1, Error::New("device not ready")); }, "device not ready"},
      {"short write", [](FakeTapDevice& d) { d.ShortWrite(1, 10); }, "could not write entire packet to tun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<FakeTapDevice>("Ethernet 3");
    // Both cases log through the same capture; clearing it keeps the counts per case.
    log_.Clear();
    auto tunnel = Open();
    ASSERT_TRUE(tunnel);
    c.arrange(*device_);
    std::int64_t packets_before = CounterValue(kPacketsOutCounter);
    std::int64_t bytes_before = CounterValue(kBytesOutCounter);
    Error error = tunnel->WritePackets(std::vector<Packet>{Bytes(40, 1), Bytes(50, 2), Bytes(60, 3)});
    EXPECT_EQ(error.Message(), c.error);
    EXPECT_EQ(log_.Count("error", "error writing to tun device: " + c.error), 1);
    auto written = device_->Written();
    ASSERT_GE(written.size(), 1u);
    EXPECT_EQ(written[0], Bytes(40, 1));
    EXPECT_LE(written.size(), 2u);  // the third is never written
    // Only packets written whole are counted: the first adds 1 packet and 40 bytes, while the
    // second adds nothing, not even the 10 bytes of its short write.
    EXPECT_EQ(CounterValue(kPacketsOutCounter) - packets_before, 1);
    EXPECT_EQ(CounterValue(kBytesOutCounter) - bytes_before, 40);
  }
}

TEST_F(TunnelTest, WritePacketsTakesViewsWithoutCopies) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  std::vector<std::uint8_t> frame = Bytes(100, 9);
  // Two adjoining views of one 100-byte frame, 30 and 70 bytes long, must arrive as two separate
  // packets with those lengths.
  std::span<const std::uint8_t> views[] = {std::span(frame).subspan(0, 30), std::span(frame).subspan(30, 70)};
  ASSERT_FALSE(tunnel->WritePackets(views));
  EXPECT_EQ(device_->Written(), (std::vector<std::vector<std::uint8_t>>{Bytes(30, 9), Bytes(70, 9)}));
}

TEST_F(TunnelTest, SecondCloseWarnsAndCleansUpOnce) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  runner_->Clear();
  EXPECT_FALSE(tunnel->Close());
  EXPECT_FALSE(tunnel->Close());
  EXPECT_EQ(runner_->ArgumentLists("netsh"),
            (std::vector<os::Arguments>{{"interface", "ipv4", "delete", "route", "0.0.0.0/0", "interface=Ethernet 3"}}));
  EXPECT_EQ(log_.Count("info", "cleaning up default route mysteriously added by Windows"), 1);
  EXPECT_EQ(log_.Count("warning", "attempt to close already-closed tunnel: Ethernet 3"), 1);
}

TEST_F(TunnelTest, CloseReportsTheAdapterErrorAfterCleaningUp) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  runner_->ExitWith(os::FakeCommandRunner::ArgsContain("delete"), 1, "Element not found.");
  device_->FailClose(Error::New("handle is invalid"));
  runner_->Clear();
  EXPECT_EQ(tunnel->Close().Message(), "handle is invalid");
  EXPECT_EQ(log_.Count("error", "error closing interface Ethernet 3: handle is invalid"), 1);
  EXPECT_EQ(runner_->Commands().size(), 1u);  // the route clean-up ran; its failure is ignored
}

TEST_P(TunnelReadTest, ReadErrorIsLoggedWhileUpAndEndsTheReader) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  device_->FailReads(Error::New("The I/O operation has been aborted"));
  tunnel->StartBuffering();
  auto failed = tunnel->ReadPackets();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "The I/O operation has been aborted");
  EXPECT_TRUE(log_.WaitFor("error", "error reading from tun device: The I/O operation has been aborted", kWait));
  ASSERT_FALSE(tunnel->Close());
  EXPECT_EQ(log_.Count("error", "error reading from tun device: The I/O operation has been aborted"), 1);
  EXPECT_EQ(device_->CallsAfterClose(), 0u);
}

TEST_P(TunnelReadTest, ReadErrorReachesTheRelayAfterThePacketsReadBeforeIt) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  Queue(2);
  const Error failure = Error::New("read tun0: File descriptor in bad state");
  // Whether the relay reads already or comes later, it takes the two packets and then the error.
  auto waiting = std::async(std::launch::async, [&] {
    auto first = tunnel->ReadPackets();
    return first && first->size() == 2u ? tunnel->ReadPackets() : Result<std::vector<Packet>>(Error::New("no batch"));
  });
  device_->FailReads(failure);
  if (waiting.wait_for(kWait) != std::future_status::ready) {
    (void)tunnel->Close();  // releases the relay, so the test ends
    FAIL() << "the relay was not woken by the failed read";
  }
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(failure)) << failed.error().Message();
  // The error stays until Close; after it the device reads as closed.
  auto again = tunnel->ReadPackets();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(failure));
  EXPECT_EQ(log_.Count("error", "error reading from tun device: read tun0: File descriptor in bad state"), 1);
  ASSERT_FALSE(tunnel->Close());
  auto closed = tunnel->ReadPackets();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->empty());
}

// An adapter whose one read stands for several packets and then fails (or, without a failure,
// has nothing more), as a device with segmentation offload hands over a split super-packet.
class SplittingAdapter final : public TapAdapter {
 public:
  explicit SplittingAdapter(std::vector<Packet> packets, Error failure, bool bounded)
      : packets_(std::move(packets)), failure_(std::move(failure)), bounded_(bounded) {}
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Error::New("not used"); }
  Error ReadMany(std::vector<Packet>& packets, std::size_t) override {
    if (read_) return Error::New("read after the failure");
    read_ = true;
    packets.insert(packets.end(), packets_.begin(), packets_.end());
    return failure_;
  }
  bool HasBoundedRead() const override { return bounded_; }
  Error ReadManyFor(std::vector<Packet>&, std::size_t, std::chrono::milliseconds) override {
    if (!read_ || failure_) return Error::New("read after the failure");
    return Error();
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return packet.size(); }
  Error Close() override { return Error(); }
  std::string Name() const override { return "tun7"; }

 private:
  const std::vector<Packet> packets_;
  const Error failure_;
  const bool bounded_;
  bool read_ = false;
};

TEST_P(TunnelReadTest, PacketsOfOneLargeReadReachTheRelayBeforeItsError) {
  const Error failure = Error::New("tun device tun7 went away");
  const std::vector<Packet> packets = {Ipv4(1400, 1), Bytes(60, 0x60), Ipv4(700, 2), Ipv4(61, 3)};
  AdapterOpener opener = [&](std::string_view) -> Result<std::unique_ptr<TapAdapter>> {
    return std::unique_ptr<TapAdapter>(std::make_unique<SplittingAdapter>(packets, failure, !ReaderTask()));
  };
  auto tunnel = Tunnel::New(Ip("10.8.0.1"), Ip("10.8.0.2"), Ip("255.255.255.0"),
                            TunnelEnvironment{opener, NewIpInterfaceCommands()});
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  const std::int64_t not_ipv4_before = CounterValue(kPacketsNotIPv4Counter);
  (*tunnel)->StartBuffering();
  // The relay may wake before the reader has queued them all: it takes batches until the error.
  std::vector<Packet> relayed;
  Result<std::vector<Packet>> batch = std::vector<Packet>{};
  for (int i = 0; i < 4 && batch; ++i) {
    batch = (*tunnel)->ReadPackets();
    if (batch) relayed.insert(relayed.end(), batch->begin(), batch->end());
  }
  EXPECT_EQ(relayed, (std::vector<Packet>{packets[0], packets[2], packets[3]}));
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().Is(failure));
  EXPECT_EQ(CounterValue(kPacketsNotIPv4Counter) - not_ipv4_before, 1);
  EXPECT_FALSE((*tunnel)->Close());
}

TEST_F(TunnelTest, ALargeReadBeyondOneBatchIsRelayedInOrderOverTheNextBatches) {
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < 45; ++i) packets.push_back(Ipv4(60 + i, static_cast<std::uint8_t>(i)));
  AdapterOpener opener = [&](std::string_view) -> Result<std::unique_ptr<TapAdapter>> {
    return std::unique_ptr<TapAdapter>(std::make_unique<SplittingAdapter>(packets, Error(), true));
  };
  auto tunnel = Tunnel::New(Ip("10.8.0.1"), Ip("10.8.0.2"), Ip("255.255.255.0"),
                            TunnelEnvironment{opener, NewIpInterfaceCommands()});
  ASSERT_TRUE(tunnel) << tunnel.error().Message();
  auto first = (*tunnel)->ReadPackets();
  ASSERT_TRUE(first);
  auto second = (*tunnel)->ReadPackets();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, std::vector<Packet>(packets.begin(), packets.begin() + kMaxBatch));
  EXPECT_EQ(*second, std::vector<Packet>(packets.begin() + kMaxBatch, packets.end()));
  EXPECT_FALSE((*tunnel)->Close());
}

TEST_P(TunnelReadTest, DestroyingAnOpenDeviceClosesIt) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  Queue(3);
  tunnel.reset();
  EXPECT_TRUE(device_->Closed());
  EXPECT_EQ(device_->CallsAfterClose(), 0u);
}

TEST_P(TunnelReadTest, SingleReadReturnsOnePacket) {
  auto tunnel = Open();
  ASSERT_TRUE(tunnel);
  tunnel->StartBuffering();
  Queue(2);
  auto first = tunnel->ReadPacketsSingle();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0], Ipv4(60, 0));
}

TEST_F(TunnelTest, EnvironmentForTestingReachesNew) {
  TunnelEnvironment previous = SetTunnelEnvironmentForTesting({device_->Opener(), NewNetshInterfaceCommands()});
  auto tunnel = Tunnel::New(Ip("10.8.0.1"), Ip("10.8.0.2"), Ip("255.255.0.0"));
  // Restored right after New and before any ASSERT can leave the test, so later tests do not
  // inherit this environment. The open tunnel is unaffected, as New worked on its own copy.
  SetTunnelEnvironmentForTesting(std::move(previous));
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(device_->OpenedNetworks(), std::vector<std::string>{"10.8.0.2/16"});
}

}  // namespace
}  // namespace vexlo::tun
