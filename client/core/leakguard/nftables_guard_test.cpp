// The guard against the real kernel, each test in a network namespace of its own: the table
// appears only when it is needed, follows a reconnect, goes with Remove, and is the kernel's to
// remove when the process that holds it dies; another process's table is refused.
#include "client/core/leakguard/nftables_guard.h"

#include <nftables/libnftables.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vexlo::leakguard {
namespace {

// Moves the test process into a fresh network namespace, so that nothing reaches the host's
// own ruleset. False when that is not possible (no root, no nf_tables).
::testing::AssertionResult PrivateNamespace() {
  if (geteuid() != 0) return ::testing::AssertionFailure() << "needs root for a network namespace and nftables";
  if (unshare(CLONE_NEWNET) != 0) return ::testing::AssertionFailure() << "unshare(CLONE_NEWNET) failed";
  return ::testing::AssertionSuccess();
}

// The namespace's whole ruleset as nft lists it; "error: ..." when it cannot be read.
std::string Ruleset() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return "error: no context";
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  std::string text = nft_run_cmd_from_buffer(ctx, "list ruleset") == 0
                         ? nft_ctx_get_output_buffer(ctx)
                         : std::string("error: ") + nft_ctx_get_error_buffer(ctx);
  nft_ctx_free(ctx);
  return text;
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TunnelFacts Facts(std::string device, bool default_route) {
  return TunnelFacts{std::move(device), "198.18.1.2", "198.18.0.1", 443, default_route};
}

#define ENTER_PRIVATE_NAMESPACE()                                                                  \
  do {                                                                                             \
    if (auto ns = PrivateNamespace(); !ns) GTEST_SKIP() << ns.message();                           \
    if (Holds(Ruleset(), "error: ")) GTEST_SKIP() << "nftables is not usable here: " << Ruleset(); \
  } while (0)

TEST(NftablesGuard, InstallsWhenNeededFollowsReconnectsAndRemoves) {
  ENTER_PRIVATE_NAMESPACE();
  NftablesGuard guard(GuardOptions{"work-1", false, false});

  // A split tunnel needs no block.
  ASSERT_FALSE(guard.Protect(Facts("tun0", false)));
  EXPECT_FALSE(Holds(Ruleset(), "vexlo_work_1"));
  EXPECT_FALSE(guard.Current().on);
  EXPECT_EQ(guard.ServerAddress(), "");

  ASSERT_FALSE(guard.Protect(Facts("tun0", true)));
  std::string text = Ruleset();
  EXPECT_TRUE(Holds(text, "table inet vexlo_work_1")) << text;
  EXPECT_TRUE(Holds(text, "flags owner")) << text;
  EXPECT_TRUE(Holds(text, "oifname \"tun0\" accept")) << text;
  EXPECT_TRUE(guard.Current().on);
  EXPECT_EQ(guard.Current().allowed.at(1), "tun0");
  EXPECT_EQ(guard.ServerAddress(), "198.18.0.1");  // where the next dial goes

  // The next tunnel of the run (another device), whatever its routes, replaces the table whole.
  ASSERT_FALSE(guard.Protect(Facts("tun1", false)));
  text = Ruleset();
  EXPECT_TRUE(Holds(text, "oifname \"tun1\" accept")) << text;
  EXPECT_FALSE(Holds(text, "tun0")) << text;

  ASSERT_FALSE(guard.Remove());
  EXPECT_FALSE(Holds(Ruleset(), "vexlo_work_1"));
  EXPECT_FALSE(guard.Current().on);
  EXPECT_EQ(guard.ServerAddress(), "");
  EXPECT_FALSE(guard.Remove());

  // --block with --allow-lan, to a server over IPv6: the kernel takes that table too.
  NftablesGuard always(GuardOptions{"split", true, true});
  TunnelFacts facts = Facts("tun0", false);
  facts.server_address = "fd00:1::1";
  ASSERT_FALSE(always.Protect(facts));
  text = Ruleset();
  EXPECT_TRUE(Holds(text, "table inet vexlo_split")) << text;
  EXPECT_TRUE(Holds(text, "ip6 daddr fd00:1::1 tcp dport 443")) << text;
  EXPECT_TRUE(Holds(text, "fe80::/10")) << text;
}

TEST(NftablesGuard, TheTableGoesWithTheProcessThatHoldsIt) {
  ENTER_PRIVATE_NAMESPACE();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    NftablesGuard held(GuardOptions{"work", false, false});
    char result = held.Protect(Facts("tun0", true)) ? 'x' : 'y';
    if (write(ready[1], &result, 1) != 1) _exit(1);
    for (;;) pause();  // killed by the parent
  }
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  EXPECT_EQ(result, 'y');
  EXPECT_TRUE(Holds(Ruleset(), "table inet vexlo_work"));

  // Another process's table of the same name is the kernel's to refuse.
  NftablesGuard second(GuardOptions{"work", false, false});
  Error refused = second.Protect(Facts("tun1", true));
  EXPECT_TRUE(refused.Message().starts_with("leak protection could not be set up: ")) << refused.Message();
  EXPECT_FALSE(second.Current().on);

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(Holds(Ruleset(), "vexlo_work")) << Ruleset();
  EXPECT_FALSE(second.Protect(Facts("tun1", true)));
  EXPECT_TRUE(Holds(Ruleset(), "oifname \"tun1\" accept"));
}

}  // namespace
}  // namespace vexlo::leakguard
