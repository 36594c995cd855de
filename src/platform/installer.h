// InstallerLauncher: hands a downloaded installer package to the OS, after
// checking its Authenticode signature and that its signer is the expected
// publisher. The check and the start cover the same bytes: the verified
// file is held against writes until the installer started from it has
// ended (Windows), or a private copy is verified and started (Linux).
//
//   auto launcher = platform::make_installer_launcher(settings);
//   if (auto failure = launcher->verify_and_start(path, InstallerKind::Msi, "Quorvel")) {
//     // failure->stage: Verification (not signed, wrong signer, altered) or Start
//   }
//
// Windows: WinVerifyTrust on the open file and the signer's display name,
// then CreateProcessW of %SystemRoot%\System32\msiexec.exe /i "<path>" or of
// the package itself, without waiting. Linux: `osslsigncode verify` against
// a pinned CA file; a Windows package cannot be started here, so a verified
// one fails at the start stage with a clear reason.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/command_runner.h"

namespace quorvel::platform {

enum class InstallerKind { Msi, Exe };

struct InstallerFailure {
  enum class Stage { Verification, Start };
  Stage stage;
  std::string reason;
};

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Nothing on success (the installer was started and is not waited for).
  virtual std::optional<InstallerFailure> verify_and_start(const std::filesystem::path& package, InstallerKind kind,
                                                           const std::string& publisher) = 0;
};

struct InstallerLauncherSettings {
  // Linux: the CA certificates (PEM) a package's signature must chain to.
  std::filesystem::path ca_file;
  std::shared_ptr<CommandRunner> runner;  // null: the platform's runner
};

std::shared_ptr<InstallerLauncher> make_installer_launcher(InstallerLauncherSettings settings);

}  // namespace quorvel::platform
