// Admission: the connections the server holds, the stage each is in, and the limits on them:
// handshakes in all and per source, sessions in all, open tunnels per user. It decides who is
// let in, who makes room, and which older tunnel a device that moved leaves behind.
//
// It does no I/O and takes no lock: its owner guards it (or owns it on one task). What only
// the connection knows (whether a handshake has received any byte) is asked through a
// callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/net/ipv4_address.h"
#include "server/counters.h"

namespace vexlo::server {

class Admission {
 public:
  struct Limits {
    std::size_t max_handshakes = 0;
    std::size_t max_handshakes_per_source = 0;
    std::size_t max_sessions = 0;
    std::size_t max_sessions_per_user = 0;
  };
  explicit Admission(Limits limits) : limits_(limits) {}

  // What becomes of a new connection.
  struct Entry {
    std::optional<Refusal> refusal;        // set: refused (the caller closes it, counts and logs)
    std::uint64_t id = 0;                  // otherwise its id, counted as a handshake
    std::optional<std::uint64_t> evicted;  // the handshake ended to make room for it
  };
  // Whether the handshake of an id has received nothing at all yet.
  using HeardNothing = std::function<bool(std::uint64_t id)>;
  // A new connection from source. With every session slot taken it is refused. When its
  // source has its share of handshakes, that source's longest-waiting handshake that has
  // heard nothing makes room (else its longest-waiting one): many users may share one address,
  // and a client that speaks TLS must get in. When every handshake slot is taken, the
  // longest-waiting handshake makes room. Handshakes ended to make room still hold their
  // descriptors a moment; no more of them than there are handshake slots may be ending at once,
  // beyond that the newcomer is refused.
  Entry Connect(const std::string& source, const HeardNothing& heard_nothing);

  enum class Step {
    kGoOn,       // the handshake is over and the connection counts as a session
    kEnded,      // it was ended already (evicted, or the server stops): nothing to do
    kNoSession,  // every session slot is taken: it is refused (the caller counts and logs)
  };
  // The TLS handshake of id has succeeded.
  Step Establish(std::uint64_t id, bool stopping);

  // id has ended (or never started): its slots and its tunnel are freed. The tunnel it held,
  // if any, so that its route and its accounting go too. Nothing the second time.
  struct Tunnel {
    std::uint64_t id = 0;
    net::IPv4Address address;
    std::string user;
  };
  std::optional<Tunnel> Finish(std::uint64_t id);
  // The ids that have ended since the last call, each once: their sessions may be reaped.
  std::vector<std::uint64_t> TakeFinished();
  bool HasFinished() const { return !finished_.empty(); }

  // Whether id has passed its handshake and not ended.
  bool Connected(std::uint64_t id) const;
  // Whether user has its share of open tunnels.
  bool UserFull(const std::string& user) const;
  // The open tunnels of the same certificate fingerprint and user, other than id's own.
  std::vector<std::uint64_t> SameDevice(const std::string& user, const std::string& fingerprint,
                                        std::uint64_t id) const;
  // Records the tunnel of a connected id.
  void OpenTunnel(std::uint64_t id, const std::string& user, const std::string& fingerprint, net::IPv4Address address);
  // Gives back id's tunnel (its user's count; the address is the caller's to release).
  std::optional<Tunnel> CloseTunnel(std::uint64_t id);

  // The ids that are in a handshake or connected; with tunnels_only, those with an open tunnel.
  // In the order they came in.
  std::vector<std::uint64_t> Live(bool tunnels_only = false) const;
  // Every id not yet taken by TakeFinished; Clear forgets them all.
  std::vector<std::uint64_t> All() const;
  void Clear();

  // TLS handshakes in progress, those ended to make room included.
  std::size_t Handshakes() const { return handshaking_.size() + evicting_; }
  std::size_t Connections() const { return connected_; }
  // Connections not yet taken by TakeFinished.
  std::size_t Clients() const { return clients_.size(); }
  std::size_t Tunnels() const { return tunnels_; }

 private:
  struct Client {
    enum class Stage { kHandshake, kConnected, kLeft, kDone };
    std::string source;
    Stage stage = Stage::kHandshake;
    bool evicted = false;                     // its handshake was ended to make room; its slot is already free
    std::optional<net::IPv4Address> address;  // of its open tunnel
    std::string user;
    std::string fingerprint;
  };
  std::optional<std::uint64_t> SourceVictim(const std::string& source, const HeardNothing& heard_nothing) const;
  void Evict(std::uint64_t id);
  void LeaveHandshake(std::uint64_t id, Client& client);

  const Limits limits_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Client> clients_;
  std::set<std::uint64_t> handshaking_;  // ids of counted handshakes, oldest first
  std::map<std::string, std::size_t, std::less<>> handshakes_by_source_;
  std::size_t evicting_ = 0;   // handshakes ended to make room that have not finished yet
  std::size_t connected_ = 0;  // sessions past their handshake
  std::size_t tunnels_ = 0;
  std::map<std::string, std::size_t, std::less<>> tunnels_by_user_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace vexlo::server
