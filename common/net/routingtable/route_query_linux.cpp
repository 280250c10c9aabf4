// Linux: the best route through a netlink RTM_GETROUTE request; routes with the ip tool.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net/routingtable/routing_table.h"

namespace vexlo::routingtable {
namespace {

// Asks the kernel for a route over a netlink socket that lives for one lookup. Lookup sends a
// single request, then passes what it receives to ParseReply until that sets done, either with a
// route or with the kernel's error code. FileDescriptor closes the socket on each way out, so
// lookups share no state. InterfaceName is a separate step that turns the index from a lookup into
// a name. Route changes do not use netlink but go to the shared ip commands.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Finds the RTM_NEWROUTE answer (or the kernel's error) in one netlink reply.
void ParseReply(const char* data, std::size_t size, std::uint32_t sequence, RouteLookup& lookup, bool& done) {
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, size);
       header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_seq != sequence) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error != 0) {
        lookup.ReturnCode = static_cast<std::uint32_t>(-error->error);
        done = true;
        return;
      }
      continue;
    }
    if (header->nlmsg_type != RTM_NEWROUTE) continue;
    auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
        int index = 0;
        std::memcpy(&index, RTA_DATA(attribute), sizeof index);
        lookup.InterfaceIndex = index;
      } else if (attribute->rta_type == RTA_GATEWAY && RTA_PAYLOAD(attribute) == 4) {
        net::IPv4Address gateway;
        std::memcpy(gateway.bytes.data(), RTA_DATA(attribute), 4);
        lookup.NextHop = gateway;
      }
    }
    done = true;
    return;
  }
}

class NetlinkRouteQuery final : public RouteQuery {
 public:
  RouteLookup Lookup(const net::IPv4Address& destination) override {
    RouteLookup lookup;
    lookup.CallFailed = true;
    FileDescriptor socket_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket_fd.get() < 0) return lookup;
    timeval timeout{5, 0};  // the kernel answers at once; this only bounds a broken socket
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
      nlmsghdr header;
      rtmsg route;
      char attributes[64];
    } request{};
    const std::uint32_t sequence = 1;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(attribute), destination.bytes.data(), 4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(socket_fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
      return lookup;
    }
    lookup.CallFailed = false;
    alignas(nlmsghdr) char reply[8192];
    bool done = false;
    while (!done) {
      ssize_t n = recv(socket_fd.get(), reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        lookup.CallFailed = true;
        return lookup;
      }
      ParseReply(reply, static_cast<std::size_t>(n), sequence, lookup, done);
    }
    return lookup;
  }

  Result<std::string> InterfaceName(std::int64_t index) override {
    char name[IF_NAMESIZE] = {};
    // The sign is checked before the cast, which would turn a negative index into a large positive
    // one. Index 0, left by a reply without RTA_OIF, is refused too.
    if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
      return Error::New("no such network interface");
    }
    return std::string(name);
  }
};

}  // namespace

std::shared_ptr<RouteQuery> NewPlatformRouteQuery() { return std::make_shared<NetlinkRouteQuery>(); }
std::shared_ptr<RouteCommands> NewPlatformRouteCommands() { return NewIpRouteCommands(); }

}  // namespace vexlo::routingtable
