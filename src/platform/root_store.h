// RootStore: the current user's store of trusted root certificates, where
// the ad-block service installs its own root ("Quorvel Adblock Root CA") so
// that browsers accept the certificates its proxy issues.
//
//   auto store = platform::make_root_store(runner);
//   if (!store->contains(root).value_or(false)) Status installed = store->install_user_root(root.file);
//
// Windows: `certutil -addstore -user Root <path>` (Windows asks the user to
// confirm a new root; a refusal is a non-zero exit); a tool that cannot be
// started and a non-zero exit are errors, the latter carrying the tool's
// error output. Linux: the user's NSS database, which Chromium reads
// (`certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n <name> -i <path>`,
// libnss3-tools).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/command_runner.h"
#include "util/result.h"

namespace quorvel::platform {

// One root certificate, as the stores look for it: a store holds it only
// when it holds this very certificate (a root of the same name made
// earlier, before the pair was made anew, does not count).
struct RootCertificate {
  std::filesystem::path file;  // PEM
  std::string common_name;     // also the nickname in an NSS database
  std::string der;             // the certificate's DER bytes
  std::string sha1_hex;        // its SHA-1 thumbprint, 40 lower-case hex digits
};

class RootStore {
 public:
  virtual ~RootStore() = default;

  // Adds the PEM certificate at `certificate` as a trusted root of the
  // current user.
  virtual Status install_user_root(const std::filesystem::path& certificate) = 0;
  // Whether this certificate is among the user's trusted roots.
  virtual Result<bool> contains(const RootCertificate& root) = 0;
};

std::shared_ptr<RootStore> make_root_store(std::shared_ptr<CommandRunner> runner);

}  // namespace quorvel::platform
