// The tunnel device as the host sees it: found among the process's open files, its address
// read from the interface list.
#include "client/cli/tunnel_facts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <fstream>
#include <string_view>

namespace vexlo::cli {

std::string OpenTunInterface() {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return {};
  std::string found;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const std::string fd = entry->d_name;
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1);
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "/dev/net/tun") continue;
    // A tun file that is attached to a device names it on its "iff:" line.
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("iff:")) continue;
      std::string_view name = std::string_view(line).substr(4);
      while (!name.empty() && (name.front() == '\t' || name.front() == ' ')) name.remove_prefix(1);
      found = name;
      break;
    }
    if (!found.empty()) break;
  }
  closedir(fds);
  return found;
}

std::string InterfaceAddress(const std::string& interface) {
  if (interface.empty()) return {};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string address;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interface != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) continue;
    int prefix = 32;
    if (a->ifa_netmask) {
      prefix = std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
    }
    address = std::string(text) + "/" + std::to_string(prefix);
    break;
  }
  freeifaddrs(list);
  return address;
}

}  // namespace vexlo::cli
