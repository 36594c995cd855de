/*
 * Turns a package into its command line and starts it through the injected backend. The package is
 * opened and verified first, and the held file is then moved into the start call. A failure is
 * reported with the stage that failed, and nullopt means the installer was started.
 */
#include "platform/windows/installer_windows.h"

namespace quorvel::platform::windows {

std::vector<std::string> installer_argv(const std::filesystem::path& package, InstallerKind kind) {
  if (kind == InstallerKind::Msi) return {"msiexec", "/i", package.string()};
  return {package.string()};
}

std::optional<InstallerFailure> WindowsInstallerLauncher::verify_and_start(const std::filesystem::path& package,
                                                                           InstallerKind kind,
                                                                           const std::string& publisher) {
  using Stage = InstallerFailure::Stage;
  auto held = backend_.open_verified(package, publisher);
  // A refused package returns here, before any command is built or started.
  if (!held) return InstallerFailure{Stage::Verification, held.error().text()};
  // The file stays held while the installer that reads it runs.
  auto started = backend_.start(installer_argv(package, kind), std::move(*held));
  if (!started) return InstallerFailure{Stage::Start, started.error().text()};
  return std::nullopt;
}

}  // namespace quorvel::platform::windows
