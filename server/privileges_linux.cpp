// Dropping to an unprivileged user with setgroups/setresgid/setresuid, capset and prctl.
#include "common/os/system_error.h"
#include "server/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace vexlo::server {
namespace {

// ThreadSanitizer's runtime keeps a thread of its own beside the program's; it runs none of the
// program's code.
#if defined(__SANITIZE_THREAD__)
constexpr int kThreadsAllowed = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kThreadsAllowed = 2;
#else
constexpr int kThreadsAllowed = 1;
#endif
#else
constexpr int kThreadsAllowed = 1;
#endif

}  // namespace

Result<UserIds> LookUpUser(const std::string& user, const std::string& group) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int code = getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found);
  if (!found) return code ? os::SystemError("look up user " + user, code) : Error::New("no user named " + user);
  UserIds target{pw.pw_uid, pw.pw_gid};
  if (!group.empty()) {
    size = sysconf(_SC_GETGR_R_SIZE_MAX);
    buffer.assign(size > 0 ? static_cast<std::size_t>(size) : 16384, 0);
    ::group gr{};
    ::group* found_group = nullptr;
    // A group with many members may need a larger buffer.
    while ((code = getgrnam_r(group.c_str(), &gr, buffer.data(), buffer.size(), &found_group)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (!found_group) return code ? os::SystemError("look up group " + group, code) : Error::New("no group named " + group);
    target.gid = gr.gr_gid;
  }
  if (target.uid == 0) return Error::New("--user " + user + " is root: name an unprivileged user");
  if (target.gid == 0) return Error::New("the group of --user " + user + " is root's: name another with --group");
  return target;
}

namespace {

// The number of threads of this process, from /proc/self/status.
std::optional<int> ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return std::nullopt;
}

// Before the user changes: lowering the bounding set needs CAP_SETPCAP, which goes with root.
// Without it (a service manager has usually bounded the set already) the set stays as it is.
Error ClearBoundingAndAmbient() {
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) return os::SystemError("drop capability", errno);
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return os::SystemError("clear the ambient capabilities", errno);
  }
  return Error();
}

// After the user changes (which already empties them when the old user was root).
Error ClearCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capset, &header, data) != 0) return os::SystemError("clear the capabilities", errno);
  __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, now) != 0) return os::SystemError("read the capabilities", errno);
  for (const auto& word : now) {
    if (word.effective || word.permitted || word.inheritable) return Error::New("capabilities are still held");
  }
  return Error();
}

}  // namespace

Error DropPrivileges(const std::string& user, const std::string& group) {
  auto target = LookUpUser(user, group);
  if (!target) return target.error();
  const std::optional<int> threads = ThreadCount();
  if (!threads) return Error::New("cannot count the threads in /proc/self/status");
  if (*threads > kThreadsAllowed) return Error::New("privileges must be given up before a second thread starts");

  const uid_t uid = target->uid;
  const gid_t gid = target->gid;
  if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return os::SystemError("clear keep-capabilities", errno);
  if (Error e = ClearBoundingAndAmbient()) return e;
  // Groups first: changing them needs the privilege that the user change gives up.
  if (setgroups(1, &gid) != 0) return os::SystemError("set the groups", errno);
  if (setresgid(gid, gid, gid) != 0) return os::SystemError("set the group ID", errno);
  if (setresuid(uid, uid, uid) != 0) return os::SystemError("set the user ID", errno);

  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
    return os::SystemError("read the IDs back", errno);
  }
  if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) {
    return Error::New("the user and group IDs did not change");
  }
  gid_t groups[2];
  if (getgroups(2, groups) != 1 || groups[0] != gid) return Error::New("the supplementary groups did not change");
  // A way back would mean the drop did not take.
  if (setuid(0) == 0 || setgid(0) == 0) return Error::New("root could be regained");

  if (Error e = ClearCapabilities()) return e;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
    return os::SystemError("set no_new_privs", errno);
  }
  return Error();
}

Error CheckReadable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    std::string who = std::to_string(geteuid());
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) who = pw.pw_name;
    return os::SystemError("cannot read " + path + " as user " + who, code);
  }
  close(fd);
  return Error();
}

}  // namespace vexlo::server
