#include "commands/adblock_commands.h"

#include <optional>

#include "adblock/adblock_service.h"
#include "adblock/whitelist.h"
#include "util/async_rw_lock.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// The start-up sequence always builds a service (a fallback one at worst);
// only a core built without one gets here.
AppError no_service() { return AppError::other("Ad blocking is not available"); }

AppError failed(std::string_view what, const AppError& error) {
  return AppError::other(std::string(what) + ": " + error.display());
}

// --- the switch and the statistics ------------------------------------------

asio::awaitable<app::CommandResult> enable_adblock(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  // Numbered as the command arrived: a disable sent after it calls this
  // start off, whether it runs while this one waits for the lock (a status
  // read may hold it) or even before this coroutine began.
  const auto* unlocked = call.core.adblock_unlocked();
  const auto asked = unlocked ? std::optional(unlocked->ask_start(call.arrival)) : std::nullopt;
  auto service = co_await lock->write();
  Status started = co_await service->start(asked ? *asked : service->ask_start(call.arrival));
  if (!started) co_return failed("Failed to start adblock", started.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<app::CommandResult> disable_adblock(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  // A start holds the write side through its first download: called off
  // first, it lets go within about a second instead of at its list hosts'
  // pace. Only starts sent before this disable are called off.
  if (const auto* unlocked = call.core.adblock_unlocked()) unlocked->call_off_start(call.arrival);
  auto service = co_await lock->write();
  // An enable sent after this disable has the last word, also when its
  // coroutine got the lock first and has already switched blocking on.
  if (service->start_asked_after(call.arrival)) co_return ordered_json(nullptr);
  // The user's proxy settings did not go back: blocking stays on, and the
  // answer says why.
  if (Status stopped = co_await service->stop(call.arrival); !stopped) co_return std::move(stopped).error();
  co_return ordered_json(nullptr);
}

asio::awaitable<app::CommandResult> get_adblock_stats(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  ordered_json snapshot;
  {
    auto service = co_await lock->read();
    snapshot = co_await service->stats_snapshot();
  }
  co_return snapshot;
}

asio::awaitable<app::CommandResult> get_adblock_debug_logging(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto service = co_await lock->read();
  bool enabled = co_await service->debug_logging_enabled();
  co_return ordered_json(enabled);
}

asio::awaitable<app::CommandResult> set_adblock_debug_logging(CommandCall& call) {
  auto enabled = call.args.boolean("enabled");
  if (!enabled) co_return std::move(enabled).error();
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto turn = co_await call.turn_of("debug logging");
  if (!turn.latest()) co_return ordered_json(nullptr);
  auto service = co_await lock->read();
  co_await service->set_debug_logging(*enabled);
  turn.took_effect();
  co_return ordered_json(nullptr);
}

asio::awaitable<app::CommandResult> reset_adblock_stats(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto service = co_await lock->read();
  co_await service->reset_stats();
  co_return ordered_json(nullptr);
}

// --- status and certificate ------------------------------------------------

asio::awaitable<app::CommandResult> get_adblock_status(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  ordered_json status;
  {
    auto service = co_await lock->read();
    status = co_await service->status();
  }
  co_return status;
}

asio::awaitable<app::CommandResult> get_adblock_ca_path(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto service = co_await lock->read();
  co_return ordered_json(service->ca_cert_path());
}

asio::awaitable<app::CommandResult> install_adblock_ca(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto service = co_await lock->read();
  auto installed = co_await service->install_root_ca();
  if (!installed) co_return failed("Failed to install Root CA", installed.error());
  co_return ordered_json(std::move(*installed));
}

// --- lists and level -------------------------------------------------------

asio::awaitable<app::CommandResult> get_adblock_filter_level(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto service = co_await lock->read();
  co_return ordered_json(adblock::filter_level_name(service->filter_level()));
}

asio::awaitable<app::CommandResult> set_adblock_filter_level(CommandCall& call) {
  auto level = call.args.text("level");
  if (!level) co_return std::move(level).error();
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  const auto parsed = adblock::parse_filter_level(*level);
  auto turn = co_await call.turn_of("filter level");
  // Another level ends the downloads under way first (a start's first
  // one, which holds the write side, included: that start goes on with
  // what is on disk); a level overtaken by one sent after it leaves that
  // one's updates alone. The write side then: a level that names nothing
  // still waits for a running start.
  const auto* unlocked = call.core.adblock_unlocked();
  if (parsed && turn.latest() && unlocked && *parsed != unlocked->filter_level()) unlocked->call_off_downloads();
  auto service = co_await lock->write();
  if (!parsed) co_return failed("Failed to set filter level", parsed.error());
  if (!turn.latest()) co_return ordered_json(nullptr);
  service->set_filter_level(*parsed);
  turn.took_effect();
  co_return ordered_json(nullptr);
}

asio::awaitable<app::CommandResult> update_adblock_filters(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  // The update runs on a handle of its own, without the lock: it goes at
  // its list hosts' pace, and the switch and the level (the write side)
  // must not wait for it. They cancel it instead.
  const adblock::AdblockService service = *co_await lock->read();
  auto update = co_await service.update_filters();
  if (!update) co_return failed("Failed to update filters", update.error());
  // The rule count; with the lists that were not refreshed beside it when
  // some were not (their stored copies stay in use), so the tab names them.
  if (update->download.failed.empty()) co_return ordered_json(update->rules);
  ordered_json failures = ordered_json::array();
  for (const auto& f : update->download.failed) failures.push_back({{"name", f.name}, {"reason", f.reason}});
  co_return ordered_json{{"rules", update->rules}, {"failed", std::move(failures)}};
}

// --- whitelist -------------------------------------------------------------

asio::awaitable<app::CommandResult> get_adblock_whitelist(CommandCall& call) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto service = co_await lock->read();
  auto entries = co_await service->load_whitelist();
  co_return ordered_json(std::move(entries));
}

// Adds and removes of one entry sent in a row end on the last of them; each
// entry is a part of its own (other entries are not overtaken by them).
template <typename Change>
asio::awaitable<app::CommandResult> change_whitelist(CommandCall& call, const std::string& entry,
                                                     std::string_view failure, Change change) {
  auto lock = call.core.adblock();
  if (!lock) co_return no_service();
  auto turn = co_await call.turn_of("whitelist");
  if (!turn.latest(entry)) co_return ordered_json(nullptr);
  auto service = co_await lock->read();
  if (Status changed = co_await change(*service); !changed) co_return failed(failure, changed.error());
  turn.took_effect(entry);
  co_return ordered_json(nullptr);
}

asio::awaitable<app::CommandResult> add_adblock_whitelist(CommandCall& call) {
  auto domain = call.args.text("domain");
  if (!domain) co_return std::move(domain).error();
  // The entry it adds.
  auto entry = adblock::normalize_whitelist_domain(*domain);
  if (!entry) co_return failed("Failed to add to whitelist", entry.error());
  co_return co_await change_whitelist(call, *entry, "Failed to add to whitelist",
                                      [&](const adblock::AdblockService& service) {
                                        return service.add_to_whitelist(std::move(*domain));
                                      });
}

asio::awaitable<app::CommandResult> remove_adblock_whitelist(CommandCall& call) {
  auto domain = call.args.text("domain");
  if (!domain) co_return std::move(domain).error();
  // The entry it drops: the text in lower case, as the service compares it.
  std::string entry = *domain;
  for (auto& c : entry) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  co_return co_await change_whitelist(call, entry, "Failed to remove from whitelist",
                                      [&](const adblock::AdblockService& service) {
                                        return service.remove_from_whitelist(std::move(*domain));
                                      });
}

}  // namespace

void register_adblock_commands(CommandTable& table) {
  table.add("enable_adblock", &enable_adblock);
  table.add("disable_adblock", &disable_adblock);
  table.add("get_adblock_status", &get_adblock_status);
  table.add("get_adblock_stats", &get_adblock_stats);
  table.add("install_adblock_ca", &install_adblock_ca);
  table.add("get_adblock_ca_path", &get_adblock_ca_path);
  table.add("update_adblock_filters", &update_adblock_filters);
  table.add("get_adblock_whitelist", &get_adblock_whitelist);
  table.add("add_adblock_whitelist", &add_adblock_whitelist);
  table.add("remove_adblock_whitelist", &remove_adblock_whitelist);
  table.add("get_adblock_filter_level", &get_adblock_filter_level);
  table.add("set_adblock_filter_level", &set_adblock_filter_level);
  table.add("set_adblock_debug_logging", &set_adblock_debug_logging);
  table.add("get_adblock_debug_logging", &get_adblock_debug_logging);
  table.add("reset_adblock_stats", &reset_adblock_stats);
}

}  // namespace quorvel::commands
