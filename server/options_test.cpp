/*
 * Checks how command lines, config text and subcommands become a ServerCommand, and which messages
 * come back when they cannot. Tests of single flags go through Parse, which puts the required
 * flags in front, while tests of the required flags themselves, or of subcommands, call
 * ParseServerCommand directly. A result is tested as a bool before its value or its error is read.
 * The table test takes kServerOptions as the reference and holds both ApplyOption and the text of
 * ServerUsage against it. The tests share nothing but the constant kRequired, so they can run in
 * any order.
 */
#include "server/options.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace vexlo::server {
namespace {

const std::vector<std::string> kRequired = {"--cert", "c.pem", "--key", "k.pem", "--ca", "ca.pem",
                                            "--users", "users", "--pool", "198.18.1.0/24"};

// The extra words go last, which matters twice: a flag such as --mtu given without its value
// really ends the command line, and a second --pool follows the valid one from kRequired, so its
// error shows that a repeated flag is checked too.
Result<ServerCommand> Parse(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return ParseServerCommand(args);
}

TEST(ServerOptions, Defaults) {
  auto command = Parse({});
  // ASSERT rather than EXPECT, because the lines below read through the result, which holds no
  // options after an error.
  ASSERT_TRUE(command) << command.error().Message();
  const ServerOptions& o = command->options;
  EXPECT_EQ(command->kind, ServerCommand::Kind::kRun);
  EXPECT_EQ(o.listen_host, "0.0.0.0");
  EXPECT_EQ(o.listen_port, 443);
  EXPECT_EQ(o.ServerAddress().String(), "198.18.1.1");
  EXPECT_EQ(o.mtu, 1400);
  EXPECT_EQ(o.protocol_version, 1u);
  EXPECT_EQ(o.refuse_code, 0);
  EXPECT_EQ(o.close_after.count(), 0);
  EXPECT_EQ(o.max_handshakes, 64u);
  EXPECT_EQ(o.max_sessions_per_user, 4u);
  EXPECT_EQ(o.login_queue, 512u);
  EXPECT_EQ(o.login_wait.count(), 30);
  // Compared with UsableCores() and not with a number, since the value differs from machine to
  // machine.
  EXPECT_EQ(o.login_workers, UsableCores()) << "one per core";
  EXPECT_EQ(o.workers, o.login_workers) << "one event loop per core";
  EXPECT_FALSE(o.match_cn);
  EXPECT_FALSE(o.client_to_client);
  EXPECT_TRUE(o.user.empty() && o.crl_file.empty() && o.tls_ciphers.empty() && o.user_config_dir.empty());
  EXPECT_FALSE(o.duplicate_certificates);
  EXPECT_EQ(o.control_path, "/run/vexlo-server/control.sock");
}

// Related limits get different numbers (10 and 2 for handshakes, 20 and 1 for sessions, 5 and 6
// for logins, 3 and 5 for workers), so a value stored in its neighbour's field makes the test
// fail.
TEST(ServerOptions, ParsesTheLimits) {
  // One flag is joined to its value with "=" and the others take the next word: both forms have to
  // work side by side in one command line.
  auto command = Parse({"--max-handshakes", "10", "--max-handshakes-per-source=2", "--handshake-timeout", "3",
                        "--max-sessions", "20", "--max-sessions-per-user", "1", "--logins-per-user", "5",
                        "--logins-per-source", "6", "--login-workers", "3", "--workers", "5", "--login-queue", "7", "--login-wait", "2",
                        "--log-lines-per-client", "9", "--match-cn", "--duplicate-certificates"});
  ASSERT_TRUE(command) << command.error().Message();
  const ServerOptions& o = command->options;
  EXPECT_EQ(o.max_handshakes, 10u);
  EXPECT_EQ(o.max_handshakes_per_source, 2u);
  EXPECT_EQ(o.handshake_timeout.count(), 3);
  EXPECT_EQ(o.max_sessions, 20u);
  EXPECT_EQ(o.max_sessions_per_user, 1u);
  EXPECT_EQ(o.logins_per_user, 5u);
  EXPECT_EQ(o.logins_per_source, 6u);
  EXPECT_EQ(o.login_workers, 3u);
  EXPECT_EQ(o.workers, 5u);
  EXPECT_EQ(o.login_queue, 7u);
  EXPECT_EQ(o.login_wait.count(), 2);
  EXPECT_EQ(o.log_lines_per_client, 9u);
  EXPECT_TRUE(o.match_cn);
  EXPECT_TRUE(o.duplicate_certificates);
}

// Covers the address, route, text and TLS flags; the limits and the RADIUS flags have tests of
// their own. Values differ from the defaults that the first test checks, so a flag that is
// accepted but not stored is noticed.
TEST(ServerOptions, ParsesEveryFlag) {
  auto command = Parse({"--listen", "198.18.0.1:8443", "--server-address=198.18.1.9", "--route", "0.0.0.0/0",
                        "--route", "198.18.5.77/24", "--exclude-route", "198.18.6.0/24", "--dns", "198.18.1.53",
                        "--search-domain", "corp.example", "--mtu", "1300", "--protocol-version", "0",
                        "--refuse-code", "9", "--close-after", "3", "--log-level", "debug", "--user", "nobody",
                        "--group=nogroup", "--client-to-client", "--crl", "crl.pem", "--crl-soft", "--tls-ciphers",
                        "ECDHE-ECDSA-AES128-GCM-SHA256", "--tls-groups", "X25519", "--user-config", "/etc/vexlo/users.d"});
  ASSERT_TRUE(command) << command.error().Message();
  const ServerOptions& o = command->options;
  EXPECT_EQ(o.listen_host, "198.18.0.1");
  EXPECT_EQ(o.listen_port, 8443);
  EXPECT_EQ(o.ServerAddress().String(), "198.18.1.9");
  EXPECT_EQ(o.routes, (std::vector<net::Route>{{"0.0.0.0", "0.0.0.0"}, {"198.18.5.0", "255.255.255.0"}}));
  EXPECT_EQ(o.excluded_routes, (std::vector<net::Route>{{"198.18.6.0", "255.255.255.0"}}));
  EXPECT_EQ(o.dns_servers, (std::vector<std::string>{"198.18.1.53"}));
  EXPECT_EQ(o.search_domains, (std::vector<std::string>{"corp.example"}));
  EXPECT_EQ(o.mtu, 1300);
  // 0 is a real choice here and must not be taken for "not set", which would give the default of
  // 1.
  EXPECT_EQ(o.protocol_version, 0u);
  EXPECT_EQ(o.refuse_code, 9);
  EXPECT_EQ(o.close_after.count(), 3);
  EXPECT_EQ(o.log_level, "debug");
  EXPECT_EQ(o.user, "nobody");
  EXPECT_EQ(o.group, "nogroup");
  EXPECT_TRUE(o.client_to_client);
  EXPECT_EQ(o.crl_file, "crl.pem");
  EXPECT_TRUE(o.crl_soft);
  EXPECT_EQ(o.tls_ciphers, "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(o.tls_groups, "X25519");
  EXPECT_EQ(o.user_config_dir, "/etc/vexlo/users.d");
}

TEST(ServerOptions, RejectsBadCommandLines) {
  // The error is a part of the message, not the whole: a bare flag name only requires that the
  // message names the flag, a longer text also fixes the wording.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"unknown flag", {"--frobnicate", "1"}, "unknown option --frobnicate"},
      {"missing value", {"--mtu"}, "--mtu: missing value"},
      {"bad pool", {"--pool", "198.18.1.0/33"}, "--pool"},
      {"version 2", {"--protocol-version", "2"}, "--protocol-version"},
      {"refuse code 0", {"--refuse-code", "0"}, "--refuse-code"},
      {"tiny mtu", {"--mtu", "99"}, "--mtu"},
      {"port out of range", {"--listen", "0.0.0.0:70000"}, "--listen"},
      {"server address outside the pool", {"--server-address", "198.18.2.1"}, "not a host address"},
      {"stray word", {"extra"}, "unexpected argument"},
      {"a limit of 0", {"--max-sessions", "0"}, "--max-sessions: expected a number from 1"},
      {"a negative limit", {"--login-workers", "-1"}, "--login-workers"},
      {"a wait of 0", {"--login-wait", "0"}, "--login-wait"},
      {"match-cn with a value", {"--match-cn=yes"}, "--match-cn takes no value"},
      {"a group without a user", {"--group", "nogroup"}, "--group needs --user"},
      {"an empty user", {"--user="}, "--user: empty value"},
      {"crl-soft without a crl", {"--crl-soft"}, "--crl-soft needs --crl"},
      {"per-user metrics without metrics", {"--metrics-per-user"}, "--metrics-per-user needs --metrics"},
      {"client-to-client with a value", {"--client-to-client=yes"}, "--client-to-client takes no value"},
      {"duplicate-certificates with a value", {"--duplicate-certificates=1"},
       "--duplicate-certificates takes no value"},
      // The pool is 198.18.1.0/24: the client has it on its device; such a route cannot be added.
      {"route equal to the pool", {"--route", "198.18.1.0/24"},
       "--route 198.18.1.0/24 is the pool 198.18.1.0/24 or inside it"},
      {"route inside the pool", {"--route", "0.0.0.0/0", "--route", "198.18.1.2/32"},
       "--route 198.18.1.2/32 is the pool 198.18.1.0/24 or inside it"},
      {"route inside the pool, written unmasked", {"--route", "198.18.1.77/25"}, "--route 198.18.1.0/25"},
      {"an unknown login back-end", {"--auth", "ldap"}, "--auth: expected file, pam, pam:SERVICE or radius"},
      {"radius without a server", {"--auth", "radius", "--radius-secret-file", "s"}, "needs --radius-server"},
      {"radius without a secret", {"--auth", "radius", "--radius-server", "198.18.6.2"}, "needs --radius-secret-file"},
      {"accounting without a server", {"--radius-accounting"}, "--radius-accounting needs --radius-server"},
      {"a radius port of 0", {"--radius-server", "198.18.6.2:0"}, "--radius-server"},
      {"the last port, no room for accounting", {"--radius-server", "198.18.6.2:65535"}, "--radius-server"},
      {"an IPv6 radius server without brackets", {"--radius-server", "fd00::1:1812"}, "brackets"},
      {"a radius time-out of 0", {"--radius-timeout", "0"}, "--radius-timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = Parse(c.args);
    // A case that is accepted ends the whole test, because the next line reads the error; the
    // cases after it are then not run.
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().Message().find(c.error), std::string::npos) << command.error().Message();
  }
  // Routes that hold the pool, or lie beside it, are pushed as given.
  for (const char* route : {"198.18.0.0/15", "198.18.0.0/24", "198.18.2.0/24", "0.0.0.0/0"}) {
    EXPECT_TRUE(Parse({"--route", route})) << route;
  }
  // Parse would supply the key, hence the direct call. The CA, the users file and the pool are
  // absent as well, but the message names just one flag, --key.
  auto missing = ParseServerCommand(std::vector<std::string>{"--cert", "c.pem"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "--key is required");
}

// --auth radius stands before the servers and the secret it needs, so the check that they are
// present has to wait until all words have been read.
TEST(ServerOptions, RadiusLogins) {
  // No users file is needed when RADIUS checks the passwords.
  auto command = ParseServerCommand(std::vector<std::string>{
      "--cert", "c.pem", "--key", "k.pem", "--ca", "ca.pem", "--pool", "198.18.1.0/24", "--auth", "radius",
      "--radius-server", "198.18.6.2", "--radius-server", "[fd00::6]:11812", "--radius-secret-file", "/etc/secret",
      "--radius-accounting", "--radius-interim", "0", "--radius-retries", "0"});
  ASSERT_TRUE(command) << command.error().Message();
  const ServerOptions& o = command->options;
  EXPECT_EQ(o.auth, ServerOptions::Auth::kRadius);
  // The size is asserted because the lines below index both servers.
  ASSERT_EQ(o.radius.servers.size(), 2u);
  EXPECT_EQ(o.radius.servers[0].host, "198.18.6.2");
  // The first server was given without a port and gets the standard one.
  EXPECT_EQ(o.radius.servers[0].port, kRadiusAuthPort);
  // The brackets separate address from port and are not part of the stored host. Without them the
  // last group of an IPv6 address could not be told from a port, which is why the bare form is
  // refused.
  EXPECT_EQ(o.radius.servers[1].host, "fd00::6");
  EXPECT_EQ(o.radius.servers[1].port, 11812);
  EXPECT_EQ(o.radius.secret_file, "/etc/secret");
  EXPECT_TRUE(o.radius_accounting);
  // 0 is a valid interval here, unlike the 0 for --radius-timeout, which is an error.
  EXPECT_EQ(o.radius_interim.count(), 0);
  EXPECT_EQ(o.radius.retries, 0);
  // With no --auth at all the users file is the back-end, so leaving out --users is an error that
  // also names the alternatives.
  auto without = ParseServerCommand(std::vector<std::string>{"--cert", "c.pem", "--key", "k.pem", "--ca", "ca.pem",
                                                             "--pool", "198.18.1.0/24"});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "--users is required (or --auth pam or radius)");
}

TEST(ServerOptions, ChoosesWherePasswordsAreChecked) {
  // Like kRequired but without --users, because whether that flag is needed, or even allowed,
  // depends on the back-end under test.
  const std::vector<std::string> base = {"--cert", "c.pem", "--key", "k.pem", "--ca", "ca.pem", "--pool", "198.18.1.0/24"};
  struct Case {
    std::vector<std::string> args;
    ServerOptions::Auth auth;
    const char* service;  // nullptr: a usage error
  };
  // A bare "pam" gets the service name vexlo. The last --auth wins and leaves nothing of the
  // earlier one: after pam:my-vpn, "file" brings the service back to empty. A service name may
  // hold letters, digits, "_", "-" and a dot inside; an empty name, a leading dot, a slash or a
  // space is refused.
  const Case cases[] = {
      {{"--users", "users"}, ServerOptions::Auth::kUsersFile, ""},
      {{"--auth", "file", "--users", "users"}, ServerOptions::Auth::kUsersFile, ""},
      {{"--auth", "pam"}, ServerOptions::Auth::kPam, "vexlo"},
      {{"--auth=pam:openvpn"}, ServerOptions::Auth::kPam, "openvpn"},
      {{"--auth", "pam:vexlo_2.d"}, ServerOptions::Auth::kPam, "vexlo_2.d"},
      {{"--auth", "pam:my-vpn", "--auth", "file", "--users", "u"}, ServerOptions::Auth::kUsersFile, ""},
      {{}, {}, nullptr},                                    // no users file
      {{"--auth", "file"}, {}, nullptr},                    // no users file
      {{"--auth", "pam", "--users", "users"}, {}, nullptr}, // a users file PAM would not read
      {{"--auth", "pam:"}, {}, nullptr},
      {{"--auth", "pam:../shadow"}, {}, nullptr},
      {{"--auth", "pam:.hidden"}, {}, nullptr},
      {{"--auth", "pam:a b"}, {}, nullptr},
      {{"--auth", "radius"}, {}, nullptr},  // no RADIUS server
      {{"--auth", "ldap"}, {}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto command = ParseServerCommand(args);
    // The auth value of such a case is a filler and is not compared. EXPECT with continue, unlike
    // ASSERT, lets the remaining cases run.
    if (c.service == nullptr) {
      EXPECT_FALSE(command);
      continue;
    }
    ASSERT_TRUE(command) << command.error().Message();
    EXPECT_EQ(command->options.auth, c.auth);
    EXPECT_EQ(command->options.pam_service, c.service);
  }
}

TEST(ServerOptions, ConfigFileThenFlags) {
  // A writable array, since mkstemp replaces the X characters in place with the name it created.
  char path[] = "/tmp/vexlo-server-conf-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is wanted; the stream below opens the file again by that name.
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the parser reads the file. The text mixes a comment line, "name value" and "name = value".
  std::ofstream(path) << "# test server\ncert c.pem\nkey = k.pem\nca ca.pem\nusers users\n"
                         "pool 198.18.1.0/24\nroute 198.18.5.0/24\nmtu 1280\nuser nobody\n";
  // Flags come on top of the file: a single value is replaced (mtu 1280 becomes 1300), a list
  // grows (one route from each makes two), and what the flags do not mention stays, such as the
  // user.
  auto command = ParseServerCommand(std::vector<std::string>{"--config", path, "--route", "198.18.6.0/24",
                                                             "--mtu", "1300"});
  // Removed before the assertion, so that a failed parse does not leave the file behind.
  unlink(path);
  ASSERT_TRUE(command) << command.error().Message();
  EXPECT_EQ(command->options.key_file, "k.pem");
  EXPECT_EQ(command->options.routes.size(), 2u);
  EXPECT_EQ(command->options.mtu, 1300);
  EXPECT_EQ(command->options.user, "nobody");

  auto bad = ParseConfigText("pool 198.18.1.0/24\nmtu\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "config line 2: expected \"name value\"");
}

TEST(ServerOptions, Subcommands) {
  auto adduser = ParseServerCommand(std::vector<std::string>{"adduser", "/etc/vexlo/users", "alice"});
  ASSERT_TRUE(adduser);
  EXPECT_EQ(adduser->kind, ServerCommand::Kind::kAddUser);
  EXPECT_EQ(adduser->users_file, "/etc/vexlo/users");
  EXPECT_EQ(adduser->user, "alice");
  EXPECT_FALSE(ParseServerCommand(std::vector<std::string>{"adduser", "users"}));
  EXPECT_FALSE(ParseServerCommand(std::vector<std::string>{"adduser", "users", "a:b"}));
  // Help and version need none of the required flags.
  EXPECT_EQ(ParseServerCommand(std::vector<std::string>{"--help"})->kind, ServerCommand::Kind::kHelp);
  EXPECT_EQ(ParseServerCommand(std::vector<std::string>{"--version"})->kind, ServerCommand::Kind::kVersion);
}

// The management commands talk to a server through its control path, so they parse without
// certificates, pool or users.
TEST(ServerOptions, ManagementCommands) {
  using Kind = ServerCommand::Kind;
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string path;
    bool json;
    std::string target;
  };
  // Options may stand before the target, as in the first kick, and --control takes both the joined
  // and the separate form. Without it the default path is filled in.
  const Case good[] = {
      {{"status"}, Kind::kStatus, kDefaultControlPath, false, ""},
      {{"status", "--json", "--control", "/tmp/s.sock"}, Kind::kStatus, "/tmp/s.sock", true, ""},
      {{"kick", "--control=/tmp/s.sock", "198.18.1.2"}, Kind::kKick, "/tmp/s.sock", false, "198.18.1.2"},
      {{"kick", "alice"}, Kind::kKick, kDefaultControlPath, false, "alice"},
      {{"reload"}, Kind::kReload, kDefaultControlPath, false, ""},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()));
    auto command = ParseServerCommand(c.args);
    ASSERT_TRUE(command) << command.error().Message();
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->control_path, c.path);
    EXPECT_EQ(command->json, c.json);
    EXPECT_EQ(command->target, c.target);
  }
  // These messages are compared whole. The flags belong to their command: --json is fine for
  // status but unknown to kick.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"kick"}, "usage: vexlo-server kick USER|ADDRESS [--control PATH]"},
      {{"kick", "alice", "bob"}, "usage: vexlo-server kick USER|ADDRESS [--control PATH]"},
      {{"kick", "--json", "alice"}, "unknown option --json"},
      {{"reload", "now"}, "unexpected argument \"now\""},
      {{"status", "--control"}, "--control: missing value"},
      {{"status", "--control="}, "--control: expected a path"},
  };
  for (const auto& [args, error] : bad) {
    auto command = ParseServerCommand(args);
    ASSERT_FALSE(command) << args.front();
    EXPECT_EQ(command.error().Message(), error);
  }
  // When the server itself is run, the path lands in the options and not in the command's own
  // control_path.
  auto run = Parse({"--control", "/srv/vexlo/control.sock"});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->options.control_path, "/srv/vexlo/control.sock");
}

// The usage text (which the manual page shows) names every flag of the table in the table's order;
// every flag is taken with a value of its kind and its range holds at both ends; and the defaults
// the usage names are those a run without the flags gets.
TEST(ServerOptions, TheTableTheParserAndTheUsageAgree) {
  const std::string usage = ServerUsage();
  // Names in the order in which the usage lists them, repeats included, so that the comparison
  // with the table catches a wrong order or a flag listed twice.
  std::vector<std::string> listed;
  std::map<std::string, std::string> help_of;  // a flag's lines
  std::istringstream lines(usage);
  for (std::string line, name; std::getline(lines, line);) {
    // A line indented by 27 spaces continues the description above it. It is added to the last
    // flag named; the name is empty after a heading or other text, and the line is then skipped.
    if (line.starts_with(std::string(27, ' '))) {
      if (!name.empty()) help_of[name] += line;
      continue;
    }
    name.clear();
    if (!line.starts_with("  --")) continue;
    // The flags end at the first double space after the indent. If there is none, the count
    // becomes a huge unsigned number and substr takes the rest of the line.
    const std::string flags = line.substr(2, line.find("  ", 2) - 2);  // "--cert FILE, --key FILE"
    // For "--cert FILE, --key FILE" the first round starts at 0 and takes "cert"; the search then
    // finds ", --" at 11, which gives "key"; the next search finds nothing and ends the loop.
    for (std::size_t at = 0; at != std::string::npos; at = flags.find(", --", at + 1)) {
      const std::size_t start = flags.find("--", at) + 2;
      name = flags.substr(start, flags.find_first_of(" ,", start) - start);
      listed.push_back(name);
      help_of[name] = line;
    }
  }
  std::vector<std::string> in_table;
  for (const ServerOption& option : kServerOptions) in_table.emplace_back(option.name);
  EXPECT_EQ(listed, in_table);

  // One valid value for each kind that the switch below leaves to its default branch. A new kind
  // without a sample makes at() throw, which fails the test.
  const std::map<ServerOptionKind, std::string> samples = {
      {ServerOptionKind::kText, "x"},
      {ServerOptionKind::kNonEmpty, "x"},
      {ServerOptionKind::kName, "x"},
      {ServerOptionKind::kPath, "/tmp/x"},
      {ServerOptionKind::kHostPort, "198.18.0.1:8443"},
      {ServerOptionKind::kAddressPort, "198.18.0.1:9100"},
      {ServerOptionKind::kAuth, "pam"},
      {ServerOptionKind::kRadiusServer, "198.18.6.2"},
      {ServerOptionKind::kCidr, "198.18.2.0/24"},
      {ServerOptionKind::kAddress, "198.18.1.9"},
      {ServerOptionKind::kRoute, "198.18.7.0/24"},
  };
  for (const ServerOption& option : kServerOptions) {
    SCOPED_TRACE(option.name);
    // Fresh options for each flag, so that no flag sees what an earlier one set.
    ServerOptions o;
    switch (option.kind) {
      case ServerOptionKind::kSwitch:
        // ApplyOption returns something true only on an error, so EXPECT_FALSE means that the
        // value was taken.
        EXPECT_FALSE(ApplyOption(o, option.name, ""));
        break;
      case ServerOptionKind::kNumber:
        EXPECT_FALSE(ApplyOption(o, option.name, std::to_string(option.min)));
        EXPECT_FALSE(ApplyOption(o, option.name, std::to_string(option.max)));
        // Both ends belong to the range and the numbers next to them do not: where the minimum is
        // 1, 1 is taken and 0 refused.
        EXPECT_TRUE(ApplyOption(o, option.name, std::to_string(option.min - 1)));
        EXPECT_TRUE(ApplyOption(o, option.name, std::to_string(option.max + 1)));
        break;
      case ServerOptionKind::kHelp:
      case ServerOptionKind::kVersion:
        // These two choose what the command does instead of setting an option, so they go through
        // the whole parser.
        EXPECT_NE(Parse({"--" + std::string(option.name)})->kind, ServerCommand::Kind::kRun);
        break;
      case ServerOptionKind::kConfigFile:
        break;  // ConfigFileThenFlags
      default:
        EXPECT_FALSE(ApplyOption(o, option.name, samples.at(option.kind)));
    }
  }

  auto command = Parse({});
  ASSERT_TRUE(command) << command.error().Message();
  const ServerOptions& o = command->options;
  const std::pair<const char*, std::string> defaults[] = {
      {"listen", o.listen_host + ":" + std::to_string(o.listen_port)},
      {"radius-timeout", std::to_string(o.radius.timeout.count())},
      {"radius-nas-identifier", o.radius.nas_identifier},
      {"mtu", std::to_string(o.mtu)},
      {"protocol-version", std::to_string(o.protocol_version)},
      {"max-handshakes", std::to_string(o.max_handshakes)},
      {"max-sessions-per-user", std::to_string(o.max_sessions_per_user)},
      {"log-lines-per-client", std::to_string(o.log_lines_per_client)},
      {"log-level", o.log_level},
  };
  for (const auto& [name, value] : defaults) {
    // The closing bracket is left out of the search, so the usage may say more after the value. A
    // name that the usage lacks gets an empty entry from operator[] and fails here.
    EXPECT_NE(help_of[name].find("(default " + value), std::string::npos) << help_of[name];
  }
  EXPECT_NE(usage.find("(default " + o.control_path + ";"), std::string::npos);
}

// The defaults count the cores the process may use, not the machine's: a server started under
// taskset (or a service's CPUAffinity) gets as many loops and workers as it has cores.
TEST(ServerOptions, DefaultsFollowTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Core 0 may be outside the mask, for instance under taskset, so the first core that is allowed
  // is looked up. The loop ends because a mask that was read successfully has at least one core.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // They start at 0, which no expectation below accepts, so a thread that returns early because
  // the mask could not be set fails the test.
  std::size_t alone = 0, workers = 0, login_workers = 0;
  // On a thread of its own, so that the narrowed mask stays there.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    alone = UsableCores();
    // Built inside the thread, because the defaults are worked out from the mask of the thread
    // that constructs the options.
    ServerOptions o;
    workers = o.workers;
    login_workers = o.login_workers;
  }).join();
  EXPECT_EQ(alone, 1u);
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(login_workers, 1u);
  // The thread has been joined, and this one still counts all its cores: the narrowed mask did not
  // reach it.
  EXPECT_EQ(UsableCores(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace vexlo::server
