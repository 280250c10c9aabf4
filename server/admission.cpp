// Admission: slots, stages and the choice of who makes room.
#include "server/admission.h"

namespace vexlo::server {

// Chooses first and changes state afterwards, so a refused connection leaves no trace in the
// tables and uses up no id.
Admission::Entry Admission::Connect(const std::string& source, const HeardNothing& heard_nothing) {
  Entry entry;
  auto by_source = handshakes_by_source_.find(source);
  const bool may_evict = evicting_ < limits_.max_handshakes;
  // Counts established sessions only. Handshakes under way may outnumber the slots left, which is
  // why Establish checks the limit again.
  if (connected_ >= limits_.max_sessions) {
    entry.refusal = Refusal::kSessions;
  } else if (by_source != handshakes_by_source_.end() && by_source->second >= limits_.max_handshakes_per_source) {
    entry.evicted = may_evict ? SourceVictim(source, heard_nothing) : std::nullopt;
    if (!entry.evicted) entry.refusal = Refusal::kHandshakesPerSource;
  } else if (handshaking_.size() >= limits_.max_handshakes) {
    if (may_evict && !handshaking_.empty()) {
      // Ids are given out in rising order, so the first in the set has waited longest.
      entry.evicted = *handshaking_.begin();
    } else {
      entry.refusal = Refusal::kHandshakes;
    }
  }
  if (entry.refusal) return entry;
  // Must come before the newcomer is inserted, so that the counts stay within their limits. It can
  // erase the source's entry when its count falls to zero, which is why the increment below looks
  // the source up afresh instead of using by_source.
  if (entry.evicted) Evict(*entry.evicted);
  entry.id = next_id_++;
  Client& client = clients_[entry.id];
  client.source = source;
  handshaking_.insert(entry.id);
  ++handshakes_by_source_[source];
  return entry;
}

std::optional<std::uint64_t> Admission::SourceVictim(const std::string& source,
                                                     const HeardNothing& heard_nothing) const {
  std::optional<std::uint64_t> oldest;
  for (std::uint64_t id : handshaking_) {  // oldest first
    if (clients_.at(id).source != source) continue;
    // An empty callback is allowed: the source's oldest handshake is then chosen.
    if (heard_nothing && heard_nothing(id)) return id;
    if (!oldest) oldest = id;
  }
  return oldest;
}

// The slot is freed now, but the client's record and its kHandshake stage stay. The evicted flag
// tells Finish to lower evicting_ rather than give the same slot back twice.
void Admission::Evict(std::uint64_t id) {
  Client& victim = clients_.at(id);
  LeaveHandshake(id, victim);
  victim.evicted = true;
  ++evicting_;
}

// Call it once per handshake, while client.source is still set: the id set and the source's count
// have to fall together.
void Admission::LeaveHandshake(std::uint64_t id, Client& client) {
  handshaking_.erase(id);
  auto it = handshakes_by_source_.find(client.source);
  if (it != handshakes_by_source_.end() && --it->second == 0) handshakes_by_source_.erase(it);
}

Admission::Step Admission::Establish(std::uint64_t id, bool stopping) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return Step::kEnded;
  Client& client = it->second;
  // An ended handshake (evicted, or the server stopping) leaves its accounting to Finish.
  if (client.stage != Client::Stage::kHandshake || client.evicted || stopping) return Step::kEnded;
  LeaveHandshake(id, client);
  // With two session slots and three handshakes, the first two to succeed get sessions and the
  // third ends here.
  if (connected_ >= limits_.max_sessions) {
    // kLeft marks a client that holds neither a handshake slot nor a session, so Finish lowers
    // neither count for it.
    client.stage = Client::Stage::kLeft;
    return Step::kNoSession;
  }
  client.stage = Client::Stage::kConnected;
  ++connected_;
  return Step::kGoOn;
}

std::optional<Admission::Tunnel> Admission::Finish(std::uint64_t id) {
  auto it = clients_.find(id);
  // The record outlives its end until TakeFinished, so the kDone stage is what stops a second call
  // from lowering the counts again or listing the id twice.
  if (it == clients_.end() || it->second.stage == Client::Stage::kDone) return std::nullopt;
  Client& client = it->second;
  if (client.stage == Client::Stage::kHandshake) {
    if (client.evicted) {
      --evicting_;
    } else {
      LeaveHandshake(id, client);
    }
  } else if (client.stage == Client::Stage::kConnected) {
    --connected_;
  }
  std::optional<Tunnel> tunnel = CloseTunnel(id);
  client.stage = Client::Stage::kDone;
  finished_.push_back(id);
  return tunnel;
}

std::vector<std::uint64_t> Admission::TakeFinished() {
  std::vector<std::uint64_t> done = std::move(finished_);
  // A moved-from vector has unspecified contents, so it is cleared before it collects ids again.
  finished_.clear();
  for (std::uint64_t id : done) clients_.erase(id);
  return done;
}

bool Admission::Connected(std::uint64_t id) const {
  auto it = clients_.find(id);
  return it != clients_.end() && it->second.stage == Client::Stage::kConnected;
}

// Only reports. OpenTunnel does not check this limit, so the caller has to ask first.
bool Admission::UserFull(const std::string& user) const {
  auto it = tunnels_by_user_.find(user);
  return it != tunnels_by_user_.end() && it->second >= limits_.max_sessions_per_user;
}

std::vector<std::uint64_t> Admission::SameDevice(const std::string& user, const std::string& fingerprint,
                                                 std::uint64_t id) const {
  std::vector<std::uint64_t> same;
  // Without this, clients that have no fingerprint would all match each other as one device.
  if (fingerprint.empty()) return same;
  for (const auto& [other, client] : clients_) {
    if (other != id && client.address && client.user == user && client.fingerprint == fingerprint) {
      same.push_back(other);
    }
  }
  return same;
}

void Admission::OpenTunnel(std::uint64_t id, const std::string& user, const std::string& fingerprint,
                           net::IPv4Address address) {
  auto it = clients_.find(id);
  // A second tunnel for the same id is ignored, so each id adds at most one to its user's count.
  if (it == clients_.end() || it->second.address) return;
  Client& client = it->second;
  client.address = address;
  client.user = user;
  client.fingerprint = fingerprint;
  ++tunnels_by_user_[user];
  ++tunnels_;
}

std::optional<Admission::Tunnel> Admission::CloseTunnel(std::uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end() || !it->second.address) return std::nullopt;
  Client& client = it->second;
  // Copies the address and user out before the address is reset. An unset address is what marks
  // the tunnel as closed, so closing twice changes nothing.
  Tunnel tunnel{id, *client.address, client.user};
  auto by_user = tunnels_by_user_.find(client.user);
  if (by_user != tunnels_by_user_.end() && --by_user->second == 0) tunnels_by_user_.erase(by_user);
  --tunnels_;
  client.address.reset();
  return tunnel;
}

std::vector<std::uint64_t> Admission::Live(bool tunnels_only) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, client] : clients_) {
    // An evicted handshake still counts as live until Finish, because its stage has not changed.
    const bool live = client.stage == Client::Stage::kHandshake || client.stage == Client::Stage::kConnected;
    if (tunnels_only ? client.stage == Client::Stage::kConnected && client.address.has_value() : live) {
      ids.push_back(id);
    }
  }
  return ids;
}

std::vector<std::uint64_t> Admission::All() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(clients_.size());
  for (const auto& [id, client] : clients_) ids.push_back(id);
  return ids;
}

// next_id_ is kept, so ids are not reused and a late Finish for a forgotten client finds nothing.
void Admission::Clear() {
  clients_.clear();
  handshaking_.clear();
  handshakes_by_source_.clear();
  tunnels_by_user_.clear();
  finished_.clear();
  evicting_ = connected_ = tunnels_ = 0;
}

}  // namespace vexlo::server
