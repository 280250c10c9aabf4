// Tests of the Linux resolver backends through the fake command runner: which backend is found,
// the exact commands each one runs to apply and to undo, and what a failing tool leaves.
#include "common/dns/system_dns.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/os/fake_command_runner.h"
#include "tests/support/log_capture.h"

namespace vexlo::dns {
namespace {

using os::FakeCommandRunner;
using os::RecordedCommand;

// Drives the real configurator against a pretended host and compares the recorded commands with
// exact lists. A FakeCommandRunner is installed for the scope of a test or table row, shaped with
// SetMissing or ExitWith, and then Apply and Revert are called. The shaping has to come before
// Apply, because that is when the backend is looked for. Clear between steps drops the recorded
// commands, so that an expectation sees one step alone, while the host's shape stays in force.
const Settings kSettings{{"198.18.1.53", "2001:db8::53"}, {"corp.example", "lab.example"}};

// Matches on the program alone, whatever its arguments. The name is moved into the closure, which
// therefore stays valid after this call returns.
FakeCommandRunner::Match Program(std::string name) {
  return [name = std::move(name)](const RecordedCommand& c) { return c.Program == name; };
}

// The commands that change something: the backend's probes (systemctl) are left out.
std::vector<RecordedCommand> Changes(const FakeCommandRunner& runner) {
  std::vector<RecordedCommand> out;
  for (auto& c : runner.Commands()) {
    if (c.Program != "systemctl") out.push_back(c);
  }
  return out;
}

// kSettings leaves DefaultRoute false, so two commands suffice: no "~." among the domains and no
// default-route command. The last field is the standard input, which resolvectl is not given.
const RecordedCommand kResolvedApply[] = {
    {"resolvectl", {"dns", "tun0", "198.18.1.53", "2001:db8::53"}, ""},
    {"resolvectl", {"domain", "tun0", "corp.example", "lab.example"}, ""},
};
const RecordedCommand kResolvedRevert{"resolvectl", {"revert", "tun0"}, ""};
// Here everything travels in one command's input: a nameserver line for each server, but a single
// search line shared by both domains.
const RecordedCommand kResolvconfApply{
    "resolvconf", {"-a", "tun0.vexlo"}, "nameserver 198.18.1.53\nnameserver 2001:db8::53\nsearch corp.example lab.example\n"};
const RecordedCommand kResolvconfRevert{"resolvconf", {"-d", "tun0.vexlo"}, ""};

TEST(SystemConfigurator, PicksTheBackendTheHostRuns) {
  struct Case {
    const char* name;
    std::function<void(FakeCommandRunner&)> host;
    std::vector<RecordedCommand> applied;
    std::vector<RecordedCommand> reverted;
  };
  const std::vector<RecordedCommand> resolved(std::begin(kResolvedApply), std::end(kResolvedApply));
  // The first row changes nothing on the fake host, where by default programs are installed and
  // exit with 0. An exit status of 3 and a missing systemctl lead to the same result, since
  // FindBackend accepts systemd-resolved only when the query ran and returned 0.
  const Case cases[] = {
      {"systemd-resolved running", [](FakeCommandRunner&) {}, resolved, {kResolvedRevert}},
      {"systemd-resolved installed but stopped, resolvconf installed",
       [](FakeCommandRunner& r) { r.ExitWith(Program("systemctl"), 3, "inactive"); }, {kResolvconfApply},
       {kResolvconfRevert}},
      {"no systemd (systemctl missing), resolvconf installed",
       [](FakeCommandRunner& r) { r.SetMissing({"systemctl"}); }, {kResolvconfApply}, {kResolvconfRevert}},
      {"no resolvectl, resolvconf installed", [](FakeCommandRunner& r) { r.SetMissing({"resolvectl"}); },
       {kResolvconfApply}, {kResolvconfRevert}},
      {"neither", [](FakeCommandRunner& r) { r.SetMissing({"resolvectl", "resolvconf"}); }, {}, {}},
      {"resolvectl without systemd, no resolvconf",
       [](FakeCommandRunner& r) {
         // resolvectl is still installed here, so this row shows that its presence alone does not
         // select systemd-resolved: the probe fails, resolvconf is missing, and no backend is
         // left.
         r.SetMissing({"resolvconf"});
         r.ExitWith(Program("systemctl"), 1, "System has not been booted with systemd");
       },
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo::testing::LogCapture log;
    auto runner = std::make_shared<FakeCommandRunner>();
    os::ScopedCommandRunner scoped(runner);
    c.host(*runner);
    auto configurator = NewSystemConfigurator();

    EXPECT_FALSE(configurator->Apply("tun0", kSettings));
    EXPECT_EQ(Changes(*runner), c.applied);
    runner->Clear();
    // Succeeds also in the rows without a backend: Apply returned there before marking anything as
    // applied, so there is nothing to undo.
    EXPECT_FALSE(configurator->Revert());
    EXPECT_EQ(Changes(*runner), c.reverted);
    runner->Clear();
    EXPECT_FALSE(configurator->Revert());  // nothing is applied any more
    EXPECT_TRUE(runner->Commands().empty());

    // An empty list of expected changes marks the rows in which no backend is found.
    const bool none = c.applied.empty();
    // Without a resolver the warning comes once for the process, however often a tunnel opens.
    EXPECT_FALSE(configurator->Apply("tun0", kSettings));
    // This row's configurator has now run Apply twice. The first call set warned_, which silences
    // the second, so the count stays at 1 instead of 2.
    EXPECT_EQ(log.Count("warning",
                        "neither systemd-resolved nor resolvconf found: the pushed DNS settings are not applied"),
              none ? 1 : 0);
    EXPECT_EQ(log.CountLevel("error"), 0);
    (void)configurator->Revert();
  }
}

TEST(SystemConfigurator, OnlyWhatWasPushedIsApplied) {
  auto runner = std::make_shared<FakeCommandRunner>();
  os::ScopedCommandRunner scoped(runner);
  auto configurator = NewSystemConfigurator();

  // DefaultRoute is omitted and thus false; with no search domains either, the domain command is
  // skipped.
  EXPECT_FALSE(configurator->Apply("tun0", Settings{{"198.18.1.53"}, {}}));
  EXPECT_EQ(Changes(*runner), (std::vector<RecordedCommand>{{"resolvectl", {"dns", "tun0", "198.18.1.53"}, ""}}));
  (void)configurator->Revert();

  runner->Clear();
  // The same configurator changes from resolvectl to resolvconf here, which works only because the
  // backend is looked for again at each Apply.
  runner->SetMissing({"resolvectl"});
  EXPECT_FALSE(configurator->Apply("tun1", Settings{{}, {"corp.example"}}));
  EXPECT_EQ(Changes(*runner),
            (std::vector<RecordedCommand>{{"resolvconf", {"-a", "tun1.vexlo"}, "search corp.example\n"}}));
  (void)configurator->Revert();

  // Nothing usable pushed: no resolver is even looked for.
  runner->Clear();
  // Empty settings return before FindBackend. The check below uses Commands instead of Changes so
  // that a systemctl probe would be noticed too.
  EXPECT_FALSE(configurator->Apply("tun0", Settings{}));
  EXPECT_TRUE(runner->Commands().empty());
  EXPECT_FALSE(configurator->Revert());
  EXPECT_TRUE(runner->Commands().empty());
}

// A tunnel that takes the default route takes every query under systemd-resolved: the "~."
// routing domain beside the search domains, and default-route on; nothing of it without servers
// to send the queries to, and resolvconf has no such notion.
TEST(SystemConfigurator, TheDefaultRouteTakesEveryQuery) {
  struct Case {
    const char* name;
    Settings settings;
    std::vector<std::string> missing;
    std::vector<RecordedCommand> applied;
  };
  // Routing everything needs both DefaultRoute and a server. The third row has the flag but no
  // server, so it gets its plain search domain and neither "~." nor default-route.
  const Case cases[] = {
      {"servers and domains",
       Settings{{"198.18.1.53"}, {"corp.example"}, true},
       {},
       {{"resolvectl", {"dns", "tun0", "198.18.1.53"}, ""},
        {"resolvectl", {"domain", "tun0", "corp.example", "~."}, ""},
        {"resolvectl", {"default-route", "tun0", "yes"}, ""}}},
      {"servers only",
       Settings{{"198.18.1.53"}, {}, true},
       {},
       {{"resolvectl", {"dns", "tun0", "198.18.1.53"}, ""},
        {"resolvectl", {"domain", "tun0", "~."}, ""},
        {"resolvectl", {"default-route", "tun0", "yes"}, ""}}},
      {"no servers",
       Settings{{}, {"corp.example"}, true},
       {},
       {{"resolvectl", {"domain", "tun0", "corp.example"}, ""}}},
      {"resolvconf",
       Settings{{"198.18.1.53"}, {}, true},
       {"resolvectl"},
       {{"resolvconf", {"-a", "tun0.vexlo"}, "nameserver 198.18.1.53\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeCommandRunner>();
    os::ScopedCommandRunner scoped(runner);
    runner->SetMissing(c.missing);
    auto configurator = NewSystemConfigurator();
    EXPECT_FALSE(configurator->Apply("tun0", c.settings));
    EXPECT_EQ(Changes(*runner), c.applied);
    runner->Clear();
    EXPECT_FALSE(configurator->Revert());
    // One command undoes the whole Apply, even where three were needed to set it up.
    EXPECT_EQ(Changes(*runner).size(), 1u);
  }
}

TEST(SystemConfigurator, AFailingToolIsReportedAndWhatTookEffectIsUndone) {
  struct Case {
    const char* name;
    std::function<void(FakeCommandRunner&)> host;
    std::string error;
    RecordedCommand undo;
  };
  // In the first row the dns command has already succeeded when domain fails; in the second the
  // very first command fails. Both expect a revert, because the backend is marked as applied
  // before any command runs.
  const Case cases[] = {
      {"resolvectl domain refused",
       [](FakeCommandRunner& r) { r.ExitWith(FakeCommandRunner::ArgsContain("domain"), 1, "Failed to set domain"); },
       "exit status 1", kResolvedRevert},
      {"resolvectl dns refused",
       [](FakeCommandRunner& r) { r.ExitWith(FakeCommandRunner::ArgsContain("dns"), 1, "Link tun0 not known"); },
       "exit status 1", kResolvedRevert},
      {"resolvconf fails",
       [](FakeCommandRunner& r) {
         r.SetMissing({"resolvectl"});
         r.ExitWith(FakeCommandRunner::ArgsContain("-a"), 1, "resolvconf: Error: /etc/resolv.conf isn't a symlink");
       },
       "exit status 1", kResolvconfRevert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexlo::testing::LogCapture log;
    auto runner = std::make_shared<FakeCommandRunner>();
    os::ScopedCommandRunner scoped(runner);
    c.host(*runner);
    auto configurator = NewSystemConfigurator();
    // The error carries the exit status, not the text the tool printed.
    EXPECT_EQ(configurator->Apply("tun0", kSettings).Message(), c.error);
    runner->Clear();
    // The failure rules match only words of the apply commands, so the undo itself succeeds.
    EXPECT_FALSE(configurator->Revert());
    EXPECT_EQ(Changes(*runner), std::vector<RecordedCommand>{c.undo});
  }
}

// A second Apply (a new tunnel) first takes back the settings of the first.
TEST(SystemConfigurator, ApplyingAgainUndoesTheEarlierSettingsFirst) {
  auto runner = std::make_shared<FakeCommandRunner>();
  os::ScopedCommandRunner scoped(runner);
  runner->SetMissing({"resolvectl"});
  auto configurator = NewSystemConfigurator();
  EXPECT_FALSE(configurator->Apply("tun0", kSettings));
  runner->Clear();
  EXPECT_FALSE(configurator->Apply("tun1", Settings{{"198.18.1.54"}, {}}));
  // The order matters: the old record is deleted under the name tun0.vexlo before the stored
  // interface becomes tun1, from which later record names are built.
  EXPECT_EQ(Changes(*runner), (std::vector<RecordedCommand>{
                                  kResolvconfRevert, {"resolvconf", {"-a", "tun1.vexlo"}, "nameserver 198.18.1.54\n"}}));
  runner->Clear();
  EXPECT_FALSE(configurator->Revert());
  // Only the second tunnel's record is left to delete; tun0.vexlo is not deleted twice.
  EXPECT_EQ(Changes(*runner), (std::vector<RecordedCommand>{{"resolvconf", {"-d", "tun1.vexlo"}, ""}}));
}

}  // namespace
}  // namespace vexlo::dns
