// The Windows back end of InstallerLauncher, its decisions kept portable
// (what is started, in which order) so they are tested on every platform;
// the Win32 calls sit behind InstallerBackend (installer_win32.cpp).
//
//   WindowsInstallerLauncher launcher({.open_verified = ..., .start = ...});
//   auto failure = launcher.verify_and_start(path, InstallerKind::Msi, "Quorvel");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/installer.h"
#include "util/result.h"

namespace quorvel::platform::windows {

// What is started for a verified package: {"msiexec", "/i", path} for an
// MSI package (the starter runs the system folder's msiexec.exe, never one
// found on a search path), {path} for an executable.
std::vector<std::string> installer_argv(const std::filesystem::path& package, InstallerKind kind);

// A package opened so that nobody can write, rename or delete it until this
// object is gone.
class HeldPackage {
 public:
  virtual ~HeldPackage() = default;
};

struct InstallerBackend {
  // Opens and holds the file, then checks its signature and that its signer
  // is `publisher`; the error text is the reason.
  std::function<Result<std::unique_ptr<HeldPackage>>(const std::filesystem::path&, const std::string& publisher)>
      open_verified;
  // Starts the command without waiting for it; the error text is the OS's.
  // `held` is kept until the started process ends: msiexec opens the
  // package only after it has been started, so a hold that ended with the
  // start would leave the verified file open to a swap.
  std::function<Status(const std::vector<std::string>& argv, std::unique_ptr<HeldPackage> held)> start;
};

class WindowsInstallerLauncher : public InstallerLauncher {
 public:
  explicit WindowsInstallerLauncher(InstallerBackend backend) : backend_(std::move(backend)) {}
  std::optional<InstallerFailure> verify_and_start(const std::filesystem::path& package, InstallerKind kind,
                                                   const std::string& publisher) override;

 private:
  InstallerBackend backend_;
};

}  // namespace quorvel::platform::windows
