// Parsing of vexlo's command line.
#include "client/cli/cli_options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "client/cli/control_protocol.h"
#include "common/cryptoutil/cipher_suites.h"
#include "common/text/config_text.h"
#include "common/text/option_help.h"

namespace vexlo::cli {
namespace {

// std::from_chars accepts no leading spaces and no plus sign, and it stops at the first character
// that is not a digit. The comparison of end with the end of value therefore refuses "12x", where
// three characters were given but only two were read. A minus sign is accepted by the parser, so
// "-1" is refused by the range test instead. 1000000 passes and 1000001 does not.
Result<std::int64_t> ParseCount(std::string_view flag, std::string_view value) {
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || out < 0 || out > 1000000) {
    return Error::New(std::string(flag) + ": expected a whole number from 0, got \"" + std::string(value) + "\"");
  }
  return out;
}

// The comparison is exact and case-sensitive, so "True" or "on" is an error and not a silent
// false. A bare switch on the command line arrives here too, as the "true" that ParseCliCommand
// records for it.
Result<bool> ParseSwitch(std::string_view flag, std::string_view value) {
  if (value == "true" || value == "yes" || value == "1") return true;
  if (value == "false" || value == "no" || value == "0") return false;
  return Error::New(std::string(flag) + ": expected true or false, got \"" + std::string(value) + "\"");
}

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. An unknown name gives nullptr. The static_assert below keeps names unique, so the first
// match is the only one.
const CliOption* FindOption(std::string_view name) {
  for (const CliOption& option : kCliOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Both tests accept nullptr and answer false, which lets callers pass the result of FindOption
// straight in.
bool IsSwitch(const CliOption* option) { return option && option->kind == CliOptionKind::kSwitch; }
bool IsConfigFile(const CliOption* option) { return option && option->kind == CliOptionKind::kConfigFile; }

Result<std::vector<std::string>> ParseCipherSuites(std::string_view flag, std::string_view value) {
  std::vector<std::string> names;
  while (!value.empty()) {
    auto comma = value.find(',');
    // Without a comma, find gives npos and substr takes all that is left. The name is a view of
    // the caller's text, so moving the start of value on the next line does not disturb it.
    std::string_view name = value.substr(0, comma);
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    // Empty pieces are skipped: "A,,B," yields A and B.
    if (name.empty()) continue;
    if (!cryptoutil::LookupCipherSuite(name)) {
      return Error::New(std::string(flag) + ": unknown cipher suite " + std::string(name));
    }
    names.emplace_back(name);
  }
  // A value such as "" or "," is an error, so a list that was accepted is never empty. SetSetting
  // depends on this, as it reads an empty list as not given.
  if (names.empty()) return Error::New(std::string(flag) + ": no cipher suite named");
  return names;
}

// Each kind of value goes to a field that can hold it, and a settings key is given a plain value.
constexpr bool FitsItsField(const CliOption& option) {
  const CliField& f = option.field;
  using std::holds_alternative;
  // These are the four field forms that SetSetting can write to the store. A negated flag or a
  // block choice with a settings key would be passed over there without a word, so it is refused
  // at compile time.
  const bool plain = holds_alternative<bool CliOptions::*>(f) || holds_alternative<std::string CliOptions::*>(f) ||
                     holds_alternative<std::optional<std::int64_t> CliOptions::*>(f) ||
                     holds_alternative<std::vector<std::string> CliOptions::*>(f);
  if (!option.setting.empty() && !plain) return false;
  // A switch must have no value name and every other kind must have one. OptionLines prints that
  // name, so the usage text agrees with whether ParseCliCommand expects a value.
  if ((option.kind == CliOptionKind::kSwitch) != option.value.empty()) return false;
  switch (option.kind) {
    case CliOptionKind::kSwitch:
    case CliOptionKind::kBoolean:
      return holds_alternative<bool CliOptions::*>(f) || holds_alternative<CliNegated>(f) ||
             holds_alternative<CliBlockChoice>(f);
    case CliOptionKind::kCount:
      return holds_alternative<std::optional<std::int64_t> CliOptions::*>(f);
    case CliOptionKind::kText:
    case CliOptionKind::kPath:
    case CliOptionKind::kTunnelName:
      return holds_alternative<std::string CliOptions::*>(f);
    case CliOptionKind::kCipherSuites:
      return holds_alternative<std::vector<std::string> CliOptions::*>(f);
    case CliOptionKind::kConfigFile:
      // A configuration file has no field of its own, because its lines are spread over the fields
      // of other options.
      return holds_alternative<std::monostate>(f);
  }
  return false;
}

// FieldOf uses std::get, which throws when the variant holds another type. Checking the whole
// table here turns a wrong entry into a failed build.
static_assert(std::ranges::all_of(kCliOptions, FitsItsField) && text::NamesAreUnique(kCliOptions),
              "an option of kCliOptions is named twice or does not fit its field");

void SetSwitch(CliOptions& o, const CliField& field, bool on) {
  if (auto* flag = std::get_if<bool CliOptions::*>(&field)) {
    // The variant yields a pointer to a member pointer: the inner star reads the member pointer
    // and ".*" applies it to o.
    o.**flag = on;
  } else if (auto* negated = std::get_if<CliNegated>(&field)) {
    o.*(negated->flag) = !on;
  } else if (auto* block = std::get_if<CliBlockChoice>(&field)) {
    // Turning a choice on replaces the one in force, so the later of "block" and "no-block" wins.
    // Turning one off matters only if it is in force: after "block true", "no-block false" leaves
    // kOn, while "block false" goes back to kAuto.
    if (on) {
      o.block = block->choice;
    } else if (o.block == block->choice) {
      o.block = CliOptions::Block::kAuto;
    }
  }
}

// T must be the type that the option's kind calls for in FitsItsField; otherwise std::get throws.
template <typename T>
T& FieldOf(CliOptions& o, const CliOption& option) {
  return o.*std::get<T CliOptions::*>(option.field);
}

// Each value is checked before its field is written, so a refused value leaves the field as it
// was. An accepted one replaces the field completely: a second cipher suite list is not added to
// the first. A default-constructed Error means success.
Error Apply(CliOptions& o, const CliOption& option, std::string_view value) {
  const std::string flag = "--" + std::string(option.name);
  switch (option.kind) {
    case CliOptionKind::kSwitch:
    case CliOptionKind::kBoolean: {
      auto on = ParseSwitch(flag, value);
      if (!on) return on.error();
      SetSwitch(o, option.field, *on);
      break;
    }
    case CliOptionKind::kCount: {
      auto n = ParseCount(flag, value);
      if (!n) return n.error();
      FieldOf<std::optional<std::int64_t>>(o, option) = *n;
      break;
    }
    case CliOptionKind::kPath:
      // An empty log_file already means standard error, so an empty path is refused here and not
      // taken for that default.
      if (value.empty()) return Error::New(flag + ": empty path");
      FieldOf<std::string>(o, option) = value;
      break;
    case CliOptionKind::kText:
      FieldOf<std::string>(o, option) = value;
      break;
    case CliOptionKind::kTunnelName:
      if (Error e = control::CheckTunnelName(value)) return Wrap(flag + ": ", e);
      FieldOf<std::string>(o, option) = value;
      break;
    case CliOptionKind::kCipherSuites: {
      auto names = ParseCipherSuites(flag, value);
      if (!names) return names.error();
      FieldOf<std::vector<std::string>>(o, option) = std::move(*names);
      break;
    }
    case CliOptionKind::kConfigFile:
      return Error::New("unknown option " + flag);
  }
  return Error();
}

// A field counts as given when it differs from its empty state: true, non-empty or holding a
// number. The optional keeps a count of 0 apart from no count, so "--max-retries 0" is written as
// 0. The log level starts as "info", so it is written even when the user did not name one.
void SetSetting(const CliOptions& o, const CliOption& option, core::Registry& store) {
  const CliField& field = option.field;
  if (auto* flag = std::get_if<bool CliOptions::*>(&field)) {
    if (o.**flag) store.Set(option.setting, true);
  } else if (auto* text = std::get_if<std::string CliOptions::*>(&field)) {
    if (!(o.**text).empty()) store.Set(option.setting, o.**text);
  } else if (auto* count = std::get_if<std::optional<std::int64_t> CliOptions::*>(&field)) {
    if (o.**count) store.Set(option.setting, *(o.**count));
  } else if (auto* list = std::get_if<std::vector<std::string> CliOptions::*>(&field)) {
    if (!(o.**list).empty()) store.Set(option.setting, o.**list);
  }
}

// What "{default}" in an option's help stands for.
std::string DefaultText(const CliOption& option) {
  // A count's field is empty by default and has no number to show, so the table's unset value
  // comes first. For text, a freshly built CliOptions supplies the initial value, such as "info".
  if (option.unset) return std::to_string(*option.unset);
  const CliOptions defaults;
  if (auto* text = std::get_if<std::string CliOptions::*>(&option.field)) return defaults.**text;
  return {};
}

std::string OptionLines() {
  constexpr std::size_t kHelpColumn = 25;
  std::string lines;
  for (const CliOption& option : kCliOptions) {
    // An option without help, such as "reconnect", still parses but is left out of the usage text.
    if (option.help.empty()) continue;
    std::string flags = "--" + std::string(option.name);
    if (!option.value.empty()) flags += " " + std::string(option.value);
    lines += text::OptionHelp(flags, option.help, DefaultText(option), kHelpColumn);
  }
  return lines;
}

// status [NAME] [--json], disconnect NAME, list [--json].
Result<CliCommand> ParseControlCommand(CliCommand::Kind kind, std::span<const std::string> args) {
  CliCommand command;
  command.kind = kind;
  const std::string_view verb = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // For disconnect, "--json" fails this test and falls to the next branch, which reports it as
    // an unknown option.
    if (arg == "--json" && kind != CliCommand::Kind::kDisconnect) {
      command.json = true;
    } else if (arg.starts_with("-")) {
      return Error::New("unknown option " + arg);
    } else if (command.name.empty() && kind != CliCommand::Kind::kList) {
      if (Error e = control::CheckTunnelName(arg)) return e;
      command.name = arg;
    } else {
      return Error::New("unexpected argument \"" + arg + "\"");
    }
  }
  if (kind == CliCommand::Kind::kDisconnect && command.name.empty()) {
    return Error::New(std::string(verb) + ": missing NAME");
  }
  return command;
}

}  // namespace

// "config" is refused because this function applies a single setting and reads no files;
// ParseCliCommand has replaced each --config by the file's settings before it calls here.
Error ApplyCliOption(CliOptions& o, std::string_view name, std::string_view value) {
  const CliOption* option = FindOption(name);
  if (!option || IsConfigFile(option)) return Error::New("unknown option --" + std::string(name));
  return Apply(o, *option, value);
}

void SetCliSettings(const CliOptions& o, core::Registry& store) {
  for (const CliOption& option : kCliOptions) {
    if (!option.setting.empty()) SetSetting(o, option, store);
  }
}

// Works in two passes for connect: the first turns flags and file lines into one ordered list of
// name and value pairs, the second applies them through ApplyCliOption. Both sources thus share
// the same checks, and the last setting of a name wins.
Result<CliCommand> ParseCliCommand(std::span<const std::string> args) {
  CliCommand command;
  if (args.empty()) return Error::New("missing command");
  // Help and version are looked for in all arguments before anything is checked, so they work
  // after a mistyped command too. The first of them found decides.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      command.kind = CliCommand::Kind::kHelp;
      return command;
    }
    if (arg == "--version") {
      command.kind = CliCommand::Kind::kVersion;
      return command;
    }
  }
  if (args[0] == "status") return ParseControlCommand(CliCommand::Kind::kStatus, args);
  if (args[0] == "disconnect") return ParseControlCommand(CliCommand::Kind::kDisconnect, args);
  if (args[0] == "list") return ParseControlCommand(CliCommand::Kind::kList, args);
  if (args[0] != "connect") return Error::New("unknown command \"" + args[0] + "\"");

  // Settings in order: each --config file where it stands, the flags around it.
  CliOptions& o = command.options;
  // With "--max-retries 3 --config FILE --max-retries 5" and "max-retries 4" in FILE, the list
  // holds 3, 4, 5 and the result is 5.
  text::ConfigSettings settings;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      if (!o.profile_path.empty()) return Error::New("unexpected argument \"" + std::string(arg) + "\"");
      o.profile_path = arg;
      continue;
    }
    std::string_view flag = arg;
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "--log-file=a=b" gives the value "a=b". has_value tells
    // "--log-file=", an empty value, from "--log-file", whose value is the next argument.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    std::string_view name = flag.substr(2);
    const CliOption* option = FindOption(name);
    if (IsSwitch(option)) {
      if (has_value) return Error::New(std::string(flag) + " takes no value");
      settings.emplace_back(std::string(name), "true");
      continue;
    }
    if (!option) return Error::New("unknown option " + std::string(flag));
    if (!has_value) {
      if (i + 1 >= args.size()) return Error::New(std::string(flag) + ": missing value");
      // The next argument is taken as the value whatever it looks like, even with leading dashes,
      // and the increment keeps the loop from reading it again.
      value = args[++i];
    }
    if (!IsConfigFile(option)) {
      settings.emplace_back(std::string(name), std::move(value));
      continue;
    }
    auto file = text::ReadConfigFile(value);
    if (!file) return file.error();
    for (auto& setting : *file) {
      // An unknown name passes this test, as FindOption gives nullptr, and is reported when the
      // settings are applied.
      if (IsConfigFile(FindOption(setting.first))) {
        return Error::New(value + ": a configuration file cannot include another");
      }
      settings.push_back(std::move(setting));
    }
  }
  for (const auto& [name, value] : settings) {
    if (Error e = ApplyCliOption(o, name, value)) return e;
  }
  if (o.profile_path.empty()) return Error::New("connect: missing PROFILE.json");
  // This has to follow the loop above, since the name may come from a configuration file. A given
  // name was checked in Apply; one derived from the profile's path is checked here, and the error
  // points to --name as the way out.
  if (o.name.empty()) {
    o.name = control::TunnelNameOfProfile(o.profile_path);
    if (Error e = control::CheckTunnelName(o.name)) return Error::New(e.Message() + "; name the tunnel with --name");
  }
  return command;
}

// The option lines are built from kCliOptions on each call, so a new table entry with help appears
// without a change here; the text around them is fixed.
std::string CliUsage() {
  return std::string(R"(usage: vexlo connect PROFILE.json [options]
       vexlo status [NAME] [--json]
       vexlo disconnect NAME
       vexlo list [--json]
       vexlo --help | --version

connect: connects with a profile and keeps the tunnel up until interrupted (SIGINT, SIGTERM or
SIGHUP) or told to disconnect. A tunnel that is lost is asked for again on the retry schedule
(2, 4, ... 256 seconds, each wait spread at random by up to a quarter); a refusal by the
server ends the run.
Every notification is printed as one line on standard output. A missing password or
PKCS#12 password is asked for on the terminal. When NOTIFY_SOCKET is set (as systemd sets
it for a Type=notify service), READY=1 is sent to it once the tunnel is connected and
STOPPING=1 when the client begins to stop.
Leak protection: while the server pushes the default route, nothing leaves the host outside
the tunnel (IPv6 and DNS included), from the first tunnel through every reconnect and retry
until the tunnel is stopped; an nftables table "inet vexlo_NAME" that the kernel removes when
vexlo ends in any way. A table that cannot be set up ends the run with exit status 4.

)") + OptionLines() + R"(
While it runs, the tunnel answers on the control socket /run/vexlo/NAME.sock (mode 0600; the
folder is $VEXLO_RUN_DIR when set);
a second connect with the same name is refused.

status: the state, server, tunnel address, routes, bytes and packets each way, the time
connected, the last error and the leak protection (on or off, and what it lets through) of the
tunnel NAME (without NAME: the only one running); with --json one JSON object.
disconnect: stops the tunnel NAME in order, as SIGTERM does, and waits until it has ended.
list: one line per running tunnel (with --json a JSON list of the status objects).

Exit status of connect: 0 stopped in order, 2 usage or profile error, 3 authentication failed,
4 the tunnel ended with another error (with --no-reconnect, a lost tunnel too), 5 the attempt
limit was reached, 128 + the signal's number (130 for SIGINT) when stopped before connecting.
status, disconnect and list: 0 done, 1 no such tunnel or no answer, 2 usage error.
)";
}

}  // namespace vexlo::cli
