// The page-to-core bridge: the page posts one message per command call,
// {"cmd": name, "args": {...}}, and gets back the command's JSON value or an
// error text; the core pushes events to the page as a DOM event
// "quorvel:event" with detail {event, payload}. Only the program's own page,
// served from its own scheme, may call.
//
//   PageBridge bridge(dispatcher);
//   bridge.handle(view_uri, message_json, reply);   // reply(Result<json text>)
//   auto script = event_script("tray-connect", "null");
#pragma once

#include <string>
#include <string_view>

#include "app/window_shell.h"
#include "util/result.h"

namespace quorvel::shell {

inline constexpr std::string_view kPageScheme = "quorvel-app";
inline constexpr std::string_view kPageOrigin = "quorvel-app://localhost";

// The URL of the page `path` ("index.html") of the own scheme.
std::string page_url(std::string_view path);

// True for URLs of the own page origin ("quorvel-app://localhost/...").
bool is_own_page(std::string_view uri);

class PageBridge {
 public:
  explicit PageBridge(app::InvokeHandler handler) : handler_(std::move(handler)) {}

  // Checks where the message comes from and its form, then hands the call to
  // the dispatcher. Every message gets exactly one reply.
  void handle(std::string_view page_uri, std::string_view message_json, app::InvokeReply reply) const;

 private:
  app::InvokeHandler handler_;
};

// The script that delivers an event to the page. The payload must be JSON;
// it is parsed and written again, so no text from outside can run as script.
Result<std::string> event_script(std::string_view event, std::string_view payload_json);

}  // namespace quorvel::shell
