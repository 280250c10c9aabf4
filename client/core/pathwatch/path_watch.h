// The path watcher: tells the tunnel client when the way to the server has changed under a
// running tunnel, and when the host has woken from sleep.
//
// The host reports changes of its links, addresses and routes (rtnetlink on Linux, the IP
// Helper notifications on Windows) through a Source. The watcher coalesces a burst of reports
// (it decides after kQuiet without a report, and never later than kLongest after the first),
// then reads the host's state once and compares the path to the server with the one the tunnel
// started on, leaving aside the routes the tunnel added itself. The path has changed when
//   - the connection's own source address is gone from the host,
//   - the interface it leaves through is down or gone, or
//   - the best route to the server now leaves through another gateway or interface.
// Anything else (a route elsewhere, an address on another link) changes nothing. While no route
// to the server exists at all the watcher waits for one: a path that comes back as it was
// needs no new connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"

namespace vexlo::pathwatch {

using Clock = std::chrono::steady_clock;

// One link of the host.
struct Link {
  std::int64_t Index = 0;
  std::string Name;
  bool Up = false;  // administratively up and with a carrier

  friend bool operator==(const Link&, const Link&) = default;
};

// One address of the host, IPv4 or IPv6, in its usual text form.
struct Address {
  std::int64_t InterfaceIndex = 0;
  std::string Text;

  friend bool operator==(const Address&, const Address&) = default;
};

// One IPv4 route of the host's main table.
struct Route {
  net::IPv4Address Destination;
  int PrefixLength = 0;
  std::optional<net::IPv4Address> Gateway;  // absent for an on-link route
  std::int64_t InterfaceIndex = 0;
  std::uint32_t Metric = 0;  // the whole cost of the route: lower wins among equal prefixes

  friend bool operator==(const Route&, const Route&) = default;
};

// The host's state as one read gives it.
struct Snapshot {
  std::vector<Link> Links;
  std::vector<Address> Addresses;
  std::vector<Route> Routes;
};

// A route the tunnel added itself: the fields are as the routing table holds them.
struct OwnRoute {
  net::IPv4Address Destination;
  int PrefixLength = 0;
  std::optional<net::IPv4Address> Gateway;
  std::string Interface;
};

// What is watched.
struct Watched {
  net::IPv4Address Server;
  std::string LocalAddress;     // the connection's source address (text, as the host gives it)
  std::string TunnelInterface;  // the tunnel's own device: none of its routes counts
  std::vector<OwnRoute> OwnRoutes;
};

// The way to the server.
struct Path {
  std::int64_t InterfaceIndex = 0;
  std::optional<net::IPv4Address> Gateway;

  friend bool operator==(const Path&, const Path&) = default;
};

// Whether the host's main table holds this route (the kernel drops the routes of a link that
// goes down, the tunnel's own among them).
bool HostHas(const Snapshot& host, const OwnRoute& route);

// The best route to what.Server among the host's routes on links that are up, leaving out the
// tunnel's own (its device's and what.OwnRoutes): the longest prefix, then the lowest metric.
std::optional<Path> BestPath(const Snapshot& host, const Watched& what);

// What the watcher compares with: the path and interface the tunnel started on.
struct Baseline {
  std::optional<Path> Route;        // the best path when the tunnel started
  std::int64_t InterfaceIndex = 0;  // the interface it leaves through (0: none known)
  bool AddressSeen = false;         // the host held the local address: its loss is a change
};
Baseline TakeBaseline(const Snapshot& host, const Watched& what);

// The comparison's answer: empty when nothing that matters changed, otherwise why the path
// has changed ("address 198.18.0.2 removed", "interface eth0 down", "route to the server now
// via 198.18.0.5 on eth1").
std::string PathChange(const Baseline& start, const Snapshot& host, const Watched& what);

// Coalesces a burst of reports: Due once kQuiet has passed since the last report or kLongest
// since the first, whichever comes first. Pure: the times are given.
class Coalescer {
 public:
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kLongest{2000};

  void Report(Clock::time_point now);
  // When the pending burst is due; nothing while none is pending.
  std::optional<Clock::time_point> DueAt() const;
  bool Due(Clock::time_point now) const;
  // Forgets the pending burst (once it has been decided).
  void Clear();

 private:
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

// Tells a wake from sleep from two clocks: one that counts the time asleep (Linux's boot-time
// clock) and one that does not (the monotonic clock). Each Check gives how far the first has
// run ahead of the second; a lead grown by more than kThreshold since the last wake (or the
// start) is a wake. Pure: the leads are given.
class WakeDetector {
 public:
  static constexpr std::chrono::seconds kThreshold{10};
  explicit WakeDetector(std::chrono::nanoseconds lead) : lead_(lead) {}
  bool Check(std::chrono::nanoseconds lead);

 private:
  std::chrono::nanoseconds lead_;  // the lead at the start or the last wake
};

// How the host reports. The platform's source, or a fake in the tests.
class Source {
 public:
  enum class Wake {
    kChanged,  // a link, address or route changed
    kResumed,  // the host woke from sleep
    kTimeout,  // until passed
    kStopped,  // Stop was called
  };
  virtual ~Source() = default;
  // Waits for the host's next report, until the time given, or until Stop. One task waits.
  virtual Wake Wait(std::optional<Clock::time_point> until) = 0;
  // Ends a Wait in progress and every later one. Thread-safe; never blocks.
  virtual void Stop() = 0;
  // The host's state now. Bounded in time.
  virtual Result<Snapshot> Read() = 0;
};
Result<std::unique_ptr<Source>> NewPlatformSource();

// Makes the sources of the watchers started from now on; returns the previous factory. An
// empty function restores the platform's. For the tests.
using SourceFactory = std::function<Result<std::unique_ptr<Source>>()>;
SourceFactory SetSourceFactoryForTesting(SourceFactory factory);

// Watches on a task of its own from Start until it is stopped or destroyed.
class Watcher {
 public:
  struct Callbacks {
    // The path has changed: called once, with the reason and the host's state that showed
    // it; the watcher ends after it, and may be destroyed from it.
    std::function<void(const std::string& reason, const Snapshot& host)> PathChanged;
    // The host woke from sleep (the watcher goes on; not to be destroyed from here).
    std::function<void()> Resumed;
  };
  // Reads the baseline, then watches. Fails when the host's reports cannot be had.
  static Result<std::unique_ptr<Watcher>> Start(Watched what, Callbacks callbacks);
  // Stops and waits for the task (unless called from a callback, which the task then outlives).
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the watch without waiting; a callback already under way still finishes. Thread-safe,
  // and allowed from a callback.
  void RequestStop();

 private:
  Watcher(std::unique_ptr<Source> source, Watched what, Baseline start, Callbacks callbacks);
  void Run();

  const std::unique_ptr<Source> source_;
  const Watched what_;
  const Baseline start_;
  const Callbacks callbacks_;
  std::atomic<bool> stopped_{false};
  std::thread task_;
};

}  // namespace vexlo::pathwatch
