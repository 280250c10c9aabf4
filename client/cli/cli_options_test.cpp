#include "client/cli/cli_options.h"

#include <gtest/gtest.h>

namespace vexlo::cli {
namespace {

Result<CliCommand> Parse(std::vector<std::string> args) { return ParseCliCommand(args); }

TEST(CliOptions, ParsesConnectWithEveryOption) {
  auto command = Parse({"connect", "alice.json", "--log-file", "/tmp/v.log", "--log-level=debug", "--max-retries",
                        "2", "--connect-timeout", "0", "--cipher-suites",
                        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "--no-route"});
  ASSERT_TRUE(command) << command.error().Message();
  const CliOptions& o = command->options;
  EXPECT_EQ(command->kind, CliCommand::Kind::kConnect);
  EXPECT_EQ(o.profile_path, "alice.json");
  EXPECT_EQ(o.log_file, "/tmp/v.log");
  EXPECT_EQ(o.log_level, "debug");
  EXPECT_EQ(o.max_retries, 2);
  EXPECT_EQ(o.connect_timeout, 0);
  EXPECT_EQ(o.cipher_suites, (std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                       "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"}));
  EXPECT_TRUE(o.no_route);

  auto plain = Parse({"connect", "p.json"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->options.max_retries);
  EXPECT_FALSE(plain->options.connect_timeout);
  EXPECT_FALSE(plain->options.no_route);
  EXPECT_EQ(plain->options.log_level, "info");
}

TEST(CliOptions, HelpAndVersionWinAnywhere) {
  EXPECT_EQ(Parse({"--help"})->kind, CliCommand::Kind::kHelp);
  EXPECT_EQ(Parse({"connect", "p.json", "-h"})->kind, CliCommand::Kind::kHelp);
  EXPECT_EQ(Parse({"--version"})->kind, CliCommand::Kind::kVersion);
}

TEST(CliOptions, RejectsBadCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"nothing", {}, "missing command"},
      {"unknown command", {"dial", "p.json"}, "unknown command \"dial\""},
      {"no profile", {"connect"}, "connect: missing PROFILE.json"},
      {"two profiles", {"connect", "a.json", "b.json"}, "unexpected argument \"b.json\""},
      {"unknown option", {"connect", "p.json", "--fast"}, "unknown option --fast"},
      {"missing value", {"connect", "p.json", "--max-retries"}, "--max-retries: missing value"},
      {"negative retries", {"connect", "p.json", "--max-retries", "-1"}, "--max-retries: expected"},
      {"timeout not a number", {"connect", "p.json", "--connect-timeout", "5s"}, "--connect-timeout: expected"},
      {"cipher in lower case", {"connect", "p.json", "--cipher-suites", "tls_ecdhe_rsa_with_aes_128_gcm_sha256"},
       "unknown cipher suite tls_ecdhe_rsa_with_aes_128_gcm_sha256"},
      {"no cipher", {"connect", "p.json", "--cipher-suites", ","}, "no cipher suite named"},
      {"no-route with a value", {"connect", "p.json", "--no-route=yes"}, "--no-route takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = Parse(c.args);
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().Message().find(c.error), std::string::npos) << command.error().Message();
  }
}

}  // namespace
}  // namespace vexlo::cli
