// Giving up root once the server is set up: another user and group, no capability left, and
// no way back through a set-user-ID program.
#pragma once

#include <string>
#include <sys/types.h>

#include "common/errors/error.h"

namespace vexlo::server {

// Becomes user (and group; empty: the user's own group) for good: the supplementary groups are
// replaced by that group, the real, effective and saved IDs all change, the capability sets
// (permitted, effective, inheritable, ambient, and the bounding set where the process may
// change it) are emptied and no_new_privs is set. Each step is checked after it is taken.
// Only while the process has one thread: the IDs change for every thread, capabilities only
// for the calling one, so a second thread is refused with an error before anything changes.
// Refuses root as the target. An error leaves the process in an unknown state: exit.
Error DropPrivileges(const std::string& user, const std::string& group);

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The user and group IDs DropPrivileges(user, group) would take, with its checks (no such
// user or group, root as the target).
Result<UserIds> LookUpUser(const std::string& user, const std::string& group);

// Whether the process, as it is now, can open path for reading ("cannot read PATH as user
// NAME: ..."). For files the server reads again later.
Error CheckReadable(const std::string& path);

}  // namespace vexlo::server
