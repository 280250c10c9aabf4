// Linux: the host's reports from an rtnetlink socket of the watcher's own (links, IPv4 and IPv6
// addresses, routes), its state from netlink dumps, and a resume from sleep from the boot-time
// clock running ahead of the monotonic one.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "client/core/pathwatch/path_watch.h"
#include "common/log/log.h"
#include "common/os/system_error.h"

namespace vexlo::pathwatch {
namespace {

// How often the clocks are compared while the host reports nothing.
constexpr std::chrono::seconds kClockCheck{15};
// Bounds each single receive, not the dump as a whole.
constexpr int kDumpTimeoutSeconds = 2;

std::chrono::nanoseconds ClockNow(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The boot-time clock counts a sleep, the monotonic one does not.
std::chrono::nanoseconds SleptSoFar() { return ClockNow(CLOCK_BOOTTIME) - ClockNow(CLOCK_MONOTONIC); }

// Visits the attributes that follow the fixed body. length starts as the bytes left after header
// and body; RTA_NEXT reduces it and RTA_OK ends the walk at an attribute that would run past it.
// The caller must first have checked that the message is long enough for T.
template <class T>
void ForEachAttribute(const nlmsghdr* header, const T* body, auto&& visit) {
  int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
  for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) + NLMSG_ALIGN(sizeof(T)));
       RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    visit(attribute);
  }
}

// The four bytes are copied in the order they arrive, and a payload of another size gives no
// address.
std::optional<net::IPv4Address> IPv4Of(const rtattr* attribute) {
  if (RTA_PAYLOAD(attribute) != 4) return std::nullopt;
  net::IPv4Address address;
  std::memcpy(address.bytes.data(), RTA_DATA(attribute), 4);
  return address;
}

// Netlink integers are in the host's byte order, so a plain copy gives the value. A payload that
// is too short gives 0.
std::uint32_t U32Of(const rtattr* attribute) {
  std::uint32_t value = 0;
  if (RTA_PAYLOAD(attribute) >= sizeof(value)) std::memcpy(&value, RTA_DATA(attribute), sizeof(value));
  return value;
}

void TakeLink(const nlmsghdr* header, Snapshot& host) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  Link link;
  link.Index = info->ifi_index;
  // IFF_UP is only the administrator's setting and stays set when the cable is pulled; IFF_RUNNING
  // is what drops then.
  link.Up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
  ForEachAttribute(header, info, [&](const rtattr* attribute) {
    if (attribute->rta_type == IFLA_IFNAME && RTA_PAYLOAD(attribute) > 0) {
      const char* name = static_cast<const char*>(RTA_DATA(attribute));
      // The payload usually includes the closing zero byte. strnlen leaves it out, so that the
      // name compares equal to the plain interface names in Watched, and never reads beyond the
      // payload.
      link.Name.assign(name, strnlen(name, RTA_PAYLOAD(attribute)));
    }
  });
  host.Links.push_back(std::move(link));
}

void TakeAddress(const nlmsghdr* header, Snapshot& host) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
  const std::size_t size = info->ifa_family == AF_INET ? 4 : 16;
  const void* local = nullptr;
  const void* address = nullptr;
  ForEachAttribute(header, info, [&](const rtattr* attribute) {
    // inet_ntop reads 4 or 16 bytes according to the family, so an attribute of any other size is
    // passed over.
    if (RTA_PAYLOAD(attribute) != size) return;
    if (attribute->rta_type == IFA_LOCAL) local = RTA_DATA(attribute);
    if (attribute->rta_type == IFA_ADDRESS) address = RTA_DATA(attribute);
  });
  // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is the host's own.
  const void* own = local ? local : address;
  if (!own) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(info->ifa_family, own, text, sizeof(text))) return;
  host.Addresses.push_back(Address{static_cast<std::int64_t>(info->ifa_index), text});
}

// A route over several next hops leaves, for the path, through its first one.
void TakeFirstHop(const rtattr* multipath, Route& route) {
  const auto size = static_cast<std::size_t>(RTA_PAYLOAD(multipath));
  if (size < sizeof(rtnexthop)) return;
  auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
  // rtnh_len covers the hop and its attributes. It has to fit into the payload before the
  // attributes are walked.
  if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > size) return;
  route.InterfaceIndex = hop->rtnh_ifindex;
  // RTNH_LENGTH(0) is the size of the hop's header alone, which leaves the bytes of its
  // attributes.
  int length = static_cast<int>(hop->rtnh_len) - static_cast<int>(RTNH_LENGTH(0));
  for (auto* attribute = static_cast<const rtattr*>(RTNH_DATA(hop)); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == RTA_GATEWAY) route.Gateway = IPv4Of(attribute);
  }
}

void TakeRoute(const nlmsghdr* header, Snapshot& host) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
  // Unreachable, blackhole, local and broadcast routes have other types and are no way to a
  // server.
  if (info->rtm_family != AF_INET || info->rtm_type != RTN_UNICAST) return;
  // This header field has only eight bits. RTA_TABLE carries the full number and replaces it below
  // when present.
  std::uint32_t table = info->rtm_table;
  Route route;
  // A default route comes without RTA_DST. Its length 0 yields an empty mask in Contains, so it
  // matches every server.
  route.PrefixLength = info->rtm_dst_len;
  ForEachAttribute(header, info, [&](const rtattr* attribute) {
    switch (attribute->rta_type) {
      case RTA_DST:
        if (auto a = IPv4Of(attribute)) route.Destination = *a;
        break;
      case RTA_GATEWAY:
        route.Gateway = IPv4Of(attribute);
        break;
      case RTA_OIF:
        route.InterfaceIndex = U32Of(attribute);
        break;
      case RTA_PRIORITY:
        // A route without this attribute keeps metric 0, the most preferred.
        route.Metric = U32Of(attribute);
        break;
      case RTA_TABLE:
        table = U32Of(attribute);
        break;
      case RTA_MULTIPATH:
        TakeFirstHop(attribute, route);
        break;
      default:
        break;
    }
  });
  // Checked after the walk, because the table and the interface may both come from attributes.
  if (table != RT_TABLE_MAIN || route.InterfaceIndex == 0) return;
  host.Routes.push_back(route);
}

// One dump request on fd; every answer goes to take.
Error Dump(int fd, std::uint16_t type, std::uint8_t family, std::uint32_t sequence, Snapshot& host,
           void (*take)(const nlmsghdr*, Snapshot&)) {
  // Header and body go out as one message. nlmsg_len is 16 + 1 = 17 bytes, so the struct's padding
  // at the end is not sent.
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.rtgen_family = family;
  if (send(fd, &request, request.header.nlmsg_len, 0) < 0) return os::SystemError("netlink dump request", errno);
  std::vector<char> buffer(64 * 1024);
  // A dump arrives in several datagrams, each holding several messages, so only NLMSG_DONE or an
  // error ends the loop. When the receive timeout set in DumpAll runs out, recv fails and the dump
  // ends with that error.
  for (;;) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os::SystemError("netlink dump", errno);
    }
    auto size = static_cast<std::size_t>(got);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, size);
         header = NLMSG_NEXT(header, size)) {
      // The three dumps share one socket; the sequence number keeps an answer to another request
      // from being taken for this one.
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_DONE) return Error();
      if (header->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // An error message with code 0 is an acknowledgement.
        if (error->error == 0) return Error();
        // The kernel sends the error number negated.
        errno = -error->error;
        return os::SystemError("netlink dump", errno);
      }
      take(header, host);
    }
  }
}

Result<Snapshot> DumpAll(int fd) {
  timeval timeout{kDumpTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  Snapshot host;
  // The tables are read one after another, not as one atomic view. The first failure drops what
  // was collected, so a caller gets a full snapshot or an error.
  if (Error e = Dump(fd, RTM_GETLINK, AF_UNSPEC, 1, host, TakeLink)) return e;
  if (Error e = Dump(fd, RTM_GETADDR, AF_UNSPEC, 2, host, TakeAddress)) return e;
  // Only IPv4 routes are asked for, since a Route holds nothing else.
  if (Error e = Dump(fd, RTM_GETROUTE, AF_INET, 3, host, TakeRoute)) return e;
  return host;
}

// One poll covers the reports and the stop. A sleep shows on neither descriptor, so the clocks are
// compared around each poll. wake_ has no lock because only Wait uses it and one task waits; Stop
// touches nothing but the eventfd and can therefore come from another thread.
class NetlinkSource final : public Source {
 public:
  // Takes both descriptors.
  NetlinkSource(int reports, int stop) : reports_(reports), stop_(stop), wake_(SleptSoFar()) {}
  ~NetlinkSource() override {
    close(reports_);
    close(stop_);
  }
  NetlinkSource(const NetlinkSource&) = delete;
  NetlinkSource& operator=(const NetlinkSource&) = delete;

  Wake Wait(std::optional<Clock::time_point> until) override {
    for (;;) {
      // Stands at the top of the loop to catch a sleep between two calls of Wait as well as one
      // noticed after a poll that ran out.
      if (wake_.Check(SleptSoFar())) return Wake::kResumed;
      auto timeout = std::chrono::milliseconds(kClockCheck);
      if (until) {
        // Rounded up so that the timeout is never reported early: with 0.4 ms left, poll waits 1
        // ms, where rounding down would give 0 and return kTimeout at once.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        if (left.count() <= 0) return Wake::kTimeout;
        // With until far off or absent, poll still returns after kClockCheck, and the loop
        // compares the clocks again.
        timeout = std::min(timeout, left);
      }
      pollfd fds[2] = {{stop_, POLLIN, 0}, {reports_, POLLIN, 0}};
      int ready = poll(fds, 2, static_cast<int>(timeout.count()));
      // After an interrupting signal both revents are still 0 from the initialisation, so the loop
      // simply starts over with the time that is left.
      if (ready < 0 && errno != EINTR) {
        log::Warn("path watcher: ", os::SystemError("poll", errno));
        return Wake::kStopped;
      }
      // Looked at before the reports, so that a busy host cannot delay a stop.
      if (fds[0].revents != 0) return Wake::kStopped;
      if (fds[1].revents != 0) {
        Drain();
        // The sleep may have happened during this very poll, so the clocks are compared once more
        // before the report counts as a change.
        if (wake_.Check(SleptSoFar())) return Wake::kResumed;
        return Wake::kChanged;
      }
    }
  }

  void Stop() override {
    const std::uint64_t one = 1;
    // Nothing reads the counter back, so the descriptor stays readable and later calls of Wait end
    // as well.
    ssize_t written = write(stop_, &one, sizeof(one));
    (void)written;  // a full counter is already a stop
  }

  Result<Snapshot> Read() override {
    // A socket of the read's own, so that no report is mistaken for an answer.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return os::SystemError("netlink socket", errno);
    Result<Snapshot> host = DumpAll(fd);
    close(fd);
    return host;
  }

 private:
  // Reads every pending report; what they say is read afresh by Read. An overflow (ENOBUFS)
  // lost some, which is a change as well.
  void Drain() {
    char buffer[8192];
    // Emptying the queue keeps one burst from waking poll again for each message. A message longer
    // than the buffer is cut short, which does not matter because the contents are discarded.
    while (recv(reports_, buffer, sizeof(buffer), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
  }

  const int reports_;  // the rtnetlink reports
  const int stop_;     // an eventfd: readable once Stop was called
  // Starts from the lead at construction, so sleep before the watch began is not taken for a wake.
  WakeDetector wake_;
};

}  // namespace

Result<std::unique_ptr<Source>> NewPlatformSource() {
  int reports = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (reports < 0) return os::SystemError("netlink socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // IPv6 routes are subscribed to as well, although Read returns only IPv4 ones; such a report
  // leads to a read that shows the same routes.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // Reports queue on the socket from here on, so a change between this call and the first Wait is
  // kept.
  if (bind(reports, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    // The error is built before close, which may overwrite errno.
    Error e = os::SystemError("netlink bind", errno);
    close(reports);
    return e;
  }
  // Non-blocking, so that the write in Stop returns at once even on a full counter.
  int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    Error e = os::SystemError("eventfd", errno);
    close(reports);
    return e;
  }
  // From here the source closes both descriptors; until now each failure had to close what was
  // already open.
  return std::unique_ptr<Source>(new NetlinkSource(reports, stop));
}

}  // namespace vexlo::pathwatch
