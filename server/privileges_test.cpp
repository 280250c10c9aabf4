// Giving up root, in a child process so that the test process keeps its rights.
#include "server/privileges.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace vexlo::server {
namespace {

// The "Name:\tvalue" lines of /proc/self/status.
std::map<std::string, std::string> Status() {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// Runs body in a forked child; its exit status is what body returns (0: passed). Each failure
// writes its reason to standard error, which the test output shows.
int InChild(int (*body)()) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  return ok ? 0 : 1;
}

TEST(Privileges, RootBecomesTheUserWithNothingLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  EXPECT_EQ(InChild([]() -> int {
              if (Error e = DropPrivileges("nobody", "nogroup")) {
                std::fprintf(stderr, "%s\n", e.Message().c_str());
                return 1;
              }
              auto s = Status();
              int failures = 0;
              failures += Check(s["Uid"] == "65534\t65534\t65534\t65534", "Uid");
              failures += Check(s["Gid"] == "65534\t65534\t65534\t65534", "Gid");
              failures += Check(s["Groups"] == "65534", "Groups");
              for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
                failures += Check(s[set] == "0000000000000000", set);
              }
              failures += Check(s["NoNewPrivs"] == "1", "NoNewPrivs");
              failures += Check(CheckReadable("/etc/shadow").Message().find("as user nobody") != std::string::npos,
                                "a root-only file is unreadable and the error names the user");
              failures += Check(!CheckReadable("/etc/passwd"), "a public file is readable");
              return failures;
            }),
            0);
}

TEST(Privileges, RefusesWhatCannotBeDoneSafely) {
  struct Case {
    const char* user;
    const char* group;
    const char* error;
  };
  for (const Case& c : {Case{"no-such-user-vexlo", "", "no user named no-such-user-vexlo"},
                        Case{"nobody", "no-such-group-vexlo", "no group named no-such-group-vexlo"},
                        Case{"root", "", "is root"}, Case{"nobody", "root", "root's"}}) {
    Error e = DropPrivileges(c.user, c.group);
    ASSERT_TRUE(e) << c.user;
    EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
  }
  // Capabilities are per thread: with other threads running nothing changes. (Two, as a
  // sanitizer's runtime may keep one of its own.)
  if (geteuid() != 0) return;
  EXPECT_EQ(InChild([]() -> int {
              auto wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
              std::jthread one(wait), two(wait);
              Error e = DropPrivileges("nobody", "");
              return Check(e && e.Message().find("second thread") != std::string::npos && geteuid() == 0,
                           "refused with a thread running");
            }),
            0);
}

}  // namespace
}  // namespace vexlo::server
