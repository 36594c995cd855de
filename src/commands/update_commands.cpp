/*
 * The update commands: "check_for_updates", "download_update" and "install_update" each go through
 * the Updater in the command dependencies, and platform_updater builds that Updater for this
 * machine. Each command answers with the updater's result turned into JSON, or with its error.
 */
#include "commands/update_commands.h"

#include "platform/installer.h"
#include "platform/known_folders.h"
#include "util/blocking.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// The error every update command answers when the dependencies carry no updater, as in a harness
// built without one.
AppError no_updater() { return AppError::other("Updates are not available"); }

asio::awaitable<app::CommandResult> check_for_updates(CommandCall& call) {
  auto updater = call.deps.updater;
  if (!updater) co_return no_updater();
  auto info = co_await updater->fetch_update_info();
  if (!info) co_return std::move(info).error();
  co_return app::to_json(*info);
}

// The arguments are checked before the updater, so a call missing "fileName" fails on that even
// when no updater is set.
asio::awaitable<app::CommandResult> download_update(CommandCall& call) {
  auto url = call.args.text("downloadUrl");
  if (!url) co_return std::move(url).error();
  auto file_name = call.args.text("fileName");
  if (!file_name) co_return std::move(file_name).error();
  auto updater = call.deps.updater;
  if (!updater) co_return no_updater();
  // The page's event emitter goes along; the answer is the downloaded installer's path as a JSON
  // string.
  auto path = co_await updater->download_installer(call.events, std::move(*url), std::move(*file_name));
  if (!path) co_return std::move(path).error();
  co_return ordered_json(std::move(*path));
}

asio::awaitable<app::CommandResult> install_update(CommandCall& call) {
  auto path = call.args.text("filePath");
  if (!path) co_return std::move(path).error();
  auto updater = call.deps.updater;
  if (!updater) co_return no_updater();
  // The signature check reads the whole package and may start a tool: off
  // the runtime's threads.
  auto launch = [updater, file = std::move(*path)] { return updater->launch_installer(file); };
  Status launched = co_await run_blocking(BlockingKind::System, launch);
  if (!launched) co_return std::move(launched).error();
  co_return ordered_json(nullptr);
}

}  // namespace

void register_update_commands(CommandTable& table) {
  table.add("check_for_updates", &check_for_updates);
  table.add("download_update", &download_update);
  table.add("install_update", &install_update);
}

// The updater settings also give the installer launcher its CA file.
std::shared_ptr<const app::Updater> platform_updater() {
  auto settings = app::default_updater_settings();
  platform::InstallerLauncherSettings launcher;
  launcher.ca_file = settings.installer_ca_file;
  return std::make_shared<const app::Updater>(settings, platform::make_known_folders(),
                                              platform::make_installer_launcher(launcher));
}

}  // namespace quorvel::commands
