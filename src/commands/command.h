// What every command of the front end is: a coroutine over one call, which
// holds the command's name, its argument object (read through Arguments, by
// the command's lowerCamelCase keys), the core with its shared services, the
// emitter towards the page and what the command layer itself is built on.
//
//   asio::awaitable<app::CommandResult> get_auth_state(CommandCall& call) {
//     auto state = co_await call.core.app_state()->read();
//     ...
//     co_return nlohmann::ordered_json(nullptr);
//   }
//
// A command answers with a JSON value (null for nothing) or an AppError,
// whose display text the page receives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core.h"
#include "app/event_emitter.h"
#include "app/updater.h"
#include "commands/arguments.h"
#include "platform/credential_store.h"
#include "util/result.h"

namespace quorvel::commands {

// What the command layer is built on besides the core's services; fixed at
// start-up, replaced by fakes in tests.
struct CommandDeps {
  // The OS credential store holding the token pair.
  std::shared_ptr<platform::CredentialStore> credentials;
  // Opens a web address in the user's default browser; blocking, returns
  // once the OS accepted or refused.
  std::function<Status(const std::string& url)> open_browser;
  // Pause between two session heartbeats.
  std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(60);
  // The update check, download and installer hand-off (null: the update
  // commands fail with "Updates are not available").
  std::shared_ptr<const app::Updater> updater;
};

struct CommandCall {
  const std::string& name;
  Arguments args;
  app::Core& core;
  app::EventEmitter& events;
  const CommandDeps& deps;
  std::uint64_t arrival = 0;  // app::CommandContext::arrival

  // The turn of a stored value this command sets (app/arrival_order.h):
  // the value sent last wins, whichever command runs first.
  boost::asio::awaitable<app::ArrivalOrder::Turn> turn_of(std::string_view value) const {
    return core.arrival_order()->turn(value, arrival);
  }
};

using Command = std::function<boost::asio::awaitable<app::CommandResult>(CommandCall& call)>;

}  // namespace quorvel::commands
