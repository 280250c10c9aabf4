// The routing netlink socket: one request, one acknowledgement, bounded by a deadline.
#include "common/os/system_error.h"
#include "common/tun/netlink_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace vexlo::tun {
namespace {

// The kernel's explanation of a refusal (NLMSGERR_ATTR_MSG), when extended acknowledgements
// are on and it gave one.
std::string KernelMessage(const nlmsghdr* header) {
  // Attributes follow the nlmsgerr only when this flag is set; without it the bytes after it would
  // be misread as attributes.
  if (!(header->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
  auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
  // The attributes follow the echoed request, which is cut to its header when capped.
  std::size_t offset = NLMSG_HDRLEN + sizeof(nlmsgerr);
  // nlmsgerr already holds the request's header, so only the rest of the echo is added: for an
  // uncapped 28-byte request the offset goes from 36 to 36 + 28 - 16 = 48.
  if (!(header->nlmsg_flags & NLM_F_CAPPED)) offset += NLMSG_ALIGN(error->msg.nlmsg_len) - NLMSG_HDRLEN;
  if (offset >= header->nlmsg_len) return {};
  const auto* base = reinterpret_cast<const std::uint8_t*>(header);
  std::size_t left = header->nlmsg_len - offset;
  // Room for an attribute header is checked before nla_len is read. A length below NLA_HDRLEN ends
  // the walk, so a zero length cannot loop forever, and one beyond the message is not followed.
  for (const auto* attribute = reinterpret_cast<const nlattr*>(base + offset);
       left >= NLA_HDRLEN && attribute->nla_len >= NLA_HDRLEN && attribute->nla_len <= left;) {
    if ((attribute->nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG) {
      const char* text = reinterpret_cast<const char*>(attribute) + NLA_HDRLEN;
      // The length is bounded by the attribute, so the text need not end in a NUL.
      return std::string(text, strnlen(text, attribute->nla_len - NLA_HDRLEN));
    }
    std::size_t step = NLA_ALIGN(attribute->nla_len);
    // The last attribute may lack its padding, so the aligned step can exceed what is left;
    // stopping here keeps the unsigned subtraction from wrapping.
    if (step >= left) break;
    left -= step;
    attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const std::uint8_t*>(attribute) + step);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<RouteNetlink>> RouteNetlink::Open() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return os::SystemError("netlink socket", errno);
  // Refusals then carry the kernel's reason; an older kernel without them still answers.
  int on = 1;
  (void)setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  (void)setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  return std::unique_ptr<RouteNetlink>(new RouteNetlink(fd));
}

RouteNetlink::~RouteNetlink() { close(fd_); }

Error RouteNetlink::Request(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> fixed,
                            std::span<const NetlinkAttribute> attributes, std::string_view what) {
  std::size_t size = NLMSG_LENGTH(fixed.size());
  for (const NetlinkAttribute& attribute : attributes) size = NLMSG_ALIGN(size) + RTA_SPACE(attribute.data.size());
  // Zero-filled, so the alignment padding is zero; nlmsghdr-sized elements keep it aligned.
  std::vector<nlmsghdr> storage((size + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
  auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
  nlmsghdr* header = storage.data();
  header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(fixed.size()));
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
  header->nlmsg_seq = ++sequence_;
  if (!fixed.empty()) std::memcpy(NLMSG_DATA(header), fixed.data(), fixed.size());
  for (const NetlinkAttribute& attribute : attributes) {
    std::size_t offset = NLMSG_ALIGN(header->nlmsg_len);
    auto* out = reinterpret_cast<rtattr*>(bytes + offset);
    out->rta_type = attribute.type;
    out->rta_len = static_cast<unsigned short>(RTA_LENGTH(attribute.data.size()));
    if (!attribute.data.empty()) std::memcpy(RTA_DATA(out), attribute.data.data(), attribute.data.size());
    header->nlmsg_len = static_cast<std::uint32_t>(offset + RTA_SPACE(attribute.data.size()));
  }

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd_, bytes, header->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return os::SystemError(what, errno);
  return AwaitAnswer(header->nlmsg_seq, what);
}

Error RouteNetlink::AwaitAnswer(std::uint32_t sequence, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + kNetlinkAnswerDeadline;
  alignas(nlmsghdr) std::uint8_t reply[8192];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New(std::string(what) + ": no answer from the kernel");
    pollfd ready{fd_, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return os::SystemError(what, errno);
    if (polled <= 0) continue;
    ssize_t n = recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return os::SystemError(what, n < 0 ? errno : EPIPE);
    std::size_t size = static_cast<std::size_t>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, size);
         header = NLMSG_NEXT(header, size)) {
      // Anything else is an answer to an earlier request that was given up on.
      if (header->nlmsg_seq != sequence || header->nlmsg_type != NLMSG_ERROR) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        return Error::New(std::string(what) + ": short answer from the kernel");
      }
      int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (code == 0) return Error();
      std::string text = std::string(what) + ": " + os::ErrorText(code);
      if (std::string reason = KernelMessage(header); !reason.empty()) text += " (" + reason + ")";
      return Error::New(text);
    }
  }
}

}  // namespace vexlo::tun
