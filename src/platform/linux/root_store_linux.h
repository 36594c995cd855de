// The Linux root store: the user's NSS database (~/.pki/nssdb), which
// Chromium and other NSS programs read, changed with `certutil` from
// libnss3-tools. Running elevated for someone else, every command runs as
// that user (setpriv), so the database stays the user's own.
//
//   NssRootStore store(runner, "/home/ann", folders.invoking_user());
//   Status s = store.install_user_root(".../rootCA.pem");   // nickname "Quorvel Adblock Root CA"
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/known_folders_linux.h"
#include "platform/root_store.h"

namespace quorvel::platform {

class NssRootStore : public RootStore {
 public:
  static constexpr const char* kNickname = "Quorvel Adblock Root CA";

  NssRootStore(std::shared_ptr<CommandRunner> runner, std::filesystem::path home,
               std::optional<LinuxKnownFolders::InvokingUser> as_user);

  // Makes the database when there is none, then adds the certificate as a
  // trusted issuer of server certificates ("C,,").
  Status install_user_root(const std::filesystem::path& certificate) override;
  // This very certificate is in the database under its common name.
  Result<bool> contains(const RootCertificate& root) override;

  std::filesystem::path database() const { return home_ / ".pki" / "nssdb"; }

 private:
  std::vector<std::string> as_user(std::vector<std::string> argv) const;
  Result<CommandOutput> run(std::vector<std::string> argv, bool must_succeed);

  std::shared_ptr<CommandRunner> runner_;
  std::filesystem::path home_;
  std::optional<LinuxKnownFolders::InvokingUser> as_user_;
};

}  // namespace quorvel::platform
