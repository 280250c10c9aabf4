/*
 * Checks the path comparison, the coalescer and the wake detector on hand-made values, then the
 * watcher's task over a fake source, and last the platform's real source. The comparison tests
 * take a baseline from TwoUplinks and TheTunnel, alter a copy of the snapshot and compare. The
 * watcher tests install the fake's factory before Start, since that is where the source is made,
 * and set the host's state before they notify, because the watcher reads it later on its own task.
 * Results come back from that task under a mutex and a condition variable.
 */
#include "client/core/pathwatch/path_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/pathwatch/fake_source.h"

namespace vexlo::pathwatch {
namespace {

using namespace std::chrono_literals;

// The text must be a valid address, because the parse result is dereferenced directly.
net::IPv4Address A(const char* text) { return *net::IPv4Address::Parse(text); }

// The indexes start at 1, since 0 means that no interface is known.
constexpr std::int64_t kEth0 = 1, kEth1 = 2, kTun = 3, kDummy = 4;

// Two uplinks, eth0 preferred by metric, and a tunnel with the half-space defaults and the host
// route to the server through eth0's gateway.
Snapshot TwoUplinks() {
  Snapshot host;
  host.Links = {{kEth0, "eth0", true}, {kEth1, "eth1", true}, {kTun, "tun0", true}};
  host.Addresses = {{kEth0, "198.18.0.2"}, {kEth1, "198.18.0.6"}, {kTun, "198.18.1.2"}, {kEth0, "fd00::2"}};
  // The cases below pick entries by position: Routes[0] and Routes[1] are the two defaults, the
  // entry at offset 4 is the tunnel's host route, and the last address is the IPv6 one. Keep the
  // order when adding to these lists.
  host.Routes = {
      {A("0.0.0.0"), 0, A("198.18.0.1"), kEth0, 100},     {A("0.0.0.0"), 0, A("198.18.0.5"), kEth1, 200},
      {A("198.18.0.0"), 30, std::nullopt, kEth0, 100},    {A("198.18.0.4"), 30, std::nullopt, kEth1, 200},
      {A("198.19.0.10"), 32, A("198.18.0.1"), kEth0, 0},  {A("0.0.0.0"), 1, A("198.18.1.1"), kTun, 0},
      {A("128.0.0.0"), 1, A("198.18.1.1"), kTun, 0},      {A("198.18.1.0"), 24, std::nullopt, kTun, 0},
  };
  return host;
}

Watched TheTunnel() {
  Watched what;
  what.Server = A("198.19.0.10");
  what.LocalAddress = "198.18.0.2";
  what.TunnelInterface = "tun0";
  // Equal to the route at offset 4 in TwoUplinks. If it were not listed here, that /32 would beat
  // both defaults in BestPath and hide each change between the uplinks.
  what.OwnRoutes = {{A("198.19.0.10"), 32, A("198.18.0.1"), "eth0"}};
  return what;
}

// Imitates the kernel, which drops a link's routes when the link goes down.
void RemoveRoutesOn(Snapshot& host, std::int64_t index) {
  std::erase_if(host.Routes, [&](const Route& r) { return r.InterfaceIndex == index; });
}

TEST(PathChange, ComparesThePathWithTheOneTheTunnelStartedOn) {
  const Baseline start = TakeBaseline(TwoUplinks(), TheTunnel());
  ASSERT_EQ(start.Route, (Path{kEth0, A("198.18.0.1")}));
  ASSERT_EQ(start.InterfaceIndex, kEth0);

  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    std::string reason;  // empty: the path is as it was
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](Snapshot&) {}, ""},
      {"address gone", [](Snapshot& h) { std::erase(h.Addresses, Address{kEth0, "198.18.0.2"}); },
       "address 198.18.0.2 removed"},
      {"link down, its routes still listed", [](Snapshot& h) { h.Links[0].Up = false; }, "interface eth0 down"},
      {"link down, its routes flushed",
       [](Snapshot& h) {
         // The address is still listed, so the comparison gets as far as the link. The down link
         // is named even though eth1's default is now the best route.
         h.Links[0].Up = false;
         RemoveRoutesOn(h, kEth0);
       },
       "interface eth0 down"},
      {"link removed",
       [](Snapshot& h) {
         // Link, address and routes vanish together, and the address is the reason expected
         // because it is compared first.
         h.Links.erase(h.Links.begin());
         std::erase_if(h.Addresses, [](const Address& a) { return a.InterfaceIndex == kEth0; });
         RemoveRoutesOn(h, kEth0);
       },
       "address 198.18.0.2 removed"},
      {"gateway changed on the same link", [](Snapshot& h) { h.Routes[0].Gateway = A("198.18.0.3"); },
       "route to the server now via 198.18.0.3 on eth0"},
      {"the other uplink preferred now", [](Snapshot& h) { h.Routes[1].Metric = 50; },
       "route to the server now via 198.18.0.5 on eth1"},
      {"the preferred default route deleted", [](Snapshot& h) { h.Routes.erase(h.Routes.begin()); },
       "route to the server now via 198.18.0.5 on eth1"},
      {"a more specific route to the server elsewhere",
       [](Snapshot& h) { h.Routes.push_back({A("198.19.0.0"), 24, A("198.18.0.5"), kEth1, 300}); },
       "route to the server now via 198.18.0.5 on eth1"},
      {"the tunnel's own host route gone", [](Snapshot& h) { h.Routes.erase(h.Routes.begin() + 4); }, ""},
      {"a route into the tunnel for the server's network",
       [](Snapshot& h) { h.Routes.push_back({A("198.19.0.0"), 16, A("198.18.1.1"), kTun, 0}); }, ""},
      {"the tunnel device's routes gone", [](Snapshot& h) { RemoveRoutesOn(h, kTun); }, ""},
      {"an unrelated route through the other uplink",
       [](Snapshot& h) { h.Routes.push_back({A("198.19.5.0"), 24, A("198.18.0.5"), kEth1, 0}); }, ""},
      {"an extra address on a dummy link",
       [](Snapshot& h) {
         h.Links.push_back({kDummy, "dummy0", true});
         h.Addresses.push_back({kDummy, "198.19.9.1"});
         h.Routes.push_back({A("198.19.9.0"), 24, std::nullopt, kDummy, 0});
       },
       ""},
      {"an IPv6 address gone", [](Snapshot& h) { h.Addresses.pop_back(); }, ""},
      {"the other uplink down", [](Snapshot& h) { h.Links[1].Up = false; }, ""},
      {"no route to the server at all for now",
       [](Snapshot& h) {
         RemoveRoutesOn(h, kEth1);
         h.Routes.erase(h.Routes.begin());
       },
       ""},
      {"a better route on a link without carrier",
       [](Snapshot& h) {
         // Metric 50 would beat eth0's 100, but BestPath passes over routes on a link that is
         // down.
         h.Routes[1].Metric = 50;
         h.Links[1].Up = false;
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no change carries over into the next one.
    Snapshot host = TwoUplinks();
    c.change(host);
    EXPECT_EQ(PathChange(start, host, TheTunnel()), c.reason) << c.name;
  }
}

TEST(PathChange, AnOnLinkServerAndAnUnknownLocalAddress) {
  Watched what = TheTunnel();
  what.Server = A("198.18.0.6");  // on eth1's own network
  what.LocalAddress = "198.18.0.9";  // not found at the start: its absence is no change
  what.OwnRoutes.clear();
  const Baseline start = TakeBaseline(TwoUplinks(), what);
  EXPECT_EQ(start.Route, (Path{kEth1, std::nullopt}));
  // Taken from the best route, since the local address was not found.
  EXPECT_EQ(start.InterfaceIndex, kEth1);
  EXPECT_FALSE(start.AddressSeen);
  EXPECT_EQ(PathChange(start, TwoUplinks(), what), "");
  Snapshot down = TwoUplinks();
  down.Links[1].Up = false;
  EXPECT_EQ(PathChange(start, down, what), "interface eth1 down");
}

TEST(PathChange, TellsWhichOfTheTunnelsRoutesTheHostHasDropped) {
  const OwnRoute server_route = TheTunnel().OwnRoutes.front();
  EXPECT_TRUE(HostHas(TwoUplinks(), server_route));
  Snapshot flushed = TwoUplinks();
  // The tunnel's host route leaves through eth0, so it goes with the link's other routes.
  RemoveRoutesOn(flushed, kEth0);
  EXPECT_FALSE(HostHas(flushed, server_route));
  OwnRoute elsewhere = server_route;
  elsewhere.Interface = "eth1";  // the same route on another link is another route
  EXPECT_FALSE(HostHas(TwoUplinks(), elsewhere));
}

TEST(Coalescer, DecidesAfterQuietOrAtTheLatestTwoSecondsAfterTheFirstReport) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> reports;
    std::chrono::milliseconds due;
  };
  const std::vector<Case> cases = {
      {"one report", {0ms}, 500ms},
      {"a short burst", {0ms, 100ms, 300ms}, 800ms},
      {"a gap of exactly the quiet time ends the burst", {0ms, 500ms}, 500ms},
      {"an endless burst", {0ms, 400ms, 800ms, 1200ms, 1600ms, 1900ms}, 2000ms},
  };
  for (const Case& c : cases) {
    Coalescer burst;
    EXPECT_FALSE(burst.DueAt()) << c.name;
    for (auto at : c.reports) {
      // In the case with the gap, the report at 500 ms finds the burst already due and is not
      // added, so the due time stays at 500 ms instead of moving to 1000 ms.
      if (burst.Due(t0 + at)) break;  // the watcher decides before it takes the next report
      burst.Report(t0 + at);
    }
    ASSERT_TRUE(burst.DueAt()) << c.name;
    EXPECT_EQ(*burst.DueAt(), t0 + c.due) << c.name;
    // One millisecond before and the exact moment together pin the comparison: due means at or
    // after the time, not only after it.
    EXPECT_FALSE(burst.Due(t0 + c.due - 1ms)) << c.name;
    EXPECT_TRUE(burst.Due(t0 + c.due)) << c.name;
    burst.Clear();
    EXPECT_FALSE(burst.DueAt()) << c.name;
  }
}

TEST(WakeDetector, AWakeIsALeadGrownByMoreThanTenSecondsSinceTheLastOne) {
  WakeDetector wake(3s);  // the host had slept before the tunnel started
  struct Step {
    std::chrono::nanoseconds lead;
    bool wake;
  };
  // The wake at 13.001 s makes that lead the new base. 23.001 s is then exactly ten seconds more
  // and no wake, while 24 s is 10.999 s more and is one. The repeated 24 s has grown by nothing.
  const std::vector<Step> steps = {
      {3s, false}, {13s, false},  // exactly the threshold: not yet
      {13s + 1ms, true},          // a sleep of just over ten seconds
      {20s, false}, {23s + 1ms, false}, {24s, true},  // counted from the last wake, not the start
      {24s, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(wake.Check(steps[i].lead), steps[i].wake) << "step " << i;
}

// Records the watcher's callbacks.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reasons;
  int resumes = 0;

  // The callbacks run on the watcher's task and hold a pointer to this object, so a Calls must be
  // declared before its watcher in order to be destroyed after it.
  Watcher::Callbacks Callbacks() {
    return {[this](const std::string& reason, const Snapshot&) {
              std::lock_guard lock(mutex);
              reasons.push_back(reason);
              changed.notify_all();
            },
            [this] {
              std::lock_guard lock(mutex);
              ++resumes;
              changed.notify_all();
            }};
  }
  // The condition runs with the mutex held and must not lock it again. The limit of ten seconds
  // turns a callback that never comes into a failure instead of a hang.
  bool WaitFor(std::function<bool()> done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
};

class WatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    // Set before any Start, because the baseline is read from it.
    fake_.SetHost(TwoUplinks());
    previous_ = SetSourceFactoryForTesting(fake_.Factory());
  }
  // The fake's factory holds a plain pointer to fake_, so it has to be replaced before the fixture
  // is destroyed.
  void TearDown() override { SetSourceFactoryForTesting(previous_); }

  FakePathSource fake_;
  SourceFactory previous_;
};

TEST_F(WatcherTest, ReportsAResumeAndAChangedPathOnce) {
  Calls calls;
  auto watcher = Watcher::Start(TheTunnel(), calls.Callbacks());
  ASSERT_TRUE(watcher) << watcher.error().Message();
  EXPECT_EQ(fake_.Watching(), 1);

  fake_.NotifyResume();
  // Both resumes may fall into one flag before the task takes the first, so one or two callbacks
  // are possible and the wait asks for at least one.
  fake_.NotifyResume();
  // Only a resume that comes after the first was taken counts again.
  ASSERT_TRUE(calls.WaitFor([&] { return calls.resumes >= 1; }));

  // A burst: an unrelated change first, the link going down in the middle of it. The decision
  // reads the host once the burst is over, so it sees the link down.
  Snapshot unrelated = TwoUplinks();
  unrelated.Routes.push_back({A("198.19.5.0"), 24, A("198.18.0.5"), kEth1, 0});
  fake_.SetHost(unrelated);
  fake_.NotifyChange();
  Snapshot down = unrelated;
  down.Links[0].Up = false;
  RemoveRoutesOn(down, kEth0);
  fake_.SetHost(down);
  fake_.NotifyChange();
  ASSERT_TRUE(calls.WaitFor([&] { return !calls.reasons.empty(); }));
  fake_.NotifyChange();  // the watcher has ended: nothing more
  // Destroying the watcher waits for its task, so no callback can add a reason after this line.
  watcher->reset();
  EXPECT_EQ(fake_.Watching(), 0);
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.reasons, std::vector<std::string>{"interface eth0 down"});
}

TEST_F(WatcherTest, StopsWithoutACallbackAndFromInsideOne) {
  {
    Calls calls;
    auto watcher = Watcher::Start(TheTunnel(), calls.Callbacks());
    ASSERT_TRUE(watcher) << watcher.error().Message();
    (*watcher)->RequestStop();
    // The stop outranks a pending resume in Signals::Wait, whichever the task sees first.
    fake_.NotifyResume();
  }
  // Leaving the block destroyed the watcher and with it the source, whose destructor takes its
  // view off the list.
  EXPECT_EQ(fake_.Watching(), 0);

  // The owner may end the watcher from the path change's callback, as the tunnel client's
  // close handling does.
  std::unique_ptr<Watcher> held;
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  Watcher::Callbacks callbacks;
  callbacks.PathChanged = [&](const std::string&, const Snapshot&) {
    // held and called are used by this test's thread and by the watcher's task, so both take the
    // mutex.
    std::lock_guard lock(mutex);
    // Runs on the watcher's own task, which cannot join itself; the destructor must therefore not
    // wait here.
    held.reset();
    called = true;
    done.notify_all();
  };
  auto watcher = Watcher::Start(TheTunnel(), callbacks);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  {
    std::lock_guard lock(mutex);
    held = std::move(*watcher);
  }
  Snapshot gone = TwoUplinks();
  gone.Addresses.erase(gone.Addresses.begin());
  fake_.SetHost(gone);
  fake_.NotifyChange();
  // The wait releases the mutex while it sleeps, which lets the callback in.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return called; }));
}

TEST_F(WatcherTest, StartFailsWhenTheHostCannotBeRead) {
  // Replaces the fake for this test alone; TearDown puts back the factory from before SetUp. The
  // factory's error is expected to come out of Start with its message unaltered.
  SetSourceFactoryForTesting([]() -> Result<std::unique_ptr<Source>> { return Error::New("no netlink here"); });
  auto watcher = Watcher::Start(TheTunnel(), {});
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().Message(), "no netlink here");
}

// The host's own source, read only: the loopback link and its address are always there.
TEST(PlatformSource, ReadsTheHostsLinksAddressesAndRoutes) {
  auto source = NewPlatformSource();
  ASSERT_TRUE(source) << source.error().Message();
  auto host = (*source)->Read();
  ASSERT_TRUE(host) << host.error().Message();
  auto loopback = std::find_if(host->Addresses.begin(), host->Addresses.end(),
                               [](const Address& a) { return a.Text == "127.0.0.1"; });
  // Fatal on failure, since the iterator is dereferenced below.
  ASSERT_NE(loopback, host->Addresses.end());
  EXPECT_TRUE(std::any_of(host->Links.begin(), host->Links.end(), [&](const Link& l) {
    return l.Index == loopback->InterfaceIndex && l.Up && !l.Name.empty();
  }));
  for (const Route& route : host->Routes) {
    EXPECT_GE(route.PrefixLength, 0);
    EXPECT_LE(route.PrefixLength, 32);
    // Index 0 would mean that the route has no interface, and such a route cannot serve as a path.
    EXPECT_NE(route.InterfaceIndex, 0);
  }
  // Nothing was reported meanwhile that a wait would have to take; a stop ends the wait.
  (*source)->Stop();
  // The stop came before the wait began, so this also shows that a stop is remembered. The time
  // limit only keeps a failing test from hanging.
  EXPECT_EQ((*source)->Wait(Clock::now() + 10s), Source::Wake::kStopped);
}

}  // namespace
}  // namespace vexlo::pathwatch
