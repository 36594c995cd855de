/*
 * Tests the tray through a FakeAppHandle that records the icons it was asked to add, the window
 * calls, the emitted events and the menu and icon handlers `build_tray` gave it. Building is
 * checked for one icon with the start-up tooltip and the four items in order, and a shell failure
 * is checked to come back unchanged. `announced_state` and `tray_tooltip` are checked together,
 * row by row. The remaining tests drive the stored handlers, or `on_tray_menu_event` directly, and
 * compare the recorded calls and events.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include "app/fake_app_handle.h"

namespace quorvel::app {
namespace {

using Event = RecordingEventEmitter::Event;

TEST(TrayMenuTest, BuildsOneIconWithTheFourItemsInOrder) {
  FakeAppHandle app;
  ASSERT_TRUE(build_tray(app));
  ASSERT_EQ(app.tray_icons.size(), 1u);
  const auto& spec = app.tray_icons[0];
  EXPECT_EQ(spec.tooltip, "Quorvel - Disconnected");
  EXPECT_EQ(spec.items, (std::vector<TrayMenuItem>{
                            {"show", "Show Window", true, std::nullopt},
                            {"connect", "Connect", true, std::nullopt},
                            {"disconnect", "Disconnect", true, std::nullopt},
                            {"quit", "Quit", true, std::nullopt}}));
}

TEST(TrayMenuTest, TheTooltipNamesEveryStateThePageCanBeTold) {
  using Kind = tunnel::ConnectionState::Kind;
  // Each row pairs a payload with the state it should parse to and, where it parses, the tooltip
  // for that state and city; rows with a null tooltip only check that the payload is refused.
  const struct {
    const char* payload;
    std::optional<Kind> state;
    const char* city;
    const char* tooltip;
  } rows[] = {
      {R"("connected")", Kind::Connected, "New York", "Quorvel - Connected to New York"},
      {R"("connected")", Kind::Connected, "", "Quorvel - Connected"},
      {R"("connected")", Kind::Connected, "unknown", "Quorvel - Connected"},  // the directory named none
      {R"("connecting")", Kind::Connecting, "Oslo", "Quorvel - Connecting\u2026"},
      {R"("reconnecting")", Kind::Reconnecting, "Oslo", "Quorvel - Reconnecting\u2026"},
      {R"("disconnecting")", Kind::Disconnecting, "", "Quorvel - Disconnecting\u2026"},
      {R"("disconnected")", Kind::Disconnected, "Oslo", "Quorvel - Disconnected"},
      {R"({"error":{"message":"The server did not answer."}})", Kind::Error, "", "Quorvel - Error"},
      {R"("Connected")", std::nullopt, "", nullptr},
      {R"({"error":{},"x":1})", std::nullopt, "", nullptr},
      {"null", std::nullopt, "", nullptr},
      {"connected", std::nullopt, "", nullptr},  // not JSON
  };
  for (const auto& row : rows) {
    const auto state = announced_state(row.payload);
    EXPECT_EQ(state, row.state) << row.payload;
    // A refused payload has no state, so no tooltip is asked for it.
    if (state && row.tooltip) {
      EXPECT_EQ(tray_tooltip(*state, row.city), row.tooltip) << row.payload;
    }
  }
}

TEST(TrayMenuTest, ShellFailureIsReturned) {
  FakeAppHandle app;
  app.tray_failure = AppError::other("no tray host");
  auto built = build_tray(app);
  ASSERT_FALSE(built);
  // The error is compared whole, so a wrapped or rewritten message would fail here.
  EXPECT_EQ(built.error(), AppError::other("no tray host"));
}

TEST(TrayMenuTest, MenuItemsDoWhatTheirIdSays) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"show", {"show main", "focus main"}, {}},
      {"connect", {}, {{"tray-connect", "null"}}},
      {"disconnect", {}, {{"tray-disconnect", "null"}}},
      {"quit", {"exit 0"}, {}},
      {"Quit", {}, {}},   // ids match exactly
      {"", {}, {}},
      {"hide", {}, {}},
  };
  for (const auto& c : cases) {
    FakeAppHandle app;
    // Without a window named "main", "show" records nothing, so each case needs one.
    app.windows = {"main"};
    ASSERT_TRUE(build_tray(app));
    // Building may record calls of its own; clearing them leaves only what the item's handler did.
    app.calls.clear();
    app.menu_handler(c.id);  // through the handler the tray was given
    EXPECT_EQ(app.calls, c.calls) << "item " << c.id;
    EXPECT_EQ(app.events, c.events) << "item " << c.id;
  }
}

TEST(TrayMenuTest, RepeatedConnectEmitsEachTime) {
  FakeAppHandle app;
  on_tray_menu_event(app, "connect");
  // No deduplication: two presses give two identical "tray-connect" events.
  on_tray_menu_event(app, "connect");
  EXPECT_EQ(app.events, (std::vector<Event>{{"tray-connect", "null"}, {"tray-connect", "null"}}));
}

TEST(TrayMenuTest, ShowWithoutMainWindowDoesNothingAndShowFailureStillFocuses) {
  FakeAppHandle none;
  on_tray_menu_event(none, "show");
  EXPECT_TRUE(none.calls.empty());

  FakeAppHandle failing;
  failing.windows = {"main"};
  // The failing show is still recorded, and the focus call after it shows that a show failure does
  // not stop the focus.
  failing.show_failure = AppError::other("gone");
  on_tray_menu_event(failing, "show");
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"show main", "focus main"}));
}

TEST(TrayMenuTest, OnlyDoubleClicksOnTheIconShowTheWindow) {
  using K = TrayIconEvent::Kind;
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{K::DoubleClick, MouseButton::Left}, true},
      {{K::DoubleClick, MouseButton::Right}, true},
      {{K::DoubleClick, MouseButton::Middle}, true},
      {{K::Click, MouseButton::Left}, false},
      {{K::Enter, std::nullopt}, false},
      {{K::Move, std::nullopt}, false},
      {{K::Leave, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    FakeAppHandle app;
    app.windows = {"main"};
    ASSERT_TRUE(build_tray(app));
    app.calls.clear();
    app.icon_handler(c.event);
    // Any recorded call counts as showing; on failure the event kind is printed as its number.
    EXPECT_EQ(!app.calls.empty(), c.shows) << static_cast<int>(c.event.kind);
  }
}

}  // namespace
}  // namespace quorvel::app
