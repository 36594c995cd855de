// The update commands: "check_for_updates" asks the update site for its
// UpdateInfo, "download_update" stores the named package in the updates
// folder with an "update-download-progress" event per chunk written, and
// "install_update" hands a downloaded package to the OS installer once its
// signature and publisher check out (only files the download put in the
// updates folder). All three go through the updater of CommandDeps and
// take no shared object.
#pragma once

#include <memory>

#include "app/updater.h"
#include "commands/command_table.h"

namespace quorvel::commands {

void register_update_commands(CommandTable& table);

// The build's update site and installer settings with the platform's folders
// and installer launcher.
std::shared_ptr<const app::Updater> platform_updater();

}  // namespace quorvel::commands
