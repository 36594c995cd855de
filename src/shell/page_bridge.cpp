/*
 * Checks command messages from the page and forwards them to the invoke handler, and builds the
 * script that delivers an event to the page. `handle` rejects each bad call through `reply`
 * itself, so the handler only sees a non-empty command name and an object's JSON text.
 */
#include "shell/page_bridge.h"

#include <nlohmann/json.hpp>

namespace quorvel::shell {
namespace {

using nlohmann::ordered_json;

// Compact output; invalid UTF-8 is replaced rather than throwing.
std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string page_url(std::string_view path) {
  return std::string(kPageOrigin) + "/" + std::string(path);
}

bool is_own_page(std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  // The slash makes a URI that merely begins with the origin's text fail the check.
  return uri.substr(0, prefix.size()) == prefix;
}

void PageBridge::handle(std::string_view page_uri, std::string_view message_json, app::InvokeReply reply) const {
  if (!is_own_page(page_uri)) {
    reply(AppError::other("Calls are accepted only from the program's own page"));
    return;
  }
  // Without exceptions, bad JSON yields a discarded value.
  ordered_json message = ordered_json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    reply(AppError::other("Invalid command message"));
    return;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    reply(AppError::other("Invalid command message: no command name"));
    return;
  }
  // A missing or null "args" becomes {}, so the handler always receives an object.
  ordered_json args = ordered_json::object();
  if (auto found = message.find("args"); found != message.end() && !found->is_null()) {
    if (!found->is_object()) {
      reply(AppError::other("Invalid command message: the arguments must be an object"));
      return;
    }
    args = *found;
  }
  if (!handler_) {
    reply(AppError::other("No command dispatcher"));
    return;
  }
  handler_(cmd->get<std::string>(), dump(args), std::move(reply));
}

Result<std::string> event_script(std::string_view event, std::string_view payload_json) {
  // Any JSON value, scalars included, is accepted as payload.
  ordered_json payload = ordered_json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return AppError::other("Event payload is not JSON");
  ordered_json detail = ordered_json::object();
  detail["event"] = std::string(event);
  detail["payload"] = std::move(payload);
  // JSON text is a valid script expression; U+2028/U+2029 are legal in
  // script strings since ES2019.
  return "window.dispatchEvent(new CustomEvent(\"quorvel:event\", {detail: " + dump(detail) + "}));";
}

}  // namespace quorvel::shell
