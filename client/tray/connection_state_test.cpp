// The tray's connection state: what each course of status events leaves in the menu and in
// the notifications, and what the Connect/Disconnect entry does.
#include "client/tray/connection_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/core/common/common.h"

namespace vexlo::tray {
namespace {

using event::VPNStatus;

// Drives ConnectionState with scripted status events and menu choices, and checks the offer, the
// label changes, the notifications and the calls made to the agent. Menu records what the state's
// callback is told, and FakeAgent takes the place of the client core, so everything runs on one
// thread without a service. Events that could arrive from another task during ConnectProfile are
// replayed by a hook inside that call. Two tests run tables of cases, each case with a fresh
// state; the third follows a single state through connect, disconnect and connect again.
enum class Offer { kConnect, kDisconnect };

event::VPNStatusEvent Status(VPNStatus status, Error error = Error()) {
  event::VPNStatusEvent e = event::NewStatus(status);
  e.Error = std::move(error);
  return e;
}

// The Connect entry as the tray shows it: every label change that the state asked for.
struct Menu {
  std::vector<bool> changes;
  // With no change recorded this answers Connect, which matches the state's initial flag: the
  // constructor does not call the callback.
  Offer Shown() const { return !changes.empty() && changes.back() ? Offer::kDisconnect : Offer::kConnect; }
};

// Records calls and lets a test choose the result of ConnectProfile. The counters are not reset,
// so a test that keeps one agent over several choices sees running totals.
class FakeAgent final : public AppAgent {
 public:
  Error Start() override { return {}; }
  core::VPNConnectionStatus Status() override { return core::ConnectionStatusNone; }
  void Disconnect(bool force) override { disconnects.push_back(force); }
  Error ConnectProfile(const profile::VPNProfile&) override {
    ++connects;
    // Runs between the two locked parts of OnConnectCommand, after the offer and before the result
    // is looked at. The state's mutex must be free here: the hook calls OnStatusEvent, which would
    // otherwise lock it a second time on the same thread.
    if (during) during();
    return answer;
  }
  std::shared_ptr<EventChannel> EventChan() override { return nullptr; }

  Error answer;                  // what ConnectProfile returns
  std::function<void()> during;  // runs inside ConnectProfile, as the status event task may
  int connects = 0;
  std::vector<bool> disconnects;
};

// Reads the state's own flag, while Menu::Shown reads what the callback was told. Comparing both
// with one expected value shows that flag and label agree.
Offer OfferOf(const ConnectionState& state) { return state.Connected() ? Offer::kDisconnect : Offer::kConnect; }

TEST(ConnectionState, StatusEventsSetTheOfferAndTheNotifications) {
  const Error lost = Error::New("the connection was closed");
  // Carries a status that would switch the offer to Disconnect and give a text, so its case shows
  // that the type is checked before the status.
  event::VPNStatusEvent other_type = Status(VPNStatus::Connected);
  other_type.Type = "log";
  struct Case {
    const char* name;
    std::vector<event::VPNStatusEvent> events;
    Offer offer;
    // Not simply the opposite of the offer: after Connecting, Connected and Disconnected the offer
    // is Connect, yet this stays false until Shutdown.
    bool nothing_runs;
    std::vector<std::string> notifications;
  };
  // The offer and the tunnel flag follow different events. In "lost connection", Connecting sets
  // both, Disconnected turns the offer back to Connect, Error finds it already there, and only
  // Shutdown clears the tunnel, so that nothing runs.
  const Case cases[] = {
      {"tunnel up",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Connected)},
       Offer::kDisconnect, false,
       {"Establishing VPN connection...", "VPN is now connected"}},
      {"server closed before its open result: waiting to retry",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Shutdown), Status(VPNStatus::Reasserting)},
       Offer::kDisconnect, false,
       {"Establishing VPN connection...", "VPN connection lost, reconnecting..."}},
      {"dial failed: waiting to retry", {Status(VPNStatus::Reasserting)}, Offer::kDisconnect, false,
       {"VPN connection lost, reconnecting..."}},
      {"retries given up",
       {Status(VPNStatus::Reasserting), Status(VPNStatus::Disconnected)},
       Offer::kConnect, true,
       {"VPN connection lost, reconnecting...", "VPN is now disconnected"}},
      {"lost connection",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Connected), Status(VPNStatus::Disconnected),
        Status(VPNStatus::Error, lost), Status(VPNStatus::Shutdown)},
       Offer::kConnect, true,
       {"Establishing VPN connection...", "VPN is now connected", "VPN is now disconnected",
        "Fatal error: the connection was closed"}},
      {"authentication failed",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Error, core::ErrAuthFail), Status(VPNStatus::Shutdown)},
       Offer::kConnect, true,
       {"Establishing VPN connection...", "VPN authentication failed"}},
      // Only the predefined error itself is the refusal, not an error with its text.
      {"error that reads like the refusal",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Error, Error::New("authentication failed")),
        Status(VPNStatus::Shutdown)},
       Offer::kConnect, true,
       {"Establishing VPN connection...", "Fatal error: authentication failed"}},
      {"closed in order by the server and reopened",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Connected), Status(VPNStatus::Reasserting),
        Status(VPNStatus::Shutdown), Status(VPNStatus::Connecting), Status(VPNStatus::Connected)},
       Offer::kDisconnect, false,
       {"Establishing VPN connection...", "VPN is now connected", "VPN connection lost, reconnecting...",
        "Establishing VPN connection...", "VPN is now connected"}},
      {"disconnected by the user",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Connected), Status(VPNStatus::Disconnecting),
        Status(VPNStatus::Disconnected), Status(VPNStatus::Shutdown)},
       Offer::kConnect, true,
       {"Establishing VPN connection...", "VPN is now connected", "VPN is now disconnected"}},
      // Connect is offered again at once, but the tunnel runs until its Shutdown.
      {"closing tunnel before its Shutdown",
       {Status(VPNStatus::Connecting), Status(VPNStatus::Connected), Status(VPNStatus::Disconnected)},
       Offer::kConnect, false,
       {"Establishing VPN connection...", "VPN is now connected", "VPN is now disconnected"}},
      {"other types and statuses change nothing",
       {other_type, Status(VPNStatus::Initializing), Status(VPNStatus::Disconnecting), Status(VPNStatus::Shutdown)},
       Offer::kConnect, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Menu menu;
    // The callback keeps a reference to menu, so menu is declared first and outlives the state.
    ConnectionState state([&menu](bool connected) { menu.changes.push_back(connected); });
    std::vector<std::string> notifications;
    for (const auto& e : c.events) {
      // Statuses without a text add nothing: "lost connection" takes five events but expects four
      // texts, since Shutdown is silent.
      if (auto text = state.OnStatusEvent(e)) notifications.push_back(*text);
    }
    EXPECT_EQ(OfferOf(state), c.offer);
    EXPECT_EQ(menu.Shown(), c.offer);
    EXPECT_EQ(state.NothingRuns(), c.nothing_runs);
    EXPECT_EQ(notifications, c.notifications);
    // Starts at 1, so a list with no or one change passes. Two equal neighbours would mean a call
    // without a change, as when Connecting and Connected, which both offer Disconnect, each set
    // the label.
    for (std::size_t i = 1; i < menu.changes.size(); ++i) {
      EXPECT_NE(menu.changes[i], menu.changes[i - 1]) << "the label is set only when the offer changes";
    }
  }
}

TEST(ConnectionState, ConnectEntry) {
  // An empty profile is enough: the fake ignores its content, and OnConnectCommand itself tests
  // only whether the pointer is null.
  const profile::VPNProfile profile;
  struct Case {
    const char* name;
    bool has_profile;
    std::vector<event::VPNStatusEvent> before;  // taken before the entry is chosen
    Error answer;                               // of ConnectProfile
    std::vector<event::VPNStatusEvent> during;  // taken while ConnectProfile runs
    int connects;
    std::vector<bool> disconnects;
    std::optional<std::string> notification;
    std::vector<bool> changes;  // of the label, from the choice on
    Offer offer;
  };
  // The two refusals differ in the event count. In "refused" nothing arrives during the call, the
  // count still equals the one noted before it, and the label goes true, then false. In the next
  // one Reasserting raises the count from 0 to 1, so the refusal leaves the offer alone and only
  // true is recorded.
  const Case cases[] = {
      {"no profile", false, {}, {}, {}, 0, {}, "A configuration profile must first be imported", {}, Offer::kConnect},
      // The dial may take a while before Connecting arrives.
      {"accepted: Disconnect offered at once", true, {}, {}, {}, 1, {}, std::nullopt, {true}, Offer::kDisconnect},
      {"refused", true, {}, core::ErrInvalidStatus, {}, 1, {}, "VPN start error: invalid status for connecting",
       {true, false}, Offer::kConnect},
      // Events that came meanwhile belong to a request that still runs: they decide.
      {"refused while a request still reports", true, {}, core::ErrInvalidStatus, {Status(VPNStatus::Reasserting)},
       1, {}, "VPN start error: invalid status for connecting", {true}, Offer::kDisconnect},
      // The request's final event, taken before ConnectProfile returned, is not overwritten.
      {"given up before ConnectProfile returned", true, {}, {}, {Status(VPNStatus::Disconnected)}, 1, {},
       std::nullopt, {true, false}, Offer::kConnect},
      {"tunnel up: Disconnect", true, {Status(VPNStatus::Connecting), Status(VPNStatus::Connected)}, {}, {}, 0,
       {false}, std::nullopt, {}, Offer::kDisconnect},
      // The offer stays until the service's final Disconnected arrives.
      {"waiting to retry: Disconnect", true,
       {Status(VPNStatus::Connecting), Status(VPNStatus::Shutdown), Status(VPNStatus::Reasserting)}, {}, {}, 0,
       {false}, std::nullopt, {}, Offer::kDisconnect},
      {"after the service gave up: Connect again", true,
       {Status(VPNStatus::Reasserting), Status(VPNStatus::Disconnected)}, {}, {}, 1, {}, std::nullopt, {true},
       Offer::kDisconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Menu menu;
    ConnectionState state([&menu](bool connected) { menu.changes.push_back(connected); });
    for (const auto& e : c.before) state.OnStatusEvent(e);
    // Forgets the changes made by the preparing events, so that the list covers only the choice.
    // From here Menu::Shown may differ from the real label, since an empty list reads as Connect;
    // the final offer is therefore read from the state.
    menu.changes.clear();
    FakeAgent agent;
    agent.answer = c.answer;
    agent.during = [&] {
      for (const auto& e : c.during) state.OnStatusEvent(e);
    };
    auto notification = state.OnConnectCommand(agent, c.has_profile ? &profile : nullptr);
    EXPECT_EQ(agent.connects, c.connects);
    // The list holds the force argument of each call: {false} demands exactly one unforced
    // Disconnect, and an empty list demands none.
    EXPECT_EQ(agent.disconnects, c.disconnects);
    EXPECT_EQ(notification, c.notification);
    EXPECT_EQ(menu.changes, c.changes);
    EXPECT_EQ(OfferOf(state), c.offer);
  }
}

// Connect, then Disconnect while the dial runs: the agent ends the dial, and the entry turns
// back to Connect only with the service's final event; then a new request can be made.
TEST(ConnectionState, DisconnectDuringTheDialWaitsForTheFinalEvent) {
  const profile::VPNProfile profile;
  Menu menu;
  ConnectionState state([&menu](bool connected) { menu.changes.push_back(connected); });
  FakeAgent agent;

  EXPECT_EQ(state.OnConnectCommand(agent, &profile), std::nullopt);
  EXPECT_EQ(menu.Shown(), Offer::kDisconnect);
  // The offer alone keeps this false: no Connecting has arrived, so the tunnel flag is still
  // unset.
  EXPECT_FALSE(state.NothingRuns());

  EXPECT_EQ(state.OnConnectCommand(agent, &profile), std::nullopt);
  EXPECT_EQ(agent.connects, 1);
  EXPECT_EQ(agent.disconnects, std::vector<bool>{false});
  EXPECT_EQ(menu.Shown(), Offer::kDisconnect);

  EXPECT_EQ(state.OnStatusEvent(Status(VPNStatus::Disconnected)), "VPN is now disconnected");
  EXPECT_EQ(menu.Shown(), Offer::kConnect);
  // True without a Shutdown, because no tunnel began: Disconnected cleared the only flag that was
  // set.
  EXPECT_TRUE(state.NothingRuns());

  EXPECT_EQ(state.OnConnectCommand(agent, &profile), std::nullopt);
  EXPECT_EQ(agent.connects, 2);
  // The first and last entries come from the two connects and the middle one from the Disconnected
  // event; the choice of Disconnect added none. The extra parentheses keep the commas in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(menu.changes, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace vexlo::tray
