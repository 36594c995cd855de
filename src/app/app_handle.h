// AppHandle: what the tray menu, the deep-link handler and the set-up step
// may do with the running window shell: find, show and focus a window, push
// events to the page, add a tray icon, receive opened deep links and end the
// event loop. The window shell implements it; tests use a recording fake.
//
//   Status setup(AppHandle& app) {
//     if (auto built = build_tray(app); !built) return built;
//     app.on_open_urls([&app](const std::vector<std::string>& urls) { on_deep_link_urls(app, urls); });
//     return ok();
//   }
//
// Every call is made on the shell's main thread, except `emit` and
// `post_to_main`, which may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_emitter.h"
#include "util/result.h"

namespace quorvel::app {

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool operator==(const TrayMenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };

// A mouse event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::optional<MouseButton> button;  // for clicks
};

struct TrayIconSpec {
  std::string tooltip;
  std::vector<TrayMenuItem> items;  // in menu order
};

using TrayMenuHandler = std::function<void(std::string_view item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;
using OpenUrlsHandler = std::function<void(const std::vector<std::string>& urls)>;

class AppHandle : public EventEmitter {
 public:
  // False when there is no window with `label`.
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  // Ends the event loop; the process then exits with `status`.
  virtual void request_exit(int status) = 0;
  virtual Status add_tray_icon(const TrayIconSpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) = 0;
  // Replaces the tooltip of the icon `add_tray_icon` made (the one it is
  // made with when it comes later).
  virtual void set_tray_tooltip(std::string_view text) = 0;
  // The deep-link facility's listener for opened URLs; URLs that arrived
  // before it was set are handed to it at once.
  virtual void on_open_urls(OpenUrlsHandler handler) = 0;
  // Runs `fn` on the shell's main thread, soon; any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
};

}  // namespace quorvel::app
