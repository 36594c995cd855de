/*
 * Runs one page message against one window. It parses the JSON, requires a string op and checks
 * that op against the access list for this window and page, and only then dispatches to
 * WindowControl. A refused or malformed message therefore never reaches the window. Answers are
 * JSON text, "null" for every action that has no value.
 */
#include "shell/window_operations.h"

#include <nlohmann/json.hpp>

namespace quorvel::shell {

Result<std::string> WindowOperations::run(WindowControl& window, std::string_view window_label,
                                          std::string_view page_uri, std::string_view message_json) const {
  // The non-throwing parse: invalid text gives a discarded value instead of an exception.
  auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    return AppError::other("Invalid shell operation message");
  }
  const std::string op = message["op"].get<std::string>();
  // Access is checked before support, so an op outside the list is refused even when it is unknown
  // here.
  if (auto allowed = check_shell_access(access_, op, window_label, page_uri); !allowed) return allowed.error();

  if (op == "window:is-maximized") return std::string(window.is_maximized() ? "true" : "false");
  if (op == "window:minimize") {
    window.minimize();
  } else if (op == "window:maximize") {
    window.maximize();
  } else if (op == "window:unmaximize") {
    window.unmaximize();
  } else if (op == "window:toggle-maximize") {
    if (window.is_maximized()) {
      window.unmaximize();
    } else {
      window.maximize();
    }
  } else if (op == "window:close") {
    window.close();
  } else if (op == "window:start-dragging") {
    window.start_dragging();
  } else if (op == "event:listen") {
    // event must be a non-empty string; a missing or empty one makes the message invalid instead
    // of being refused.
    if (!message.contains("event") || !message["event"].is_string() || message["event"].get_ref<const std::string&>().empty()) {
      return AppError::other("Invalid shell operation message");
    }
    window.page_listens(message["event"].get<std::string>());
  } else {
    return AppError::other("Not supported: " + op);
  }
  return std::string("null");
}

}  // namespace quorvel::shell
