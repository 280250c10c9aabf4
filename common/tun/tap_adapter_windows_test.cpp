// Windows-only tests: the TAP adapter over the fake driver (opening, overlapped I/O, a driver
// that cancels reads or goes away, Close while a read waits), the same through the tunnel, the
// real adapter without a driver, and the process runner.
#include <gtest/gtest.h>

#include <future>

#include "common/os/command_runner.h"
#include "common/os/fake_command_runner.h"
#include "common/os/system_error.h"
#include "common/os/utf16.h"
#include "common/tun/fake_tap_driver_windows.h"
#include "common/tun/tap_adapter.h"
#include "common/tun/tap_device_windows.h"
#include "common/tun/tunnel.h"
#include "tests/support/log_capture.h"

namespace vexlo::tun {
namespace {

using namespace std::chrono_literals;
using vexlo::testing::LogCapture;

// Passed to wait_for and to the fake driver's waits, so a hang shows up as a failed assertion.
constexpr auto kWait = 5s;  // bound of every wait; reached only when a test fails
// Three waits allow four reads in all: the first one and three retries.
const CancelledReadRetry kQuickRetry{{1ms, 1ms, 1ms}};
const CancelledReadRetry kLongRetry{{60s}};  // a wait that only Close ends within the test's bounds

// 0x45 is the first byte of an IPv4 header: version 4 and a header of five 32-bit words. The rest
// is plain fill, which lets a test tell packets apart by one number. size must be at least 1.
std::vector<std::uint8_t> Ipv4(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> packet(size, fill);
  packet[0] = 0x45;
  return packet;
}
// The text the adapter builds from "read ", its interface name and the driver's code; the tunnel
// passes it on unchanged.
std::string ReadError(std::uint32_t code) { return "read Ethernet 3: " + os::ErrorText(code); }

// Tests that loop over cases put a new FakeTapDriver in driver_ for each one, so that read counts,
// recorded writes and planned failures start afresh. An adapter keeps its own share of the driver
// it was opened with.
class TapAdapterTest : public ::testing::Test {
 protected:
  // Uses whatever driver_ holds at the time of the call, so a replacement has to come first. A
  // failure is recorded here and answered with null, which callers check before using the adapter.
  std::unique_ptr<TapAdapter> Open(CancelledReadRetry retry = kQuickRetry) {
    auto adapter = OpenTapAdapter("10.8.0.2/24", driver_, std::move(retry));
    EXPECT_TRUE(adapter) << adapter.error().Message();
    return adapter ? std::move(*adapter) : nullptr;
  }
  // A Read on a task of its own.
  std::future<Result<std::size_t>> ReadAsync(TapAdapter& adapter, std::vector<std::uint8_t>& buffer) {
    // The task holds references: adapter and buffer must outlive it, and buffer may be looked at
    // only once the future is ready. launch::async matters because a deferred task would never
    // become ready in wait_for.
    return std::async(std::launch::async, [&] { return adapter.Read(buffer); });
  }

  LogCapture log_;
  std::shared_ptr<FakeTapDriver> driver_ = std::make_shared<FakeTapDriver>();
};

TEST_F(TapAdapterTest, OpenPutsTheAdapterInTunModeAndNamesItsInterface) {
  auto adapter = Open();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->Name(), "Ethernet 3");
  EXPECT_EQ(driver_->OpenedPaths(),
            std::vector<std::wstring>{L"\\\\.\\Global\\" + os::Utf8ToWide(FakeTapDriver::kInstanceId) + L".tap"});
  EXPECT_EQ(driver_->ControlInput(kTapSetMediaStatus), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  // Local address, network, netmask.
  EXPECT_EQ(driver_->ControlInput(kTapConfigTun),
            (std::vector<std::uint8_t>{10, 8, 0, 2, 10, 8, 0, 0, 255, 255, 255, 0}));
  EXPECT_NE(log_.Text().find("tap adapter MTU: 1500"), std::string::npos) << log_.Text();
  EXPECT_FALSE(driver_->Closed());
}

// When configuring fails there is no adapter object yet whose destructor could close the handle,
// so OpenInstance has to do it before returning the error.
TEST_F(TapAdapterTest, OpenFailuresReleaseTheDevice) {
  struct Case {
    const char* name;
    std::uint32_t failing_control;  // 0: none
    const char* interface_name;
    std::string error;
  };
  // The first two cases stop inside ConfigureAdapter at a refused control request. The third gets
  // through all the requests and fails at the last step, the lookup of the interface by MAC.
  const Case cases[] = {
      {"tun mode refused", kTapConfigTun, "Ethernet 3", "DeviceIoControl: " + os::ErrorText(kErrorGenFailure)},
      {"media status refused", kTapSetMediaStatus, "Ethernet 3", "DeviceIoControl: " + os::ErrorText(kErrorGenFailure)},
      {"no interface with the MAC", 0, "", "Failed to find the name of interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ = std::make_shared<FakeTapDriver>();
    if (c.failing_control) driver_->FailControl(c.failing_control, kErrorGenFailure);
    driver_->SetInterfaceName(c.interface_name);
    auto adapter = OpenTapAdapter("10.8.0.2/24", driver_, kQuickRetry);
    ASSERT_FALSE(adapter);
    EXPECT_NE(adapter.error().Message().find(c.error), std::string::npos) << adapter.error().Message();
    EXPECT_TRUE(driver_->Closed());
  }
}

// The MTU is only logged, so ConfigureAdapter notes the failed query and goes on to connect the
// media.
TEST_F(TapAdapterTest, AnUnansweredMtuQueryIsNoFailure) {
  driver_->FailControl(kTapGetMtu, kErrorGenFailure);
  ASSERT_TRUE(Open());
  EXPECT_NE(log_.Text().find("tap adapter MTU unknown: DeviceIoControl: " + os::ErrorText(kErrorGenFailure)),
            std::string::npos)
      << log_.Text();
}

// The entry with component id "other" is filtered out before anything is opened, so only two paths
// reach the driver, in the order of the entries.
TEST_F(TapAdapterTest, TheFirstAdapterThatOpensIsTaken) {
  driver_->SetAdapterEntries(std::vector<AdapterEntry>{
      {"root\\tap0901", "{HELD}"}, {"other", "{NOT-TAP}"}, {"tap0901", FakeTapDriver::kInstanceId}});
  driver_->FailOpen("{HELD}", kErrorFileNotFound);
  auto first = Open();
  ASSERT_TRUE(first);
  EXPECT_EQ(driver_->OpenedPaths(), (std::vector<std::wstring>{L"\\\\.\\Global\\{HELD}.tap",
                                                              L"\\\\.\\Global\\" +
                                                                  os::Utf8ToWide(FakeTapDriver::kInstanceId) + L".tap"}));
  // The driver allows one handle per adapter.
  auto second = OpenTapAdapter("10.8.0.2/24", driver_, kQuickRetry);
  // Both candidates fail now: {HELD} as before, and the other because first still has it open.
  // That gives the 2 in the message.
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("Failed to open any tap device (2 adapters tried; "), std::string::npos)
      << second.error().Message();

  // An error from listing the adapters is returned as it is, before any open is tried.
  driver_->SetAdapterEntries(Error::New("Failed to open the adapter registry, TAP driver may be not installed, x"));
  EXPECT_EQ(OpenTapAdapter("10.8.0.2/24", driver_, kQuickRetry).error().Message(),
            "Failed to open the adapter registry, TAP driver may be not installed, x");
}

// The driver may answer a request inside the call or leave it pending and complete it later;
// a write may take fewer bytes than it was given.
TEST_F(TapAdapterTest, ReadsAndWritesCompletePendingOrAtOnce) {
  // Covers both ways through Overlapped: a pending request gets its code and byte count from
  // Finish, while one answered inside the call has them already.
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "completed at once" : "pending, then completed");
    driver_ = std::make_shared<FakeTapDriver>();
    driver_->CompleteAtOnce(at_once);
    auto adapter = Open();
    ASSERT_TRUE(adapter);

    std::vector<std::uint8_t> buffer(1522);
    // The packet is queued before the read starts, so this read finds it there.
    driver_->Inject(Ipv4(60, 1));
    auto queued = adapter->Read(buffer);
    ASSERT_TRUE(queued) << queued.error().Message();
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*queued)),
              Ipv4(60, 1));

    auto waiting = ReadAsync(*adapter, buffer);
    // Without this wait the packet could arrive before the read, and the case would repeat the one
    // above.
    ASSERT_TRUE(driver_->WaitForPendingRead(kWait));
    driver_->Inject(Ipv4(1400, 2));
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    auto later = waiting.get();
    ASSERT_TRUE(later) << later.error().Message();
    EXPECT_EQ(*later, 1400u);
    // Index 1399 is the last byte of the 1400, so the packet arrived to its end.
    EXPECT_EQ(buffer[1399], 2);

    auto whole = adapter->Write(Ipv4(80, 3));
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(*whole, 80u);
    // Write makes one request and reports what the driver took; the 30 bytes left over are not
    // sent again. The 50 bytes recorded equal Ipv4(50, 4) because the fill is the same throughout.
    driver_->AcceptAtMost(50);
    auto partial = adapter->Write(Ipv4(80, 4));
    ASSERT_TRUE(partial) << partial.error().Message();
    EXPECT_EQ(*partial, 50u);
    EXPECT_EQ(driver_->Written(), (std::vector<std::vector<std::uint8_t>>{Ipv4(80, 3), Ipv4(50, 4)}));
  }
}

// A device that goes away fails the pending read with a hard error: no retry.
TEST_F(TapAdapterTest, ADeviceThatGoesAwayEndsReadsAndWritesAtOnce) {
  // Only kErrorOperationAborted leads to a retry; these codes leave the read loop at once. With
  // kLongRetry a mistaken retry would wait 60 s, well past kWait, and fail the test.
  for (std::uint32_t code : {kErrorGenFailure, kErrorDeviceNotConnected, kErrorFileNotFound}) {
    SCOPED_TRACE(code);
    driver_ = std::make_shared<FakeTapDriver>();
    auto adapter = Open(kLongRetry);
    ASSERT_TRUE(adapter);
    std::vector<std::uint8_t> buffer(1522);
    auto read = ReadAsync(*adapter, buffer);
    ASSERT_TRUE(driver_->WaitForPendingRead(kWait));
    driver_->Remove(code);
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    auto result = read.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), ReadError(code));
    EXPECT_EQ(driver_->Reads(), 1u);
    auto written = adapter->Write(Ipv4(60, 1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), "write Ethernet 3: " + os::ErrorText(code));
    // An Error is true when it holds a failure, so EXPECT_FALSE means that Close succeeded.
    EXPECT_FALSE(adapter->Close());
  }
}

// The driver cancels pending reads while the media is disconnected and around sleep and resume.
TEST_F(TapAdapterTest, ReadsCancelledByTheDriverAreMadeAgain) {
  auto adapter = Open();
  ASSERT_TRUE(adapter);
  std::vector<std::uint8_t> buffer(1522);

  // The pending read is cancelled, then the one after it; the third gets the packet.
  auto read = ReadAsync(*adapter, buffer);
  ASSERT_TRUE(driver_->WaitForPendingRead(kWait));
  // The count covers the read pending now and the next one, so the third read is the one left
  // waiting for the packet.
  driver_->CancelReads(2);
  ASSERT_TRUE(driver_->WaitForPendingRead(kWait));
  driver_->Inject(Ipv4(60, 1));
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  auto carried = read.get();
  ASSERT_TRUE(carried) << carried.error().Message();
  EXPECT_EQ(*carried, 60u);
  EXPECT_EQ(driver_->Reads(), 3u);
  EXPECT_EQ(log_.Count("info", "reading from Ethernet 3 again after 2 cancelled reads"), 1);

  // A read that succeeds starts the count afresh: as many cancels as there are retries pass.
  driver_->CancelReads(kQuickRetry.waits.size());
  // Reads one to three are cancelled and use up the three waits; the fourth takes the packet. The
  // retry count is local to each Read call, so the two cancels above do not count here.
  driver_->Inject(Ipv4(60, 2));
  ASSERT_TRUE(adapter->Read(buffer));

  // One cancel more than there are retries ends the reader with the driver's error.
  driver_->CancelReads(kQuickRetry.waits.size() + 1);
  // The fourth cancelled read finds retries equal to the number of waits, 3, and returns the
  // driver's error instead of waiting again.
  driver_->Inject(Ipv4(60, 3));
  auto lasting = adapter->Read(buffer);
  ASSERT_FALSE(lasting);
  EXPECT_EQ(lasting.error().Message(), ReadError(kErrorOperationAborted));
  EXPECT_EQ(log_.Count("warning", "reads from Ethernet 3 still cancelled after 3 retries"), 1);
  // The packet is still there for the next reader.
  EXPECT_TRUE(adapter->Read(buffer));
}

// Close signals one event that both the pending request and the wait before a retry watch. It
// stays signalled once set, so it also ends a read that reaches its wait only afterwards.
TEST_F(TapAdapterTest, CloseEndsAPendingReadAndAWaitBeforeARetry) {
  struct Case {
    const char* name;
    std::size_t cancels;  // before Close: 0, the read is pending; 1, it waits to read again
  };
  for (const Case& c : {Case{"pending read", 0}, Case{"wait before a retry", 1}}) {
    SCOPED_TRACE(c.name);
    driver_ = std::make_shared<FakeTapDriver>();
    auto adapter = Open(kLongRetry);
    ASSERT_TRUE(adapter);
    std::vector<std::uint8_t> buffer(1522);
    driver_->CancelReads(c.cancels);
    auto read = ReadAsync(*adapter, buffer);
    if (c.cancels == 0) {
      ASSERT_TRUE(driver_->WaitForPendingRead(kWait));
    } else {
      // The one read has been made and cancelled, so the reader is in its 60 s wait or on the way
      // to it.
      ASSERT_TRUE(driver_->WaitForReads(1, kWait));
    }
    // Close blocks until the reader has left the gate, so it runs on a task of its own, where a
    // hang can be detected.
    auto closed = std::async(std::launch::async, [&] { return adapter->Close(); });
    ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(closed.get());
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(read.get());
    EXPECT_TRUE(driver_->Closed());
    // One read in both cases: the cancel caused by Close is not taken for one by the driver and is
    // not retried.
    EXPECT_EQ(driver_->Reads(), 1u);
    // The handle is closed only after the gate is empty, so no request can still be pending on it.
    EXPECT_EQ(driver_->PendingAtClose(), 0u);
    // The shut gate turns away both calls before they reach the driver, which the count of calls
    // after Close confirms.
    EXPECT_FALSE(adapter->Read(buffer));
    EXPECT_FALSE(adapter->Write(Ipv4(60, 1)));
    EXPECT_EQ(driver_->CallsAfterClose(), 0u);
  }
}

// The tunnel over the fake driver: what the relay sees when the driver cancels reads or goes away.
class TapTunnelTest : public TapAdapterTest {
 protected:
  std::unique_ptr<Tunnel> OpenTunnel(CancelledReadRetry retry) {
    // Driver and retry are captured as copies, so the opener stays with this case's driver when
    // driver_ is replaced later.
    AdapterOpener opener = [driver = driver_, retry](std::string_view cidr) {
      return OpenTapAdapter(cidr, driver, retry);
    };
    auto tunnel = Tunnel::New(*net::IPv4Address::Parse("10.8.0.1"), *net::IPv4Address::Parse("10.8.0.2"),
                              *net::IPv4Address::Parse("255.255.255.0"),
                              TunnelEnvironment{opener, NewNetshInterfaceCommands()});
    EXPECT_TRUE(tunnel) << tunnel.error().Message();
    if (!tunnel) return nullptr;
    (*tunnel)->StartBuffering();
    return std::move(*tunnel);
  }
  // ReadPackets on a task of its own, waited for.
  static Result<std::vector<Packet>> ReadPacketsBounded(Tunnel& tunnel) {
    auto read = std::async(std::launch::async, [&] { return tunnel.ReadPackets(); });
    // A blocked ReadPackets would also block get and the future's destructor. Closing the tunnel
    // makes it return, so the test can fail instead of hanging.
    if (read.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "ReadPackets still waits";
      (void)tunnel.Close();
    }
    return read.get();
  }

  std::shared_ptr<os::FakeCommandRunner> runner_ = std::make_shared<os::FakeCommandRunner>();
  // Built from runner_, so it must be declared after it.
  os::ScopedCommandRunner scoped_runner_{runner_};
};

TEST_F(TapTunnelTest, CancelledReadsCarryOnAndALastingFailureEndsTheTunnel) {
  struct Case {
    const char* name;
    std::size_t cancels;
    std::uint32_t removed;  // 0: the device stays
    std::string error;      // empty: the packet reaches the relay
    std::size_t reads;      // reads made before the outcome (the last one pending when a packet comes)
  };
  // With kQuickRetry, two cancels leave the third read pending; 1000 cancels outlast the first
  // read and its three retries, 4 in all; a removed device is not retried, so 1.
  const Case cases[] = {
      {"cancelled, then packets", 2, 0, "", 3},
      {"cancelled for good", 1000, 0, ReadError(kErrorOperationAborted), 4},
      {"device gone", 0, kErrorDeviceNotConnected, ReadError(kErrorDeviceNotConnected), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ = std::make_shared<FakeTapDriver>();
    auto tunnel = OpenTunnel(kQuickRetry);
    ASSERT_TRUE(tunnel);
    // Nobody has called ReadPackets yet: after StartBuffering the tunnel reads the device on its
    // own.
    ASSERT_TRUE(driver_->WaitForPendingRead(kWait));
    if (c.cancels) driver_->CancelReads(c.cancels);
    if (c.removed) driver_->Remove(c.removed);
    if (c.error.empty()) {
      ASSERT_TRUE(driver_->WaitForReads(c.reads, kWait));
      driver_->Inject(Ipv4(60, 7));
    }
    auto batch = ReadPacketsBounded(*tunnel);
    if (c.error.empty()) {
      ASSERT_TRUE(batch) << batch.error().Message();
      EXPECT_EQ(*batch, std::vector<Packet>{Ipv4(60, 7)});
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().Message(), c.error);
      // The failure reaches the relay as the error of ReadPackets and is logged exactly once.
      EXPECT_EQ(log_.Count("error", "error reading from tun device: " + c.error), 1);
    }
    // After a packet the reader reads on, so only a reader that ended has a fixed count.
    if (!c.error.empty()) {
      EXPECT_EQ(driver_->Reads(), c.reads);
    }
    EXPECT_FALSE(tunnel->Close());
    // log_ belongs to the whole test, unlike driver_, and the next case counts its messages from
    // zero.
    log_.Clear();
  }
}

TEST_F(TapTunnelTest, CloseDuringTheWaitBeforeARetryEndsAtOnce) {
  auto tunnel = OpenTunnel(kLongRetry);
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(driver_->WaitForPendingRead(kWait));
  auto read = std::async(std::launch::async, [&] { return tunnel->ReadPackets(); });
  driver_->CancelReads(1);
  // The adapter logs this just before it starts to wait, so Close meets the retry wait and not a
  // pending read. 60000 ms is the single wait of kLongRetry.
  ASSERT_TRUE(log_.WaitFor("warning",
                           "read from Ethernet 3 cancelled by the driver (media disconnected or power transition), "
                           "retrying in 60000 ms",
                           kWait));
  auto closed = std::async(std::launch::async, [&] { return tunnel->Close(); });
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  auto batch = read.get();
  // A tunnel closed on purpose ends its reader with an empty batch and no error, unlike the
  // lasting failures above.
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  EXPECT_EQ(log_.CountLevel("error"), 0) << log_.Text();
  EXPECT_TRUE(driver_->Closed());
  EXPECT_EQ(driver_->CallsAfterClose(), 0u);
}

// Goes through the real Win32 calls, so it expects a machine without the TAP driver.
TEST(TapWindowsAdapter, FailsWithTheDriverErrorWhenNoTapDriverIsInstalled) {
  auto adapter = OpenTapAdapter("10.8.0.2/24");
  ASSERT_FALSE(adapter);
  std::string message = adapter.error().Message();
  const std::string open_failed = "Failed to open the adapter registry, TAP driver may be not installed, ";
  const std::string not_found =
      "Failed to find the tap device in registry with specified ComponentId(tap0901), TAP driver may be not installed";
  // Either the registry key cannot be opened, where the system's own text follows and only the
  // start is compared, or it opens but lists no TAP adapter, where the message is fixed.
  EXPECT_TRUE(message.rfind(open_failed, 0) == 0 || message == not_found) << message;
}

// An IPv4 prefix has at most 32 bits. The text is parsed before the adapters are listed, so the
// result does not depend on an installed driver.
TEST(TapWindowsAdapter, RejectsABadNetworkText) { EXPECT_FALSE(OpenTapAdapter("10.8.0.2/40")); }

TEST(ProcessCommandRunner, CollectsOutputAndExitStatusWithoutAShell) {
  auto runner = os::NewProcessCommandRunner();
  // The argument contains a space and has to reach the program as one piece. cmd is started here
  // as an ordinary program, because echo and exit exist only inside it.
  auto echoed = runner->Run("cmd", {"/c", "echo", "Ethernet 3"});
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->ExitCode, 0);
  EXPECT_NE(echoed->Output.find("Ethernet 3"), std::string::npos) << echoed->Output;
  auto failed = runner->Run("cmd", {"/c", "exit", "3"});
  // A program that ran and returned non-zero is still a result, with its status in ExitCode; only
  // one that cannot be started gives an error.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ExitCode, 3);
  EXPECT_FALSE(runner->Run("no-such-tool", {}));
}

}  // namespace
}  // namespace vexlo::tun
