// The events the command layer sends to the page, by name, and the one way
// to send them: through the call's emitter (the core), from any thread.
//
//   emit_force_logout(call.events);
//   emit_event(call.events, kConnectionStateChanged, to_json(state));
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "app/event_emitter.h"

namespace quorvel::commands {

inline constexpr std::string_view kConnectionStateChanged = "connection-state-changed";
inline constexpr std::string_view kForceLogout = "force-logout";
inline constexpr std::string_view kUpdateDownloadProgress = "update-download-progress";
// Sent by the core itself, for deep links and the tray menu.
inline constexpr std::string_view kOAuthCallback = "oauth-callback";
inline constexpr std::string_view kTrayConnect = "tray-connect";
inline constexpr std::string_view kTrayDisconnect = "tray-disconnect";

inline void emit_event(app::EventEmitter& events, std::string_view name, const nlohmann::ordered_json& payload) {
  events.emit(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// "force-logout" has no payload.
inline void emit_force_logout(app::EventEmitter& events) { events.emit(kForceLogout, "null"); }

}  // namespace quorvel::commands
