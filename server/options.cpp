// Flag and configuration-file parsing for vexlo-server.
#include "server/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/text/config_text.h"
#include "common/text/option_help.h"
#include "server/address_pool.h"
#include "server/users.h"

namespace vexlo::server {
namespace {

// Reads a whole number and accepts it from min to max, both included. The name is given without
// its dashes and serves the error message.
template <typename T>
Result<T> ParseNumber(std::string_view name, std::string_view value, T min, T max) {
  T out{};
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // All of the text must be used: "10s" stops after 10 and is refused, as are a leading blank or a
  // plus sign, which from_chars does not take. A number too large for T sets ec instead of
  // wrapping, so 65536 for a 16-bit port is an error and not 0.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || out < min || out > max) {
    return Error::New("--" + std::string(name) + ": expected a number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", got \"" + std::string(value) + "\"");
  }
  return out;
}

// Puts the flag and the value as it was given before the cause, so the user sees which of several
// settings was meant.
Error BadValue(std::string_view name, std::string_view value, const Error& cause) {
  return Error::New("--" + std::string(name) + " \"" + std::string(value) + "\": " + cause.Message());
}

// Each kind of value goes to a field that can hold it.
template <typename... T>
constexpr bool HoldsOneOf(const ServerField& field) {
  // True as soon as the variant holds one of the listed types.
  return (std::holds_alternative<T>(field) || ...);
}

// Checks one entry of the table at compile time. ApplyOption relies on it: its std::get calls on
// the field would throw at run time if a kind were paired with a field of another type. A new kind
// needs a case here and in ApplyOption.
constexpr bool FitsItsField(const ServerOption& option) {
  using std::chrono::seconds;
  using O = ServerOptions;
  using R = RadiusSettings;
  const ServerField& f = option.field;
  // The value's name in the help must be empty exactly for the kinds that take no value, as the
  // usage text prints it after the flag.
  if ((option.kind == ServerOptionKind::kSwitch || option.kind == ServerOptionKind::kHelp ||
       option.kind == ServerOptionKind::kVersion) != option.value.empty()) {
    return false;
  }
  switch (option.kind) {
    case ServerOptionKind::kSwitch:
      return HoldsOneOf<bool O::*>(f);
    case ServerOptionKind::kText:
    case ServerOptionKind::kPath:
    case ServerOptionKind::kName:
    case ServerOptionKind::kAddressPort:
      return HoldsOneOf<std::string O::*, std::string R::*>(f);
    // Unlike the text kinds above, this one may also go to a list, to which SetText adds.
    case ServerOptionKind::kNonEmpty:
      return HoldsOneOf<std::string O::*, std::string R::*, std::vector<std::string> O::*>(f);
    case ServerOptionKind::kNumber:
      return HoldsOneOf<std::uint64_t O::*, std::int64_t O::*, seconds O::*, seconds R::*, int R::*>(f);
    case ServerOptionKind::kCidr:
      return HoldsOneOf<net::Cidr O::*>(f);
    case ServerOptionKind::kAddress:
      return HoldsOneOf<std::optional<net::IPv4Address> O::*, std::vector<std::string> O::*>(f);
    case ServerOptionKind::kRoute:
      return HoldsOneOf<std::vector<net::Route> O::*>(f);
    // ApplyOption or ParseServerCommand handles these by their kind and does not look at the
    // field, so it must hold nothing.
    case ServerOptionKind::kHostPort:
    case ServerOptionKind::kAuth:
    case ServerOptionKind::kRadiusServer:
    case ServerOptionKind::kConfigFile:
    case ServerOptionKind::kHelp:
    case ServerOptionKind::kVersion:
      return HoldsOneOf<std::monostate>(f);
  }
  return false;
}

// A flag shown with the previous one has no help of its own.
constexpr bool ShownInPlace(const ServerOption& option) {
  // Such a flag is printed on the line of the one before it. The first entry of the table has none
  // before it, and a help text of its own would not be shown, so both are ruled out.
  return !option.with_previous || (&option != &kServerOptions[0] && option.help.empty());
}
// A mistake in the table stops the build. Unique names matter because FindOption returns the first
// match, which would leave a second entry of the same name out of reach.
static_assert(std::ranges::all_of(kServerOptions, FitsItsField) && std::ranges::all_of(kServerOptions, ShownInPlace) &&
                  text::NamesAreUnique(kServerOptions),
              "a flag of kServerOptions is named twice, does not fit its field or is not shown in place");

// Takes the name without its dashes and returns an entry of the table, or null for an unknown
// name.
const ServerOption* FindOption(std::string_view name) {
  for (const ServerOption& option : kServerOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Accepts null, so the result of FindOption can be passed on without a check.
bool IsKind(const ServerOption* option, ServerOptionKind kind) { return option && option->kind == kind; }

// Flags that take no value.
bool IsSwitch(const ServerOption* option) {
  // The parser asks this to decide whether the next argument belongs to the flag. An unknown name
  // counts as taking a value; ApplyOption reports it later.
  return IsKind(option, ServerOptionKind::kSwitch) || IsKind(option, ServerOptionKind::kHelp) ||
         IsKind(option, ServerOptionKind::kVersion);
}

// The field that member names, in the options or in their RADIUS settings.
template <typename Options, typename T>
auto& Target(Options& o, T ServerOptions::*member) {
  // Options is deduced, so the same function gives a writable field of the settings being filled
  // and a const one of the defaults.
  return o.*member;
}
// Chosen for members of RadiusSettings, so callers need not know in which of the two structs a
// field lives.
template <typename Options, typename T>
auto& Target(Options& o, T RadiusSettings::*member) {
  return o.radius.*member;
}

// Gives the type of the field behind a pointer to member, which SetNumber needs to choose how to
// parse.
template <typename T>
struct MemberValue;
template <typename C, typename T>
struct MemberValue<T C::*> {
  using type = T;
};

// Sets the field of a kNumber flag: a whole number from min to max (seconds for a duration).
Error SetNumber(ServerOptions& o, const ServerOption& option, std::string_view value) {
  // The visitor is compiled for every type the field can hold, so the branches are chosen with if
  // constexpr; the code for numbers would not compile for a string or a list.
  return std::visit(
      [&](auto member) -> Error {
        using Member = decltype(member);
        if constexpr (std::is_member_object_pointer_v<Member>) {
          using T = typename MemberValue<Member>::type;
          if constexpr (std::is_same_v<T, std::chrono::seconds>) {
            // The table's bounds count seconds, so the number is read as a plain integer and
            // turned into a duration afterwards.
            auto n = ParseNumber<std::int64_t>(option.name, value, option.min, option.max);
            if (!n) return n.error();
            Target(o, member) = std::chrono::seconds(*n);
            return Error();
          } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            // Parsed in the field's own type, so nothing is narrowed on assignment. The bounds are
            // cast to that type and therefore have to fit in it.
            auto n = ParseNumber<T>(option.name, value, static_cast<T>(option.min), static_cast<T>(option.max));
            if (!n) return n.error();
            Target(o, member) = *n;
            return Error();
          }
        }
        return Error::New("--" + std::string(option.name) + ": not a number");  // ruled out by OptionsAreSound
      },
      option.field);
}

// Sets (or, for a list, adds to) the text field of a flag.
void SetText(ServerOptions& o, const ServerField& field, std::string_view value) {
  // A field of any other type is left as it is without an error; the check of the table keeps the
  // kinds that come here on strings and lists.
  std::visit(
      [&](auto member) {
        if constexpr (std::is_member_object_pointer_v<decltype(member)>) {
          auto& target = Target(o, member);
          using T = std::remove_reference_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // A repeated flag overwrites a single value, so the last one wins, while a list below
            // keeps them all in the order given.
            target = value;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            target.emplace_back(value);
          }
        }
      },
      field);
}

// What "{default}" in a flag's help stands for.
std::string DefaultText(const ServerOption& option, const ServerOptions& defaults) {
  // These kinds have no field to read, so their defaults are put together by hand. For --auth it
  // is the PAM service that a plain "pam" stands for, not the default way to log in.
  switch (option.kind) {
    case ServerOptionKind::kHostPort:
      return defaults.listen_host + ":" + std::to_string(defaults.listen_port);
    case ServerOptionKind::kAuth:
      return std::string(kDefaultPamService);
    case ServerOptionKind::kRadiusServer:
      return std::to_string(kRadiusAuthPort);
    default:
      break;
  }
  return std::visit(
      [&](auto member) -> std::string {
        if constexpr (std::is_member_object_pointer_v<decltype(member)>) {
          const auto& field = Target(defaults, member);
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return field;
          } else if constexpr (std::is_same_v<T, std::chrono::seconds>) {
            return std::to_string(field.count());
          } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            return std::to_string(field);
          }
        }
        // Switches, lists, addresses and flags without a field have no default text.
        return {};
      },
      option.field);
}

// --auth: file, pam, pam:SERVICE (a name of a file in /etc/pam.d) or radius.
Error ApplyAuth(ServerOptions& o, std::string_view value) {
  // Every branch sets both the kind of login and the service, so the last --auth counts in full:
  // "pam:vpn" followed by "file" leaves no service name behind.
  if (value == "file") {
    o.auth = ServerOptions::Auth::kUsersFile;
    o.pam_service.clear();
  } else if (value == "pam" || value.starts_with("pam:")) {
    // "pam:" with nothing after it gives an empty service, which the check below refuses; it does
    // not fall back to the default.
    const std::string_view service = value == "pam" ? kDefaultPamService : value.substr(4);
    // The service names one file in a directory. A slash is not among the allowed characters and a
    // leading dot is refused, so the name cannot point to another directory.
    const bool valid = !service.empty() && service.size() <= 64 && service.front() != '.' &&
                       std::all_of(service.begin(), service.end(), [](char c) {
                         // The cast is needed because isalnum is undefined for negative values,
                         // which a plain char can have for bytes above 127.
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                       });
    if (!valid) return Error::New("--auth: a PAM service name is letters, digits, '-', '_' and '.'");
    o.auth = ServerOptions::Auth::kPam;
    o.pam_service = service;
  } else if (value == "radius") {
    o.auth = ServerOptions::Auth::kRadius;
    o.pam_service.clear();
  } else {
    return Error::New("--auth: expected file, pam, pam:SERVICE or radius");
  }
  return Error();
}

// The lines of the flags of one section of the usage text.
std::string OptionLines(ServerUsageSection section) {
  constexpr std::size_t kHelpColumn = 27;
  // A fresh set of options supplies the defaults, so the help follows the initial values of the
  // fields.
  const ServerOptions defaults;
  auto flags_of = [](const ServerOption& option) {
    return "--" + std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value));
  };
  std::string lines;
  for (std::size_t i = 0; i < std::size(kServerOptions); ++i) {
    const ServerOption& option = kServerOptions[i];
    // A flag shown with the previous one is skipped here, as the inner loop has already added it
    // to that line.
    if (option.section != section || option.with_previous) continue;
    std::string flags = flags_of(option);
    // Gathers the run of flags that directly follow and belong to this one, joined by commas. The
    // run ends at the first entry that starts a line of its own, so the order of the table
    // matters.
    for (std::size_t j = i + 1; j < std::size(kServerOptions) && kServerOptions[j].with_previous; ++j) {
      flags += ", " + flags_of(kServerOptions[j]);
    }
    lines += text::OptionHelp(flags, option.help, DefaultText(option, defaults), kHelpColumn);
  }
  return lines;
}

}  // namespace

net::IPv4Address ServerOptions::ServerAddress() const {
  // Worked out on each call, so it follows a pool that is set later; an address given by hand
  // wins.
  return server_address ? *server_address : AddressPool::FirstHost(pool);
}

Result<net::Route> ParseRoute(std::string_view cidr) {
  auto parsed = net::ParseCidr(cidr);
  if (!parsed) return parsed.error();
  auto network = net::IPv4Address::FromUint32(parsed->address.ToUint32() & parsed->mask.ToUint32());
  return net::Route{network.String(), parsed->mask.String()};
}

// Applies one setting, from the command line or a configuration file alike; the name comes without
// its dashes. Each case checks the value before it writes, so on an error the options are as they
// were. An empty Error means success. Rules between several flags are left to ParseServerCommand.
Error ApplyOption(ServerOptions& o, std::string_view name, std::string_view value) {
  const ServerOption* option = FindOption(name);
  const std::string flag = "--" + std::string(name);
  // These flags act on the command line and not on the options. ParseServerCommand takes them out
  // there, so a help or version line in a configuration file ends up here and is reported as
  // unknown.
  if (!option || IsKind(option, ServerOptionKind::kConfigFile) || IsKind(option, ServerOptionKind::kHelp) ||
      IsKind(option, ServerOptionKind::kVersion)) {
    return Error::New("unknown option " + flag);
  }
  switch (option->kind) {
    case ServerOptionKind::kSwitch:
      // A switch can be turned on but not off: "--match-cn=no" is an error, and no later setting
      // undoes an earlier one.
      if (!value.empty()) return Error::New(flag + " takes no value");
      o.*std::get<bool ServerOptions::*>(option->field) = true;
      break;
    case ServerOptionKind::kText:
      SetText(o, option->field, value);
      break;
    case ServerOptionKind::kNonEmpty:
      if (value.empty()) return Error::New(flag + ": empty value");
      SetText(o, option->field, value);
      break;
    case ServerOptionKind::kName:
      // The size is unsigned and the table's bounds may not be, so the std::cmp functions compare
      // them by value without a conversion. The length is counted in bytes.
      if (std::cmp_less(value.size(), option->min) || std::cmp_greater(value.size(), option->max)) {
        return Error::New(flag + ": " + std::to_string(option->min) + " to " + std::to_string(option->max) +
                          " characters");
      }
      SetText(o, option->field, value);
      break;
    case ServerOptionKind::kPath:
      if (value.empty()) return Error::New(flag + ": expected a path");
      SetText(o, option->field, value);
      break;
    case ServerOptionKind::kNumber:
      return SetNumber(o, *option, value);
    case ServerOptionKind::kHostPort: {
      // The last colon splits the text, so a host that has colons itself stays whole. An empty
      // host, as in ":443", is accepted here.
      auto colon = value.rfind(':');
      if (colon == std::string_view::npos) return Error::New(flag + ": expected HOST:PORT");
      auto port = ParseNumber<std::uint16_t>(name, value.substr(colon + 1), 0, 65535);
      if (!port) return port.error();
      o.listen_host = std::string(value.substr(0, colon));
      o.listen_port = *port;
      break;
    }
    case ServerOptionKind::kAddressPort: {
      auto colon = value.rfind(':');
      // Unlike the listen address above, this one must name its address, so a colon in first place
      // is refused.
      if (colon == std::string_view::npos || colon == 0) return Error::New(flag + ": expected ADDRESS:PORT");
      auto port = ParseNumber<std::uint16_t>(name, value.substr(colon + 1), 0, 65535);
      if (!port) return port.error();
      // The port was parsed just to check it; the field keeps the whole text.
      SetText(o, option->field, value);
      break;
    }
    case ServerOptionKind::kAuth:
      return ApplyAuth(o, value);
    case ServerOptionKind::kRadiusServer: {
      auto server = ParseRadiusServer(value);
      if (!server) return BadValue(name, value, server.error());
      // Servers add up in the order given. How many there may be is checked once all settings are
      // in.
      o.radius.servers.push_back(*server);
      break;
    }
    case ServerOptionKind::kCidr: {
      auto cidr = net::ParseCidr(value);
      if (!cidr) return BadValue(name, value, cidr.error());
      o.*std::get<net::Cidr ServerOptions::*>(option->field) = *cidr;
      break;
    }
    case ServerOptionKind::kAddress: {
      auto address = net::IPv4Address::Parse(value);
      if (!address) return BadValue(name, value, address.error());
      // One kind serves two sorts of field: a single address, where the last one wins, and a list
      // of texts, which grows.
      if (auto* one = std::get_if<std::optional<net::IPv4Address> ServerOptions::*>(&option->field)) {
        o.**one = *address;
      } else {
        // Stores the parsed address written out again and not the text as typed.
        SetText(o, option->field, address->String());
      }
      break;
    }
    case ServerOptionKind::kRoute: {
      auto route = ParseRoute(value);
      if (!route) return BadValue(name, value, route.error());
      (o.*std::get<std::vector<net::Route> ServerOptions::*>(option->field)).push_back(*route);
      break;
    }
    case ServerOptionKind::kConfigFile:
    case ServerOptionKind::kHelp:
    case ServerOptionKind::kVersion:
      break;  // refused above
  }
  return Error();
}

namespace {

// status [--json], kick TARGET and reload, each with [--control PATH].
Result<ServerCommand> ParseManagementCommand(std::span<const std::string> args) {
  // The caller has made sure that there is a first argument and that it is one of the three verbs,
  // so whatever is not status or kick is reload.
  ServerCommand command;
  const std::string& verb = args[0];
  command.kind = verb == "status" ? ServerCommand::Kind::kStatus
                 : verb == "kick" ? ServerCommand::Kind::kKick
                                  : ServerCommand::Kind::kReload;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // With kick or reload this does not match, and --json is then reported as an unknown option.
    if (arg == "--json" && command.kind == ServerCommand::Kind::kStatus) {
      command.json = true;
    } else if (arg == "--control" || arg.starts_with("--control=")) {
      // "--control" has nine characters, so a longer argument is the form with "=" and its value
      // starts at index 10. Otherwise the next argument is the path, whatever it looks like.
      if (arg.size() > 9) {
        command.control_path = arg.substr(10);
      } else if (i + 1 < args.size()) {
        command.control_path = args[++i];
      } else {
        return Error::New("--control: missing value");
      }
      // Catches "--control=" as well as an empty argument after the flag.
      if (command.control_path.empty()) return Error::New("--control: expected a path");
    } else if (arg.starts_with("--")) {
      return Error::New("unknown option " + std::string(arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (command.kind == ServerCommand::Kind::kKick) {
    // An empty target is refused here, before anything is sent to the server.
    if (positional.size() != 1 || positional[0].empty()) {
      return Error::New("usage: vexlo-server kick USER|ADDRESS [--control PATH]");
    }
    command.target = positional[0];
  } else if (!positional.empty()) {
    return Error::New("unexpected argument \"" + positional[0] + "\"");
  }
  return command;
}

}  // namespace

// The first argument decides: a management verb, adduser, or else the flags of the server itself.
// For the server the settings are first collected in order, then applied, and the rules between
// them are checked last, when it no longer matters which flag came first.
Result<ServerCommand> ParseServerCommand(std::span<const std::string> args) {
  ServerCommand command;
  if (!args.empty() && (args[0] == "status" || args[0] == "kick" || args[0] == "reload")) {
    return ParseManagementCommand(args);
  }
  if (!args.empty() && args[0] == "adduser") {
    command.kind = ServerCommand::Kind::kAddUser;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::string_view arg = args[i];
      if (arg == "--iterations" || arg.starts_with("--iterations=")) {
        std::string_view value;
        // "--iterations" has twelve characters, so a longer argument holds its value from index
        // 13. An empty value there is refused by ParseNumber.
        if (arg.size() > 12) {
          value = arg.substr(13);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error::New("--iterations: missing value");
        }
        auto n = ParseNumber<std::uint32_t>("iterations", value, 1000, 0x7fffffff);
        if (!n) return n.error();
        command.iterations = *n;
      } else if (arg.starts_with("--")) {
        return Error::New("unknown option " + std::string(arg));
      } else {
        positional.emplace_back(arg);
      }
    }
    // Arguments that are not flags are collected wherever they stand, so --iterations may come
    // before, between or after the two.
    if (positional.size() != 2) return Error::New("usage: vexlo-server adduser FILE USER");
    command.users_file = positional[0];
    command.user = positional[1];
    if (!ValidUserName(command.user)) {
      return Error::New("invalid user name: use 1 to 64 printable characters without ':' or blanks");
    }
    return command;
  }

  // Settings in order: each --config file where it stands, the flags around it.
  std::vector<std::pair<std::string, std::string>> settings;
  // Because the settings are kept in order, the later one wins for a single value: with "--pool A
  // --config F" a pool in F replaces A, and with the two swapped A stays.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Refuses a lone "--" too, as there is no name after it.
    if (!arg.starts_with("--") || arg.size() == 2) return Error::New("unexpected argument \"" + std::string(arg) + "\"");
    std::string_view name = arg.substr(2);
    std::string value;
    // Splits at the first "=", so a value may contain that character itself.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (IsSwitch(FindOption(name))) {
      value = "";
    } else if (i + 1 < args.size()) {
      // The next argument is the value even if it begins with dashes.
      value = args[++i];
    } else {
      return Error::New("--" + std::string(name) + ": missing value");
    }
    const ServerOption* option = FindOption(name);
    // Ends the parsing at once, so help is shown even if required flags are missing or an earlier
    // setting, not yet applied, is wrong.
    if (IsKind(option, ServerOptionKind::kHelp)) {
      command.kind = ServerCommand::Kind::kHelp;
      return command;
    }
    if (IsKind(option, ServerOptionKind::kVersion)) {
      command.kind = ServerCommand::Kind::kVersion;
      return command;
    }
    if (IsKind(option, ServerOptionKind::kConfigFile)) {
      auto pairs = text::ReadConfigFile(value);
      if (!pairs) return pairs.error();
      for (auto& pair : *pairs) {
        // Nested files are refused, so a file cannot lead back to itself and reading ends after
        // one level.
        if (IsKind(FindOption(pair.first), ServerOptionKind::kConfigFile)) {
          return Error::New(value + ": a configuration file cannot include another");
        }
        settings.push_back(std::move(pair));
      }
      continue;
    }
    settings.emplace_back(std::string(name), std::move(value));
  }

  ServerOptions& o = command.options;
  // Noted by name while the settings go by, from either source, instead of being judged by what
  // the pool field holds.
  bool have_pool = false;
  for (const auto& [name, value] : settings) {
    // Stops at the first setting that fails, in the order given.
    if (Error e = ApplyOption(o, name, value)) return e;
    have_pool = have_pool || name == "pool";
  }
  // Holds a reference to the field, so the loop below reads the values as the settings left them.
  struct Required {
    const char* flag;
    const std::string& value;
  };
  for (const Required& r : {Required{"--cert", o.cert_file}, Required{"--key", o.key_file},
                            Required{"--ca", o.ca_file}}) {
    if (r.value.empty()) return Error::New(std::string(r.flag) + " is required");
  }
  // Accounting needs the servers and the secret as well, even when passwords are checked by the
  // users file or PAM. If both are on, the messages name --auth radius.
  const bool radius = o.auth == ServerOptions::Auth::kRadius || o.radius_accounting;
  if (radius && o.radius.servers.empty()) {
    return Error::New(std::string(o.auth == ServerOptions::Auth::kRadius ? "--auth radius" : "--radius-accounting") +
                      " needs --radius-server");
  }
  if (radius && o.radius.secret_file.empty()) {
    return Error::New(std::string(o.auth == ServerOptions::Auth::kRadius ? "--auth radius" : "--radius-accounting") +
                      " needs --radius-secret-file");
  }
  // Checked even when RADIUS is not in use, so a list that is too long is reported at once.
  if (o.radius.servers.size() > kMaxRadiusServers) {
    return Error::New("--radius-server: at most " + std::to_string(kMaxRadiusServers) + " servers");
  }
  if (o.auth == ServerOptions::Auth::kUsersFile && o.users_file.empty()) {
    return Error::New("--users is required (or --auth pam or radius)");
  }
  // Refused and not ignored, so nobody believes that the users file is still consulted under PAM
  // or RADIUS.
  if (o.auth != ServerOptions::Auth::kUsersFile && !o.users_file.empty()) {
    return Error::New("--users is for --auth file");
  }
  if (!have_pool) return Error::New("--pool is required");
  if (!o.group.empty() && o.user.empty()) return Error::New("--group needs --user");
  if (o.crl_soft && o.crl_file.empty()) return Error::New("--crl-soft needs --crl");
  if (o.metrics_per_user && o.metrics_address.empty()) return Error::New("--metrics-per-user needs --metrics");
  // This pool is built for its error alone and dropped again: a pool and server address that do
  // not go together are reported here, before the server starts.
  if (auto pool = AddressPool::New(o.pool, o.ServerAddress()); !pool) return pool.error();
  const std::uint32_t pool_mask = o.pool.mask.ToUint32();
  // The pool may have been given by any of its addresses, so its host bits are cleared before the
  // comparison.
  const std::uint32_t pool_network = o.pool.address.ToUint32() & pool_mask;
  for (const net::Route& route : o.routes) {
    auto network = net::IPv4Address::Parse(route.Address);
    auto mask = net::IPv4Address::Parse(route.Netmask);
    if (!network || !mask) continue;  // ParseRoute made it; cannot happen
    const bool inside =
        (mask->ToUint32() & pool_mask) == pool_mask && (network->ToUint32() & pool_mask) == pool_network;
    if (inside) {
      return Error::New("--route " + net::CidrText(*network, *mask) + " is the pool " +
                        net::CidrText(net::IPv4Address::FromUint32(pool_network), o.pool.mask) +
                        " or inside it: clients reach the pool through the tunnel already, and could not add "
                        "the route; leave it out");
    }
  }
  return command;
}

// The lines of the flags are made from the same table that the parser uses, so a new flag shows up
// by itself. The commands, result codes and counters are plain text and have to be changed here by
// hand when they change elsewhere.
std::string ServerUsage() {
  return std::string(R"(usage: vexlo-server --cert FILE --key FILE --ca FILE --users FILE --pool CIDR [options]
       vexlo-server --cert FILE --key FILE --ca FILE --auth radius --radius-server HOST[:PORT]
                    --radius-secret-file FILE --pool CIDR [options]
       vexlo-server --cert FILE --key FILE --ca FILE --auth pam[:SERVICE] --pool CIDR [options]
       vexlo-server adduser FILE USER [--iterations N]   (password read from standard input)
       vexlo-server status [--json] [--control PATH]
       vexlo-server kick USER|ADDRESS [--control PATH]
       vexlo-server reload [--control PATH]

Serves TLS tunnels on one Linux TUN device. Clients must present a certificate signed by
the CA and a user name and password that the users file, the host's PAM stack or a RADIUS
server accepts.

)") + OptionLines(ServerUsageSection::kOptions) + R"(
Limits (each a whole number from 1). Load is never a refusal: a login the server cannot take
now gets the close message before its open result, and the client tries again on its own
schedule; a connection it cannot take before the TLS handshake is closed at once. Each is
counted, and closed connections are logged at most once a second:
)" + OptionLines(ServerUsageSection::kLimits) +
         R"(  The descriptor limit is raised to its hard limit at start; session and handshake limits
  that would not fit in it are lowered, with a warning. A --route equal to the pool or
  inside it is refused.

Open result codes: 1 authentication failed, 2 no free address, 3 unsupported tunnel type,
4 the tun device failed. Codes 5 to 7 (too many tunnels, too many logins, busy) are not
sent: the close message stands for them.

Counters: on SIGUSR1 and every minute a "counters" line at info level gives the open tunnels
(sessions), connections past their handshake (connected), handshakes in progress, pool
addresses in use, logins waiting (login_queue) and being checked (login_checks), login
workers held by checks that ran past their wait (login_workers_held), packets and bytes each
way (packets_in, bytes_in: from clients; packets_out, bytes_out), drops each way (dropped_in,
dropped_out), packets from one client to another's address (dropped_client_to_client),
packets to clients shed at the tunnel's entrance on a long path (shed_at_entrance),
failed handshakes, failed accepts, and refusals by reason: refused_handshakes,
refused_source_handshakes, refused_evicted_handshakes, refused_sessions, refused_user_sessions,
refused_user_logins, refused_source_logins, refused_login_busy, refused_no_address,
refused_authentication, refused_certificate_name, refused_resources, refused_user_config.

Management: a running server answers these on its control socket (--control PATH names it;
the same --control goes with each command):
  status [--json]          each open tunnel: user, certificate common name, real address and
                           port, tunnel address, connected since, bytes and packets each way
                           (in: from the client), TLS version and cipher suite
  kick USER|ADDRESS        closes in order the tunnels of a user, of a tunnel address or of a
                           real address (with or without its port); the clients reconnect
  reload                   reads the users file and the CRL file again now (they are also
                           read again whenever they change)
  Exit status: 0 done, 1 no server answers or it refused, 2 usage error.
)";
}

}  // namespace vexlo::server
