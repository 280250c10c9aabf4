// Route tracking, the route tools' argument lists and the best-route logic shared by all hosts.
#include "common/net/routingtable/routing_table.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/sync/shared_slot.h"

namespace vexlo::routingtable {
namespace {

// Keeps a list of installed routes in step with the host and answers best-route questions. A
// change to a RoutingTable runs under its mutex: the RouteCommands object builds an argument list
// and runs the tool, and entries_ changes only once that has succeeded. Questions take another
// path, through a replaceable RouteQuery: GetBestRoute looks up the route first and then the name
// of its interface. DefaultGateway and PrimaryInterface both ask it about this one probe address.
constexpr std::string_view kProbeAddress = "8.8.8.8";
constexpr std::string_view kDefaultRoute = "0.0.0.0";
constexpr std::string_view kHalfSpaceMask = "128.0.0.0";
constexpr std::string_view kStoreActive = "store=active";

// Every address field must be an IPv4 address: these texts come from the server and end up as
// arguments of a privileged tool.
Error Validate(const RouteEntry& entry) {
  if (!net::IPv4Address::Parse(entry.Destination)) return Error::New("invalid route destination: " + entry.Destination);
  if (!net::IPv4Address::Parse(entry.Netmask)) return Error::New("invalid route netmask: " + entry.Netmask);
  if (!entry.Gateway.empty() && !net::IPv4Address::Parse(entry.Gateway)) {
    return Error::New("invalid route gateway: " + entry.Gateway);
  }
  if (entry.Interface.empty()) return Error::New("route without interface: " + entry.Destination);
  return Error();
}

std::string JoinArguments(const os::Arguments& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

class ToolRouteCommands final : public RouteCommands {
 public:
  using Builder = os::Arguments (*)(std::string_view, const RouteEntry&);
  ToolRouteCommands(std::string program, std::string delete_word, Builder build)
      : program_(std::move(program)), delete_word_(std::move(delete_word)), build_(build) {}

  Error AddRoute(const RouteEntry& entry) override {
    os::Arguments args = build_("add", entry);
    log::Info("adding route: " + program_ + " " + JoinArguments(args));
    return os::RunCommand(program_, args);
  }
  Error DeleteRoute(const RouteEntry& entry) override {
    os::Arguments args = build_(delete_word_, entry);
    log::Info("removing route: " + program_ + " " + JoinArguments(args));
    return os::RunCommand(program_, args);
  }

 private:
  const std::string program_;
  const std::string delete_word_;
  const Builder build_;
};

sync::SharedSlot<RouteQuery>& TheQuerySlot() {
  static auto* slot = new sync::SharedSlot<RouteQuery>();  // never destroyed: queries may run at exit
  return *slot;
}

std::shared_ptr<RouteQuery> CurrentQuery() { return TheQuerySlot().GetOr(NewPlatformRouteQuery); }

Result<BestRoute> ProbeRoute() { return GetBestRoute(*net::IPv4Address::Parse(kProbeAddress)); }

}  // namespace

std::string RouteEntry::CIDR() const {
  auto destination = net::IPv4Address::Parse(Destination);
  auto netmask = net::IPv4Address::Parse(Netmask);
  if (!destination || !netmask) return "<nil>";
  return net::CidrText(*destination, *netmask);
}

std::string RouteEntry::String() const {
  return "[RouteEntry Destination=" + Destination + " Netmask=" + Netmask + " Gateway=" + Gateway +
         " Interface=" + Interface + "]";
}

os::Arguments NetshRouteArguments(std::string_view action, const RouteEntry& entry) {
  os::Arguments args{"interface", "ipv4", std::string(action), "route", entry.CIDR(), entry.Interface};
  if (!entry.Gateway.empty()) args.push_back(entry.Gateway);
  args.emplace_back(kStoreActive);
  return args;
}

os::Arguments IpRouteArguments(std::string_view action, const RouteEntry& entry) {
  os::Arguments args{"route", std::string(action), entry.CIDR()};
  if (!entry.Gateway.empty()) {
    args.emplace_back("via");
    args.push_back(entry.Gateway);
  }
  args.emplace_back("dev");
  args.push_back(entry.Interface);
  if (entry.ToServer && action == "add") args.insert(args.end(), {"rto_min", "10ms", "quickack", "1"});
  return args;
}

std::shared_ptr<RouteCommands> NewNetshRouteCommands() {
  return std::make_shared<ToolRouteCommands>("netsh", "delete", &NetshRouteArguments);
}

std::shared_ptr<RouteCommands> NewIpRouteCommands() {
  return std::make_shared<ToolRouteCommands>("ip", "del", &IpRouteArguments);
}

RoutingTable::RoutingTable(std::shared_ptr<RouteCommands> commands) : commands_(std::move(commands)) {}

Error RoutingTable::Add(const RouteEntry& entry) {
  // The lock is taken here and not in AddLocked, which calls itself; locking a std::mutex twice in
  // one thread is undefined behaviour.
  std::lock_guard lock(mutex_);
  return AddLocked(entry);
}

Error RoutingTable::AddLocked(const RouteEntry& entry) {
  if (entry.Destination == kDefaultRoute && entry.Netmask == kDefaultRoute) {
    log::Info("overriding default route with 0.0.0.0/1 and 128.0.0.0/1");
    RouteEntry low = entry;
    low.Netmask = kHalfSpaceMask;
    RouteEntry high = entry;
    high.Destination = kHalfSpaceMask;
    high.Netmask = kHalfSpaceMask;
    if (Error error = AddLocked(low)) return error;
    // If this half fails, the low one is already installed and tracked, so RemoveAll can still
    // take it off.
    return AddLocked(high);
  }
  if (Error error = Validate(entry)) return error;
  if (Error error = commands_->AddRoute(entry)) return error;
  // Adding an equal route again still runs the command, but the route is tracked once and so
  // deleted once.
  if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) entries_.push_back(entry);
  return Error();
}

Error RoutingTable::Remove(const RouteEntry& entry) {
  std::lock_guard lock(mutex_);
  return RemoveLocked(entry);
}

void RoutingTable::Forget(const RouteEntry& entry) {
  std::lock_guard lock(mutex_);
  if (std::erase(entries_, entry) > 0) log::Info("route already gone from the host: " + entry.String());
}

Error RoutingTable::RemoveLocked(const RouteEntry& entry) {
  // The command runs whether or not the route is tracked; for an untracked one the erase below
  // changes nothing.
  if (Error error = commands_->DeleteRoute(entry)) return error;
  std::erase(entries_, entry);
  return Error();
}

Error RoutingTable::RemoveAll() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return Error();
  log::Info("removing routes: " + StringLocked());
  Error last;
  // Newest first, the undoing order: pushed routes go before the host route to the server.
  // Over a copy, as RemoveLocked erases from entries_.
  const std::vector<RouteEntry> tracked = entries_;
  for (auto entry = tracked.rbegin(); entry != tracked.rend(); ++entry) {
    // A failure does not stop the loop: with A, B and C tracked and B failing, C and A are
    // removed, B stays and its error is returned.
    if (Error error = RemoveLocked(*entry)) {
      log::Warn("error removing added route " + entry->String() + ": ", error);
      last = error;
    }
  }
  return last;
}

std::string RoutingTable::String() const {
  std::lock_guard lock(mutex_);
  return StringLocked();
}

std::string RoutingTable::StringLocked() const {
  std::string out = "[RoutingTable entries=";
  bool first = true;
  for (const RouteEntry& entry : entries_) {
    if (!first) out += ",";
    first = false;
    out += entry.Destination + "/" + entry.Netmask;
  }
  return out + "]";
}

std::vector<RouteEntry> RoutingTable::Entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while other threads change the
  // table.
  return entries_;
}

void RoutingTable::SetCommandsForTesting(std::shared_ptr<RouteCommands> commands) {
  std::lock_guard lock(mutex_);
  // Tracked routes are kept, so those added through the old commands are later deleted through the
  // new ones.
  commands_ = commands ? std::move(commands) : NewPlatformRouteCommands();
}

RoutingTable& ProcessTable() {
  static RoutingTable* table = new RoutingTable();  // lives as long as the process
  return *table;
}

Error Add(const RouteEntry& entry) { return ProcessTable().Add(entry); }
Error RemoveAll() { return ProcessTable().RemoveAll(); }

std::shared_ptr<RouteQuery> SetRouteQueryForTesting(std::shared_ptr<RouteQuery> query) {
  return TheQuerySlot().Exchange(std::move(query));
}

Result<BestRoute> GetBestRoute(const net::IPv4Address& destination) {
  std::shared_ptr<RouteQuery> query = CurrentQuery();
  RouteLookup lookup = query->Lookup(destination);
  Error failed = Error::New("GetBestRoute failed");
  if (lookup.CallFailed) return failed;
  if (lookup.ReturnCode != 0) {
    log::Error("GetBestRoute returned: ", lookup.ReturnCode);
    return failed;
  }
  auto name = query->InterfaceName(lookup.InterfaceIndex);
  if (!name) {
    log::Error("unable to look up interface by index: ", lookup.InterfaceIndex);
    return name.error();
  }
  return BestRoute{lookup.InterfaceIndex, std::move(*name), lookup.NextHop};
}

Result<std::string> DefaultGateway() {
  auto route = ProbeRoute();
  if (!route) {
    log::Error("unable to determine default gateway");
    return route.error();
  }
  // An on-link route is a success with an empty text, so callers must test for the error and for
  // emptiness separately.
  return route->Gateway ? route->Gateway->String() : std::string();
}

Result<std::string> PrimaryInterface() {
  auto route = ProbeRoute();
  if (!route) {
    log::Error("unable to determine primary interface");
    return route.error();
  }
  return route->InterfaceName;
}

}  // namespace vexlo::routingtable
