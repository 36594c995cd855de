// FakeAppHandle: a recording AppHandle for tests of the tray, the deep links
// and the set-up step. Windows are only labels; calls are recorded in order.
//
//   FakeAppHandle app;
//   app.windows = {"main"};
//   on_tray_menu_event(app, "show");
//   EXPECT_EQ(app.calls, (std::vector<std::string>{"show main", "focus main"}));
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace quorvel::app {

class FakeAppHandle : public AppHandle {
 public:
  std::set<std::string, std::less<>> windows;
  std::vector<std::string> calls;
  std::vector<RecordingEventEmitter::Event> events;
  std::optional<int> exit_status;
  std::optional<AppError> tray_failure;
  std::optional<AppError> show_failure;
  std::vector<TrayIconSpec> tray_icons;
  std::vector<std::string> tooltips;  // set_tray_tooltip, in order
  TrayMenuHandler menu_handler;
  TrayIconHandler icon_handler;
  OpenUrlsHandler urls_handler;

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(posted_mutex);
    events.push_back({std::string(event), std::string(payload)});
  }
  bool has_window(std::string_view label) const override { return windows.find(label) != windows.end(); }
  Status show_window(std::string_view label) override {
    calls.push_back("show " + std::string(label));
    if (show_failure) return *show_failure;
    return ok();
  }
  Status focus_window(std::string_view label) override {
    calls.push_back("focus " + std::string(label));
    return ok();
  }
  void request_exit(int status) override {
    calls.push_back("exit " + std::to_string(status));
    exit_status = status;
  }
  Status add_tray_icon(const TrayIconSpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override {
    calls.push_back("tray");
    if (tray_failure) return *tray_failure;
    tray_icons.push_back(spec);
    menu_handler = std::move(on_menu);
    icon_handler = std::move(on_icon);
    return ok();
  }
  void set_tray_tooltip(std::string_view text) override { tooltips.emplace_back(text); }
  void on_open_urls(OpenUrlsHandler handler) override {
    calls.push_back("deep-link handler");
    urls_handler = std::move(handler);
  }
  // Queued until `run_posted`, the fake's main loop turn.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(posted_mutex);
    posted.push_back(std::move(fn));
  }
  // Runs what was posted so far; the number run.
  std::size_t run_posted() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(posted_mutex);
      now.swap(posted);
    }
    for (auto& fn : now) fn();
    return now.size();
  }

  std::mutex posted_mutex;
  std::vector<std::function<void()>> posted;
};

}  // namespace quorvel::app
