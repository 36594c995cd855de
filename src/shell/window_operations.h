// The window operations the page's own title bar calls: the page posts
// {"op": "window:minimize"} to the shell's message handler; the call is
// checked against the access list and then run on the calling window. The
// page's bridge also says which events it listens to, {"op":
// "event:listen", "event": "tray-connect"}, so that the tray's actions wait
// for a page that hears them (page_events.h).
//
//   WindowOperations ops(shell_access_list());
//   Result<std::string> answer = ops.run(window, "main", page_uri, message_json);  // JSON text
#pragma once

#include <string>
#include <string_view>

#include "shell/shell_access.h"
#include "util/result.h"

namespace quorvel::shell {

// What the shell does to one window. Runs on the main thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool is_maximized() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void close() = 0;
  // Starts moving the window with the pointer, whose primary button is down.
  virtual void start_dragging() = 0;
  // The page shown now listens to `event`.
  virtual void page_listens(std::string_view event) = 0;
};

class WindowOperations {
 public:
  explicit WindowOperations(ShellAccessList access) : access_(access) {}

  // The JSON answer ("true", "null") or the refusal or failure text. A
  // granted operation this shell does not carry out fails with "Not
  // supported: <op>".
  Result<std::string> run(WindowControl& window, std::string_view window_label, std::string_view page_uri,
                          std::string_view message_json) const;

 private:
  ShellAccessList access_;
};

}  // namespace quorvel::shell
