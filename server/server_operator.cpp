// The server's answers to its operator: who is connected, ending tunnels, reading the files
// again.
#include <string_view>

#include "common/log/log.h"
#include "server/revocation.h"
#include "server/server.h"

namespace vexlo::server {
namespace {

namespace ste = simpletunnelext;

// The address of "198.18.0.2:40000" or "[fd00::2]:40000", without port and brackets.
std::string_view HostOf(std::string_view remote) {
  // The remote must carry a port: a bare fd00::2 would lose its last group.
  if (auto colon = remote.rfind(':'); colon != std::string_view::npos) remote = remote.substr(0, colon);
  if (remote.size() >= 2 && remote.front() == '[' && remote.back() == ']') remote = remote.substr(1, remote.size() - 2);
  return remote;
}

bool Matches(const SessionFacts& facts, std::string_view target) {
  // An empty target would otherwise match a session whose user is empty.
  if (target.empty()) return false;
  return facts.user == target || facts.remote == target || HostOf(facts.remote) == target ||
         (facts.address && facts.address->String() == target);
}

}  // namespace

// The lock covers only the gathering of the shared pointers. Facts runs without it, and the
// pointers keep each session alive until its facts are taken.
std::vector<SessionFacts> Server::Sessions() const {
  std::vector<std::shared_ptr<ClientSession>> open;
  {
    std::lock_guard lock(mutex_);
    open = SessionsOf(admission_.Live(/*tunnels_only=*/true));
  }
  std::vector<SessionFacts> facts;
  facts.reserve(open.size());
  for (const auto& session : open) facts.push_back(session->Facts());
  return facts;
}

// Closes every tunnel the target fits, so a host address can end several. All share one deadline
// taken before the loop, and the result counts tunnels told to close, which may still be listed
// for a moment.
std::size_t Server::Kick(std::string_view target) {
  std::vector<std::shared_ptr<ClientSession>> open;
  {
    std::lock_guard lock(mutex_);
    open = SessionsOf(admission_.Live(/*tunnels_only=*/true));
  }
  const auto close_by = std::chrono::steady_clock::now() + kCloseMessageTimeout;
  std::size_t kicked = 0;
  for (const auto& session : open) {
    const SessionFacts facts = session->Facts();
    if (!Matches(facts, target)) continue;
    log::Info("closing the tunnel of " + facts.remote + " (user " + facts.user + ") at the operator's request");
    session->Shutdown(close_by);
    ++kicked;
  }
  return kicked;
}

// The CRL is read even when the users file fails, and each failure is logged. Only one can be
// returned, and the users file's goes first.
Error Server::Reload() {
  Error users = login_backend_->Reload();
  if (users) log::Error("reload: ", users);
  Error crl;
  if (revocation_) {
    crl = revocation_->Reload();
    if (crl) log::Error("reload: ", crl);
  }
  if (!users && !crl) log::Info("users file" + std::string(revocation_ ? " and CRL file" : "") + " read again");
  return users ? users : crl;
}

}  // namespace vexlo::server
