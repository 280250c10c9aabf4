// OpenPolicy: the steps of an open request's answer.
#include "server/open_policy.h"

#include "server/users.h"

namespace vexlo::server {

// A name is echoed only when ValidUserName accepts it, since this text goes into log lines and a
// line break in a name would split one in two. The real address is printed in both cases, so the
// line still tells where the request came from.
std::string OpenPolicy::Who(const OpenRequest& request) {
  return (ValidUserName(request.user) ? "user " + request.user : std::string("an invalid user name")) + " from " +
         request.remote;
}

// An absent refusal means the verdict counts in no refusal counter. The verdict's info flag stays
// false, so the line is written at warning level.
OpenVerdict OpenPolicy::Refuse(std::int64_t code, std::optional<Refusal> refusal, std::string line) {
  OpenVerdict verdict;
  verdict.kind = OpenVerdict::Kind::kRefuse;
  verdict.code = code;
  verdict.refusal = refusal;
  verdict.line = std::move(line);
  return verdict;
}

// The code stays 0, because no open result is sent for this kind of verdict. An empty why leaves
// the line empty too, which tells the session to write nothing.
OpenVerdict OpenPolicy::NotNow(const OpenRequest& request, std::optional<Refusal> refusal, std::string why) {
  OpenVerdict verdict;
  verdict.kind = OpenVerdict::Kind::kNotNow;
  verdict.refusal = refusal;
  if (!why.empty()) verdict.line = "closing session of " + Who(request) + " before its open result: " + why;
  return verdict;
}

// The first check that fails decides the answer, so their order matters: with the refuse switch
// set, a request with a wrong tunnel type or a bad name still gets the switch's code. nullopt lets
// the login go on.
std::optional<OpenVerdict> OpenPolicy::Screen(const OpenRequest& request) const {
  const std::string who = Who(request);
  if (options_.refuse_code != 0) {
    return Refuse(options_.refuse_code, std::nullopt,
                  "refusing tunnel for " + who + " with code " + std::to_string(options_.refuse_code));
  }
  if (request.tunnel_type != simpletunnelext::TunnelLayerIP) {
    return Refuse(kResultUnsupportedTunnel, std::nullopt,
                  "refusing tunnel for " + who + ": unsupported tunnel type " + std::to_string(request.tunnel_type));
  }
  // This comes before the password check, so a name that could not match costs no login worker.
  // The client gets the same code as for a wrong password.
  if (!ValidUserName(request.user)) {
    return Refuse(kResultAuthenticationFailed, Refusal::kAuthentication, "authentication failed for " + who);
  }
  // The comparison is exact, so a certificate without a common name fails it as well. The code is
  // that of a wrong password, but the counter and the line are its own, so the operator can tell
  // the two apart.
  if (options_.match_cn && request.common_name != request.user) {
    return Refuse(kResultAuthenticationFailed, Refusal::kCertificateName,
                  "authentication failed for " + who + ": the certificate is not the user's");
  }
  return std::nullopt;
}

// The refusal does double duty: it is the counter and it picks the wording. Any value but
// kLoginsPerUser is worded as the address window.
OpenVerdict OpenPolicy::Limited(const OpenRequest& request, Refusal refusal) const {
  return NotNow(request, refusal,
                std::string("too many logins this minute ") +
                    (refusal == Refusal::kLoginsPerUser ? "for the user" : "from its address"));
}

// Only a wrong password becomes a refusal, as a result code would end the client's attempts. Busy
// and timed out share one counter, and just their log lines differ.
std::optional<OpenVerdict> OpenPolicy::AfterLogin(const OpenRequest& request, LoginPool::Outcome outcome) const {
  switch (outcome) {
    case LoginPool::Outcome::kAccepted:
      return std::nullopt;
    case LoginPool::Outcome::kRejected:
      return Refuse(kResultAuthenticationFailed, Refusal::kAuthentication, "authentication failed for " + Who(request));
    case LoginPool::Outcome::kBusy:
      return NotNow(request, Refusal::kLoginBusy,
                    "no login worker was free in time, or its address or its user has its share of the queue");
    case LoginPool::Outcome::kTimedOut:  // a slow or hung back end: overload, not a refusal
      return NotNow(request, Refusal::kLoginBusy, "the password check did not end in time");
    case LoginPool::Outcome::kCancelled:  // the session or the server is ending
      break;
  }
  // Only a cancelled login gets here. Without a refusal and a reason, it is neither counted nor
  // logged.
  return NotNow(request, std::nullopt, {});
}

// The text of the error goes to the log line; the client sees just the result code, which it
// shares with a lack of addresses.
OpenVerdict OpenPolicy::Unusable(const OpenRequest& request, const Error& error) const {
  return Refuse(kResultNoAddress, Refusal::kUserConfig, "refusing tunnel for " + Who(request) + ": " + error.Message());
}

std::optional<net::IPv4Address> OpenPolicy::FixedOrFree(const std::optional<UserConfig>& own, const std::string& user,
                                                        AddressPool& pool, AddressPool::Claim& claim) const {
  // With a settings directory in use, a user without a fixed address drops any reservation before
  // the allocation, so the address can go to others again. Without a directory the reservations
  // are left alone.
  if (!options_.user_config_dir.empty() && !(own && own->address)) pool.Unreserve(user);
  if (!own || !own->address) return pool.Allocate();
  // claim is written on this path alone. A failed Allocate above leaves it at the caller's kTaken,
  // and Grant reads that as an exhausted pool.
  claim = pool.TakeFixed(*own->address, user);
  if (claim != AddressPool::Claim::kTaken) return std::nullopt;
  return own->address;
}

// The order of the steps is the rule here: device, replacement, the user's share, address, record.
// Nothing is given back before the device check has passed, and no address is taken before the
// user's share is checked.
OpenVerdict OpenPolicy::Grant(const OpenRequest& request, const GrantFacts& facts, Admission& admission,
                              AddressPool& pool) const {
  const std::string who = Who(request);
  if (facts.device_error) {
    // No tunnel could carry anything.
    return Refuse(kResultDeviceFailed, std::nullopt,
                  "refusing tunnel for " + who + ": the tun device cannot be read: " + facts.device_error.Message());
  }
  // The same certificate and user again: the device has moved (a new network, a new
  // connection), and its older tunnel would hold a slot and an address until it timed out.
  std::vector<Admission::Tunnel> replaced;
  if (!options_.duplicate_certificates) {
    for (std::uint64_t older : admission.SameDevice(request.user, request.fingerprint, request.id)) {
      // A tunnel that is already gone gives nothing back and is skipped. For the others the
      // address must be released here, because closing the tunnel in the admission does not free
      // it in the pool.
      if (auto tunnel = admission.CloseTunnel(older)) {
        pool.Release(tunnel->address);
        replaced.push_back(*tunnel);
      }
    }
  }
  // Each return after the replacement goes through this, refusals included: the older tunnels are
  // closed by then, and the caller must learn of them to end their sessions and routes. It moves
  // the list out, so it can be used once per call.
  auto with_replaced = [&](OpenVerdict verdict) {
    verdict.replaced = std::move(replaced);
    return verdict;
  };
  // Checked after the replacement, so with a share of one tunnel a reconnecting device finds its
  // own place free.
  if (admission.UserFull(request.user)) {
    return with_replaced(NotNow(request, Refusal::kSessionsPerUser, "the user has its share of tunnels open"));
  }
  // Starts as kTaken so that a missing address with this value unchanged means the free allocation
  // failed.
  AddressPool::Claim claim = AddressPool::Claim::kTaken;
  const std::optional<net::IPv4Address>& radius = facts.radius_address;
  // A RADIUS address wins over the user's fixed one. If it cannot be taken, the request is refused
  // rather than given another address.
  const std::optional<net::IPv4Address> address =
      radius ? (pool.Take(*radius) ? radius : std::nullopt) : FixedOrFree(facts.own, request.user, pool, claim);
  if (!address) {
    std::string line;
    if (radius) {
      line = "refusing tunnel for " + who + ": its RADIUS address " + radius->String() +
             " is not a free address of the pool";
    } else if (claim == AddressPool::Claim::kTaken) {
      line = "address pool exhausted, refusing tunnel for " + who;
    } else {
      const char* why = claim == AddressPool::Claim::kInUse              ? " is in use"
                        : claim == AddressPool::Claim::kReservedForOther ? " is reserved for another user"
                                                                         : " is not in the pool";
      line = "refusing tunnel for " + who + ": its fixed address " + facts.own->address->String() + why;
    }
    return with_replaced(Refuse(kResultNoAddress, Refusal::kNoAddress, std::move(line)));
  }
  // No step below refuses the request, so every address taken above ends up recorded with its
  // tunnel, from which it can later be released.
  admission.OpenTunnel(request.id, request.user, request.fingerprint, *address);

  OpenVerdict verdict;
  verdict.kind = OpenVerdict::Kind::kAccept;
  verdict.address = address;
  verdict.session_timeout = facts.session_timeout;
  verdict.line = "tunnel opened for " + who + ": address " + address->String();
  verdict.info = true;
  simpletunnelext::TunnelConfiguration& config = verdict.configuration;
  config.IPv4.Address = address->String();
  config.IPv4.Netmask = options_.pool.mask.String();
  config.IPv4.ServerAddress = options_.ServerAddress().String();
  config.IPv4.Routes = options_.routes;
  config.IPv4.ExcludedRoutes = options_.excluded_routes;
  config.DNS.Servers = options_.dns_servers;
  config.DNS.SearchDomains = options_.search_domains;
  config.MTU = options_.mtu;
  // Applied last, so the user's own values win over the server's: an MTU of 1400 from the server
  // and 1300 from the file push 1300.
  if (facts.own) ApplyUserConfig(*facts.own, config);
  return with_replaced(std::move(verdict));
}

}  // namespace vexlo::server
