/*
 * Feeds argument lists to ParseCliCommand and single name and value pairs to ApplyCliOption, then
 * compares the command kind, options, tunnel name and error text that come back. Many cases are
 * rows of a local table, run in a loop that prints the failing row. Configuration file cases first
 * write a real file and pass its path after --config, so the order of flags and file lines matters
 * as it does in a run. The last case checks the option table, parser, usage text and settings
 * against one another, and installs a settings store of its own on the way.
 */
#include "client/cli/cli_options.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace vexlo::cli {
namespace {

// Lets a case pass a braced list of words. The list starts at the command word; no program name
// goes in front.
Result<CliCommand> Parse(std::vector<std::string> args) { return ParseCliCommand(args); }

TEST(CliOptions, ParsesConnectWithEveryOption) {
  // Mixes both ways to give a value, "--log-level=debug" as one word and "--log-file" followed by
  // its value, and uses 0 for the timeout, which must be accepted as a number.
  auto command = Parse({"connect", "alice.json", "--log-file", "/tmp/v.log", "--log-level=debug", "--max-retries",
                        "2", "--connect-timeout", "0", "--cipher-suites",
                        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "--no-route", "--dns",
                        "--no-reconnect"});
  // ASSERT rather than EXPECT: it ends the test on a parse error, so the lines below read options
  // only from a command that parsed.
  ASSERT_TRUE(command) << command.error().Message();
  const CliOptions& o = command->options;
  EXPECT_EQ(command->kind, CliCommand::Kind::kConnect);
  EXPECT_EQ(o.profile_path, "alice.json");
  EXPECT_EQ(o.log_file, "/tmp/v.log");
  EXPECT_EQ(o.log_level, "debug");
  EXPECT_EQ(o.max_retries, 2);
  EXPECT_EQ(o.connect_timeout, 0);
  // The comma list is split into names and keeps its order, since comparing vectors is sensitive
  // to order.
  EXPECT_EQ(o.cipher_suites, (std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                       "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"}));
  EXPECT_TRUE(o.no_route);
  EXPECT_TRUE(o.dns);
  // The flag is stored inverted: --no-reconnect clears reconnect, which is true by default.
  EXPECT_FALSE(o.reconnect);

  // The same fields without flags, which pins the defaults: switches off, reconnecting on, log
  // level "info".
  auto plain = Parse({"connect", "p.json"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->options.max_retries);
  EXPECT_FALSE(plain->options.connect_timeout);
  EXPECT_FALSE(plain->options.no_route);
  EXPECT_FALSE(plain->options.dns);
  EXPECT_TRUE(plain->options.reconnect);
  EXPECT_EQ(plain->options.log_level, "info");
}

// The leak protection switches, from the command line and from configuration lines alike; the
// last word holds, and "false" undoes only its own switch.
TEST(CliOptions, LeakProtectionSwitches) {
  using Block = CliOptions::Block;
  struct Case {
    std::vector<std::string> args;
    Block block;
    bool allow_lan;
  };
  // Each row starts from the default kAuto, which stays when neither --block nor --no-block is
  // given. With both, the later one holds: "--no-block --block" ends as kOn, the reverse as kOff.
  // --allow-lan is independent of them and leaves block as it was.
  const Case cases[] = {
      {{}, Block::kAuto, false},
      {{"--block"}, Block::kOn, false},
      {{"--no-block"}, Block::kOff, false},
      {{"--block", "--no-block"}, Block::kOff, false},
      {{"--no-block", "--block", "--allow-lan"}, Block::kOn, true},
      {{"--allow-lan"}, Block::kAuto, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"connect", "p.json"};
    // The row's flags go after the profile, in the row's order, because that order decides which
    // switch holds.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto command = Parse(args);
    ASSERT_TRUE(command) << command.error().Message();
    // Prints the row's flags on a mismatch, as the loop gives no other hint of which row failed.
    EXPECT_EQ(command->options.block, c.block) << testing::PrintToString(c.args);
    EXPECT_EQ(command->options.allow_lan, c.allow_lan) << testing::PrintToString(c.args);
  }

  struct Line {
    const char* name;
    const char* value;
    Block block;
  };
  // The same switches as name and value. A false value takes back only what that switch could have
  // set, so from the default kAuto both "block no" and "no-block false" leave kAuto.
  const Line lines[] = {
      {"block", "yes", Block::kOn},
      {"block", "no", Block::kAuto},
      {"no-block", "true", Block::kOff},
      {"no-block", "false", Block::kAuto},
  };
  for (const Line& l : lines) {
    // Fresh options for each line, so that no line sees the block value an earlier one left.
    CliOptions o;
    // An Error is true when it holds a failure, so ASSERT_FALSE here means the option was
    // accepted.
    ASSERT_FALSE(ApplyCliOption(o, l.name, l.value));
    EXPECT_EQ(o.block, l.block) << l.name << " " << l.value;
  }
  // Starting from kOn shows what the table above cannot: "no-block false" must leave a block set
  // by the other switch alone, not reset it to kAuto.
  CliOptions blocked;
  blocked.block = Block::kOn;
  EXPECT_FALSE(ApplyCliOption(blocked, "no-block", "false"));
  EXPECT_EQ(blocked.block, Block::kOn);  // not this switch's to undo
  EXPECT_FALSE(ApplyCliOption(blocked, "allow-lan", "1"));
  EXPECT_TRUE(blocked.allow_lan);
  // The message names the option with its dashes even though the name was passed without them, and
  // quotes the refused value.
  EXPECT_EQ(ApplyCliOption(blocked, "allow-lan", "maybe").Message(),
            "--allow-lan: expected true or false, got \"maybe\"");
  // On the command line a switch is a bare flag, so "--block=yes" is refused although "block yes"
  // is a good configuration line.
  EXPECT_EQ(Parse({"connect", "p.json", "--block=yes"}).error().Message(), "--block takes no value");
}

// A configuration file in its own temporary folder, removed with the object.
class ConfigFile {
 public:
  // Makes the folder and writes text to vexlo.conf in it. mkdtemp replaces the X's in place, so
  // the pattern has to be a writable array and not a string literal.
  explicit ConfigFile(const std::string& text) {
    char pattern[] = "/tmp/cli_options_test.XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
    path_ = dir_ + "/vexlo.conf";
    // The stream is a temporary, closed and flushed at the end of this statement, so the whole
    // text is on disk before the parser opens the path.
    std::ofstream(path_) << text;
  }
  // The file goes first, because rmdir removes only an empty folder.
  ~ConfigFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Precedence comes from position alone: the file's lines take effect at the point where --config
// stands among the flags.
TEST(CliOptions, ReadsAConfigFileInItsPlace) {
  // Holds a comment line and both separators, a blank and " = ".
  ConfigFile file("# vexlo@alice\nmax-retries 3\nlog-level = debug\nno-route true\nconnect-timeout 9\n");
  // Flags after --config override the file; flags before it are overridden by it.
  auto command = Parse({"connect", "--connect-timeout", "1", "--max-retries", "7", "--config", file.path(),
                        "p.json", "--max-retries=4"});
  ASSERT_TRUE(command) << command.error().Message();
  const CliOptions& o = command->options;
  EXPECT_EQ(o.profile_path, "p.json");
  // max-retries goes 7 from the first flag, 3 from the file, then 4 from the flag after it.
  // connect-timeout goes from 1 to the file's 9 and stays there, as no later flag names it.
  EXPECT_EQ(o.max_retries, 4);
  EXPECT_EQ(o.connect_timeout, 9);
  EXPECT_EQ(o.log_level, "debug");
  EXPECT_TRUE(o.no_route);

  // A file line can also clear a switch that an earlier flag set, which the bare flags themselves
  // have no way to do.
  ConfigFile off("no-route no\ndns = no\n");
  auto cleared = Parse({"connect", "p.json", "--no-route", "--dns", "--config", off.path()});
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_FALSE(cleared->options.no_route);
  EXPECT_FALSE(cleared->options.dns);

  ConfigFile on("dns = yes\n");
  auto with_dns = Parse({"connect", "p.json", "--config", on.path()});
  ASSERT_TRUE(with_dns) << with_dns.error().Message();
  EXPECT_TRUE(with_dns->options.dns);

  // A service's file turns reconnecting off; a flag after it turns it off too, one before it
  // is overridden by a file that turns it back on.
  ConfigFile no_reconnect("reconnect no\n");
  ConfigFile reconnect("reconnect yes\n");
  struct Case {
    std::vector<std::string> args;
    bool reconnect;
  };
  // In the last row the flag clears reconnect and the file, read after it, sets it again; in the
  // middle row the order is reversed and the flag holds.
  const Case cases[] = {
      {{"connect", "p.json", "--config", no_reconnect.path()}, false},
      {{"connect", "p.json", "--config", reconnect.path(), "--no-reconnect"}, false},
      {{"connect", "p.json", "--no-reconnect", "--config", reconnect.path()}, true},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // The fourth word differs from row to row, so it tells which one failed.
    EXPECT_EQ(parsed->options.reconnect, c.reconnect) << c.args[3];
  }
}

// A bad line makes the whole command fail, and its error reaches the caller of ParseCliCommand.
TEST(CliOptions, RejectsBadConfigFiles) {
  struct Case {
    const char* name;
    const char* text;
    // Part of the message, not all of it, since it is searched for below.
    const char* error;
  };
  // File lines name options without dashes, yet errors show them with dashes: "fast yes" gives
  // "--fast". A switch needs a value here, so "no-route" alone is an error. The blank first line
  // of "bad value" is skipped, and the error comes from the line after it.
  const Case cases[] = {
      {"unknown name", "fast yes\n", "unknown option --fast"},
      {"bad value", "\nmax-retries lots\n", "--max-retries: expected"},
      {"name alone", "no-route\n", "config line 1: expected \"name value\""},
      {"bad switch", "no-route maybe\n", "--no-route: expected true or false"},
      {"bad dns switch", "dns resolvectl\n", "--dns: expected true or false, got \"resolvectl\""},
      {"bad reconnect switch", "reconnect sometimes\n", "--reconnect: expected true or false, got \"sometimes\""},
      {"nested", "config other.conf\n", "a configuration file cannot include another"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile file(c.text);
    auto command = Parse({"connect", "p.json", "--config", file.path()});
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().Message().find(c.error), std::string::npos) << command.error().Message();
  }
  // A file that cannot be opened is an error naming its path, not a file without lines.
  auto missing = Parse({"connect", "p.json", "--config", "/nonexistent/vexlo.conf"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("open /nonexistent/vexlo.conf"), std::string::npos);
  // --config as the last word has no path to read.
  EXPECT_FALSE(Parse({"connect", "p.json", "--config"}));
}

// Help needs no command, and it also wins after a complete connect command, which would otherwise
// parse as kConnect.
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
  // A few rows fix less obvious rules. "-1" is taken as the value of --max-retries and refused as
  // a number, not read as an option. "5s" fails because the whole word must be a number. Cipher
  // names are matched by case, and "," holds two empty names, which count as none.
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
      {"dns with a value", {"connect", "p.json", "--dns=198.18.1.53"}, "--dns takes no value"},
      {"no-reconnect with a value", {"connect", "p.json", "--no-reconnect=yes"}, "--no-reconnect takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = Parse(c.args);
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().Message().find(c.error), std::string::npos) << command.error().Message();
  }
}

// The tunnel's name is the profile's file name without folder and extension, unless --name gives
// another.
TEST(CliOptions, NamesTheTunnel) {
  // "/etc/vexlo/my vpn.json" would give the unusable name "my vpn", but passes with --name office:
  // the name from the profile is checked only when it is used.
  const struct {
    std::vector<std::string> args;
    const char* name;
  } cases[] = {
      {{"connect", "/etc/vexlo/work.json"}, "work"},
      {{"connect", "home"}, "home"},
      {{"connect", "/etc/vexlo/my vpn.json", "--name", "office"}, "office"},
      {{"connect", "a.json", "--name=b-2"}, "b-2"},
  };
  for (const auto& c : cases) {
    auto command = Parse(c.args);
    ASSERT_TRUE(command) << c.args[1] << ": " << command.error().Message();
    EXPECT_EQ(command->options.name, c.name);
  }
  // The same rule is worded by where the name came from: a bad --name is reported under that
  // option, while a bad name taken from the profile ends with the advice to use --name.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"connect", "a.json", "--name", "../x"}, "--name: tunnel name \"../x\" may only hold letters, digits, '-', '_' and '.'"},
      {{"connect", "a.json", "--name", ".."}, "--name: tunnel name \"..\" may not begin with '.'"},
      {{"connect", "/etc/my vpn.json"},
       "tunnel name \"my vpn\" may only hold letters, digits, '-', '_' and '.'; name the tunnel with --name"},
  };
  for (const auto& b : bad) {
    auto command = Parse(b.args);
    ASSERT_FALSE(command) << b.args.back();
    // Full equality, so these messages are pinned to the last character.
    EXPECT_EQ(command.error().Message(), b.error);
  }
}

TEST(CliOptions, ParsesTheControlCommands) {
  using Kind = CliCommand::Kind;
  // For these commands the name is the positional word, kept in command->name. status may go
  // without one and then leaves it empty. --json is accepted before or after the name.
  const struct {
    std::vector<std::string> args;
    Kind kind;
    const char* name;
    bool json;
  } cases[] = {
      {{"status"}, Kind::kStatus, "", false},
      {{"status", "work"}, Kind::kStatus, "work", false},
      {{"status", "--json", "work"}, Kind::kStatus, "work", true},
      {{"status", "work", "--json"}, Kind::kStatus, "work", true},
      {{"disconnect", "work"}, Kind::kDisconnect, "work", false},
      {{"list"}, Kind::kList, "", false},
      {{"list", "--json"}, Kind::kList, "", true},
  };
  for (const auto& c : cases) {
    auto command = Parse(c.args);
    ASSERT_TRUE(command) << command.error().Message();
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->name, c.name);
    EXPECT_EQ(command->json, c.json);
  }
  // The commands differ in what they take: disconnect needs a name and has no --json, status takes
  // at most one name, list takes none. A name is checked as it is parsed, so "a/b" fails here.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"disconnect"}, "disconnect: missing NAME"},
      {{"disconnect", "work", "--json"}, "unknown option --json"},
      {{"status", "a", "b"}, "unexpected argument \"b\""},
      {{"status", "a/b"}, "tunnel name \"a/b\" may only hold letters, digits, '-', '_' and '.'"},
      {{"list", "work"}, "unexpected argument \"work\""},
      {{"status", "--verbose"}, "unknown option --verbose"},
  };
  for (const auto& b : bad) {
    auto command = Parse(b.args);
    ASSERT_FALSE(command) << b.args.back();
    EXPECT_EQ(command.error().Message(), b.error);
  }
}

// The usage text (which the manual page shows) has a line for each option of the table that has
// help, in the table's order; every option of the table is taken by the parser, on the command
// line and in a configuration file; an option with a settings key gives that setting; and the
// defaults the usage names are those a run without the options gets.
TEST(CliOptions, TheTableTheParserAndTheUsageAgree) {
  std::vector<std::string> listed;
  std::istringstream usage(CliUsage());
  for (std::string line; std::getline(usage, line);) {
    // Takes the name between "  --" and the next blank: in "  --dns  ..." the blank is at 7, so 3
    // characters from position 4 give "dns". A line without a later blank is taken to its end, as
    // substr cuts the length off there.
    if (line.starts_with("  --")) listed.push_back(line.substr(4, line.find(' ', 4) - 4));
  }
  std::vector<std::string> with_help;
  for (const CliOption& option : kCliOptions) {
    if (!option.help.empty()) with_help.emplace_back(option.name);
  }
  // Comparing the vectors checks the order as well as the names.
  EXPECT_EQ(listed, with_help);

  // One value per kind that the parser must accept. kSwitch has no entry as it takes no value, and
  // kConfigFile is skipped below. A new kind without a sample makes at() throw, which fails the
  // test.
  const std::map<CliOptionKind, std::string> samples = {
      {CliOptionKind::kBoolean, "no"},
      {CliOptionKind::kCount, "3"},
      {CliOptionKind::kText, "debug"},
      {CliOptionKind::kPath, "/tmp/vexlo.log"},
      {CliOptionKind::kCipherSuites, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {CliOptionKind::kTunnelName, "office"},
  };
  for (const CliOption& option : kCliOptions) {
    SCOPED_TRACE(option.name);
    if (option.kind == CliOptionKind::kConfigFile) continue;  // ReadsAConfigFileInItsPlace
    const std::string flag = "--" + std::string(option.name);
    const bool is_switch = option.kind == CliOptionKind::kSwitch;
    std::vector<std::string> args = {"connect", "p.json", flag};
    if (!is_switch) args.push_back(samples.at(option.kind));
    auto command = Parse(args);
    ASSERT_TRUE(command) << command.error().Message();
    CliOptions from_file;
    // In a configuration line even a switch needs a value, so "true" stands in where the command
    // line has the bare flag.
    EXPECT_FALSE(ApplyCliOption(from_file, option.name, is_switch ? "true" : samples.at(option.kind)));
    if (option.setting.empty()) continue;
    // A new store for each option, so a setting left by an earlier one cannot satisfy the check.
    core::Registry store;
    SetCliSettings(command->options, store);
    EXPECT_TRUE(store.IsSet(option.setting)) << option.setting;
  }

  auto plain = Parse({"connect", "p.json"});
  ASSERT_TRUE(plain);
  auto store = std::make_shared<core::Registry>();
  SetCliSettings(plain->options, *store);
  // The order matters: the store is filled, then installed, and only then does Reload bring its
  // values into core::Settings, which the loop below reads.
  core::InstallStore(store);
  core::Settings.Reload();
  const std::string text = CliUsage();
  // The log level is taken from the parsed options and the two numbers from core::Settings, so
  // changing a default without changing the usage text fails here.
  for (const std::string& shown : {"(default " + plain->options.log_level + ")",
                                   "(default " + std::to_string(core::Settings.MaxRetries) + ": never)",
                                   "(default " + std::to_string(core::Settings.ConnectTimeout) + ")"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace vexlo::cli
