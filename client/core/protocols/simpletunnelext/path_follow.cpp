// The tunnel client follows the host's way to the server: a changed path ends the tunnel in
// order, so that the service opens it again at once through the new one; a wake from sleep
// sends a ping at once, so that a connection that died meanwhile is noticed soon.
#include "client/core/pathwatch/path_watch.h"
#include "client/core/protocols/simpletunnelext/client.h"
#include "common/log/log.h"
#include "common/net/ipv4_address.h"
#include "common/net/routingtable/routing_table.h"
#include "common/tun/tunnel.h"

namespace vexlo::client {
namespace {

pathwatch::OwnRoute OwnRouteOf(const routingtable::RouteEntry& entry) {
  pathwatch::OwnRoute own;
  if (auto destination = net::IPv4Address::Parse(entry.Destination)) own.Destination = *destination;
  if (auto mask = net::IPv4Address::Parse(entry.Netmask)) own.PrefixLength = net::PrefixLength(*mask).value_or(-1);
  if (auto gateway = net::IPv4Address::Parse(entry.Gateway)) own.Gateway = *gateway;
  own.Interface = entry.Interface;
  return own;
}

}  // namespace

void SimpleTunnelExtClient::WatchPathLocked(const std::string& server_host, const std::string& local_host) {
  auto server = net::IPv4Address::Parse(server_host);
  if (!server) {
    log::Debug("not watching the network path: the server's address is not IPv4");
    return;
  }
  pathwatch::Watched what;
  what.Server = *server;
  what.LocalAddress = local_host;
  what.TunnelInterface = tun_->Name();
  for (const routingtable::RouteEntry& entry : routingtable::ProcessTable().Entries()) {
    what.OwnRoutes.push_back(OwnRouteOf(entry));
  }
  std::weak_ptr<SimpleTunnelExtClient> self = weak_from_this();
  pathwatch::Watcher::Callbacks callbacks;
  callbacks.PathChanged = [self](const std::string&, const pathwatch::Snapshot& host) {
    auto client = self.lock();
    if (!client) return;
    // What the host dropped with the old path (the server route of a link that went down) is
    // not removed again at the close.
    for (const routingtable::RouteEntry& entry : routingtable::ProcessTable().Entries()) {
      if (!pathwatch::HostHas(host, OwnRouteOf(entry))) routingtable::ProcessTable().Forget(entry);
    }
    client->Close(Error());  // in order: the service opens the tunnel again at once
  };
  callbacks.Resumed = [self] {
    auto client = self.lock();
    if (!client) return;
    log::Info("sending a ping after the wake from sleep");
    simpletunnelext::TunnelMessage ping;
    ping.Identifier = 0;
    ping.Command = simpletunnelext::TunnelCommandPing;
    if (Error e = client->Send(ping)) log::Warn("error sending ping: ", e);
  };
  auto watcher = pathwatch::Watcher::Start(std::move(what), std::move(callbacks));
  if (!watcher) {
    log::Warn("cannot watch the network path: ", watcher.error());
    return;
  }
  watcher_ = std::move(*watcher);
}

}  // namespace vexlo::client
