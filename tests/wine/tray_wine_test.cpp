// The tray under Wine: menus read back from the window system, commands, the single-instance
// check and the password dialog driven by window messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tray/tray_app.h"

namespace vexlo::tray {
namespace {

// What a test compares of one menu entry, in the order the expected lists fill it in.
struct ShownItem {
  UINT id = 0;
  std::wstring label;
  bool separator = false;
  bool disabled = false;
  bool has_submenu = false;
};

// Reads by position, because separators have no id of their own to look them up by. A failed read
// is reported but not fatal, and yields the zeroed fields.
ShownItem ItemAt(HMENU menu, UINT position) {
  wchar_t label[128] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
  info.dwTypeData = label;
  // On input this is the buffer's size with its zero, so a label comes back with at most 127
  // characters.
  info.cch = 128;
  EXPECT_TRUE(GetMenuItemInfoW(menu, position, TRUE, &info)) << "position " << position;
  return ShownItem{info.wID, label, (info.fType & MFT_SEPARATOR) != 0, (info.fState & MFS_DISABLED) != 0,
                   info.hSubMenu != nullptr};
}

// GetMenuItemCount returns -1 for an invalid menu, which gives an empty list here.
std::vector<ShownItem> Items(MenuHandle menu) {
  std::vector<ShownItem> items;
  int count = GetMenuItemCount(static_cast<HMENU>(menu));
  for (int i = 0; i < count; ++i) items.push_back(ItemAt(static_cast<HMENU>(menu), static_cast<UINT>(i)));
  return items;
}

// The sizes are asserted first so that both lists can be indexed together. A mismatch leaves only
// this helper; the calling test goes on.
void ExpectItems(MenuHandle menu, const std::vector<ShownItem>& expected) {
  auto shown = Items(menu);
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].id, expected[i].id);
    EXPECT_EQ(shown[i].separator, expected[i].separator);
    if (!expected[i].separator) {
      EXPECT_EQ(shown[i].label, expected[i].label);
    }
    EXPECT_EQ(shown[i].disabled, expected[i].disabled);
    EXPECT_EQ(shown[i].has_submenu, expected[i].has_submenu);
  }
}

const ShownItem kSeparator{0, L"", true, false, false};

// One call of the command callback. Whether the window still existed is sampled during the call,
// since a check made afterwards could not show which came first.
struct Command {
  std::int64_t id;
  Params params;
  bool window_alive;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback reads tray_ when a command arrives, so it relies on none arriving before the
    // constructor has returned and tray_ is set.
    tray_ = std::make_unique<TrayApp>(std::vector<std::string>{"test"}, [this](std::int64_t id, Params params) {
      commands_.push_back(Command{id, std::move(params), IsWindow(static_cast<HWND>(tray_->hWndMessage)) != 0});
    });
    auto opened = tray_->OpenForTesting();
    ASSERT_TRUE(opened) << opened.error().Message();
  }
  std::unique_ptr<TrayApp> tray_;
  std::vector<Command> commands_;
};

TEST_F(TrayTest, BuildsBothMenusWithTheirIdsLabelsAndStates) {
  ExpectItems(tray_->hMenu, {
                                {100, L"Vexlo VPN Client " VEXLO_VERSION, false, true, false},
                                kSeparator,
                                {101, L"Connect", false, false, false},
                                {102, L"Connect To...", false, true, true},
                                kSeparator,
                                {103, L"Check for Update...", false, false, false},
                                {105, L"Advanced", false, false, true},
                                kSeparator,
                                {109, L"Exit", false, false, false},
                            });
  MENUITEMINFOW advanced{};
  advanced.cbSize = sizeof(advanced);
  advanced.fMask = MIIM_SUBMENU;
  // FALSE makes 105 a command id instead of a position; the submenu handle is then read from that
  // entry.
  ASSERT_TRUE(GetMenuItemInfoW(static_cast<HMENU>(tray_->hMenu.load()), 105, FALSE, &advanced));
  ExpectItems(advanced.hSubMenu, {
                                     {106, L"Measure Ping Latency", false, true, false},
                                     {107, L"Run on Startup", false, true, false},
                                     kSeparator,
                                     {110, L"Open Log File...", false, false, false},
                                     kSeparator,
                                     {108, L"Import Configuration Profile...", false, false, false},
                                 });
  ExpectItems(tray_->serverMenu, {{120, L"test", false, false, false}});
}

// The ids count up from 120 in list order, so a new list reuses the id of the single "test" entry.
// An empty list leaves a submenu without entries.
TEST_F(TrayTest, ServerListReplacesTheSubmenu) {
  tray_->SetServerList({"a.example", "b.example", "c.example"});
  ExpectItems(tray_->serverMenu, {{120, L"a.example", false, false, false},
                                  {121, L"b.example", false, false, false},
                                  {122, L"c.example", false, false, false}});
  tray_->SetServerList({});
  EXPECT_EQ(GetMenuItemCount(static_cast<HMENU>(tray_->serverMenu)), 0);
}

// Setting the text twice must change the one entry, not add another: the 9 entries become 10, with
// the update at position 6 and Advanced moved to 7. An empty text takes the entry out again.
TEST_F(TrayTest, UpdateEntrySitsBeforeAdvancedAndCanBeRemoved) {
  tray_->SetUpdateString("Update to 1.0.2");
  tray_->SetUpdateString("Update to 1.0.3");
  auto items = Items(tray_->hMenu);
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[6].id, 104u);
  EXPECT_EQ(items[6].label, L"Update to 1.0.3");
  EXPECT_EQ(items[7].id, 105u);
  tray_->SetUpdateString("");
  items = Items(tray_->hMenu);
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[6].id, 105u);
}

// Position 2 is the Connect entry, after the title and the first separator.
TEST_F(TrayTest, ConnectEntryFollowsTheConnectionState) {
  tray_->SetConnected(true);
  EXPECT_EQ(ItemAt(static_cast<HMENU>(tray_->hMenu.load()), 2).label, L"Disconnect");
  tray_->SetConnected(false);
  EXPECT_EQ(ItemAt(static_cast<HMENU>(tray_->hMenu.load()), 2).label, L"Connect");
}

// The ping entry is a toggle, so two clicks report checked and then unchecked. A server's command
// carries its offset from kCmdFirstServer as the index, here 2, while the plain Connect is marked
// as naming no server.
TEST_F(TrayTest, CommandsReachTheCallbackWithTheirParams) {
  tray_->onMenuClicked(tray_->hWndMessage, kCmdMeasurePing);
  tray_->onMenuClicked(tray_->hWndMessage, kCmdMeasurePing);
  tray_->onMenuClicked(tray_->hWndMessage, kCmdFirstServer + 2);
  tray_->onMenuClicked(tray_->hWndMessage, kCmdConnect);
  ASSERT_EQ(commands_.size(), 4u);
  EXPECT_TRUE(commands_[0].params.IsChecked);
  EXPECT_FALSE(commands_[1].params.IsChecked);
  EXPECT_TRUE(commands_[2].params.IsServer);
  EXPECT_EQ(commands_[2].params.ServerIndex, 2);
  EXPECT_EQ(commands_[3].id, kCmdConnect);
  EXPECT_FALSE(commands_[3].params.IsServer);
}

TEST_F(TrayTest, ExitDestroysTheWindowBeforeTheCallbackRuns) {
  tray_->onMenuClicked(tray_->hWndMessage, kCmdExit);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0].id, kCmdExit);
  EXPECT_FALSE(commands_[0].window_alive);
  MSG message;
  // Removing the message also keeps it from ending a message loop that a later test runs on this
  // thread.
  EXPECT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));  // the loop would end
}

// The fixture's open tray is the first copy. The second gets no callback, as Run has to return its
// error before any command could arrive.
TEST_F(TrayTest, SecondCopyIsRefused) {
  TrayApp second({}, nullptr);
  auto result = second.Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "another instance is already running");
}

// Waits (bounded) for the password dialog of this process and hands it to act.
std::future<void> DriveDialog(std::function<void(HWND dialog)> act) {
  // Needs a thread of its own, because the prompt blocks the test's thread while the dialog is
  // open; a deferred task would not run before get(). The caller must keep the future, whose
  // destructor waits for the task.
  return std::async(std::launch::async, [act] {
    // One deadline for both waits, the one for the dialog to exist and the one for it to be
    // visible.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HWND dialog = nullptr;
    while (!dialog && std::chrono::steady_clock::now() < deadline) {
      dialog = FindWindowW(L"#32770", L"Vexlo VPN");
      if (!dialog) std::this_thread::yield();
    }
    if (!dialog) return;
    // The edit field must exist and be visible before keys are sent to it.
    while (!IsWindowVisible(dialog) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    act(dialog);
  });
}

// Posted, not sent, so that the keys pass through the dialog's message loop, which turns Enter
// into OK and Escape into Cancel. The last value marks a release: repeat count 1, with the bits
// for "was down" and "going up" set.
void PostKey(HWND window, WPARAM key) {
  PostMessageW(window, WM_KEYDOWN, key, 1);
  PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

// One way to answer the dialog: the text put into the field, the action that closes it, and the
// outcome.
struct DialogCase {
  const char* name;
  std::wstring typed;
  enum { kOkButton, kEnter, kCancelButton, kEscape } how;
  std::optional<std::string> expected;  // nullopt: "user canceled"
};

TEST_F(TrayTest, PasswordDialogAnswersOkEnterCancelAndEscape) {
  const DialogCase cases[] = {
      {"ok button", L"s3cret", DialogCase::kOkButton, "s3cret"},
      {"enter key", L"p\u00e4ss", DialogCase::kEnter, "p\xC3\xA4ss"},
      {"empty with ok", L"", DialogCase::kOkButton, ""},
      {"cancel button", L"ignored", DialogCase::kCancelButton, std::nullopt},
      {"escape key", L"ignored", DialogCase::kEscape, std::nullopt},
      {"255 characters come back whole", std::wstring(255, L'x'), DialogCase::kOkButton, std::string(255, 'x')},
      {"longer text is cut to 255", std::wstring(300, L'y'), DialogCase::kOkButton, std::string(255, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the case by reference, which is valid because driver.get() ends the task within the
    // same iteration.
    auto driver = DriveDialog([&c](HWND dialog) {
      HWND edit = GetDlgItem(dialog, kPasswordEdit);
      // This call returns once the field has taken the text, so the text is in place before the
      // click or key posted below is handled. It also bypasses an edit control's typing limit, so
      // all 300 characters can reach the field.
      SetWindowTextW(edit, c.typed.c_str());
      switch (c.how) {
        // Posted so that the driver does not wait inside the click while the dialog closes.
        case DialogCase::kOkButton: PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0); break;
        case DialogCase::kEnter: PostKey(edit, VK_RETURN); break;
        case DialogCase::kCancelButton: PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0); break;
        case DialogCase::kEscape: PostKey(edit, VK_ESCAPE); break;
      }
    });
    // Blocks until the driver has answered the dialog, so the driver has to be started first.
    auto password = tray_->PromptForPassword();
    driver.get();
    // Tests whether a result is expected at all, not whether it is empty: OK on an empty field is
    // a valid answer "", distinct from a cancel.
    if (c.expected) {
      ASSERT_TRUE(password) << password.error().Message();
      EXPECT_EQ(*password, *c.expected);
    } else {
      ASSERT_FALSE(password);
      EXPECT_EQ(password.error().Message(), "user canceled");
    }
  }
}

}  // namespace
}  // namespace vexlo::tray
