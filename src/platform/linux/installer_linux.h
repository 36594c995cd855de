// The Linux back end of InstallerLauncher. Exposed for its tests.
//
//   auto failure = verify_authenticode(runner, copy, ca_file, "Quorvel");
#pragma once

#include <optional>
#include <string>

#include "platform/installer.h"

namespace quorvel::platform {

// Checks the file's Authenticode signature with `osslsigncode verify`
// against `ca_file` and that the signer's common name is `publisher`.
// Nothing on success, else the reason.
std::optional<std::string> verify_authenticode(CommandRunner& runner, const std::filesystem::path& file,
                                               const std::filesystem::path& ca_file, const std::string& publisher);

// The signer's common name from `osslsigncode verify` output.
std::optional<std::string> signer_common_name(const std::string& verify_output);

class LinuxInstallerLauncher : public InstallerLauncher {
 public:
  explicit LinuxInstallerLauncher(InstallerLauncherSettings settings);
  std::optional<InstallerFailure> verify_and_start(const std::filesystem::path& package, InstallerKind kind,
                                                   const std::string& publisher) override;

 private:
  InstallerLauncherSettings settings_;
};

}  // namespace quorvel::platform
