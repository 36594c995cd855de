// RootStore: the current user's store of trusted root certificates, where
// the ad-block service installs its own root ("Quorvel Adblock Root CA") on
// request so that browsers accept the certificates its proxy issues.
//
//   auto store = platform::make_root_store(runner);
//   Status installed = store->install_user_root("/path/to/rootCA.pem");
//
// Windows: `certutil -addstore -user Root <path>`; a tool that cannot be
// started and a non-zero exit are errors, the latter carrying the tool's
// error output. Linux: the user's NSS database (`certutil -d
// sql:$HOME/.pki/nssdb -A -t C,, -n <name> -i <path>`, libnss3-tools).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

class RootStore {
 public:
  virtual ~RootStore() = default;

  // Adds the PEM certificate at `certificate` as a trusted root of the
  // current user.
  virtual Status install_user_root(const std::filesystem::path& certificate) = 0;
  // Whether a certificate with this subject common name is installed.
  virtual Result<bool> contains(const std::string& common_name) = 0;
};

std::shared_ptr<RootStore> make_root_store(std::shared_ptr<CommandRunner> runner);

}  // namespace quorvel::platform
