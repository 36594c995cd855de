#include "platform/linux/installer_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/linux/known_folders_linux.h"

namespace quorvel::platform {
namespace {

std::string os_text(int error) { return std::system_category().message(error); }

// A folder only this user can enter, removed with its content on scope exit.
class PrivateFolder {
 public:
  PrivateFolder() {
    // $TMPDIR only when it is the user's own (or a shared, sticky one).
    auto tmp = LinuxKnownFolders(linux_system_deps()).temp_dir();
    std::string pattern = (tmp ? tmp->string() : std::string("/tmp")) + "/quorvel-install-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // mkdtemp makes it 0700
    else error_ = errno;
  }
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::filesystem::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

}  // namespace

std::optional<std::string> signer_common_name(const std::string& output) {
  auto section = output.find("Signer's certificate:");
  if (section == std::string::npos) return std::nullopt;
  auto subject = output.find("Subject:", section);
  if (subject == std::string::npos) return std::nullopt;
  auto line_end = output.find('\n', subject);
  std::string line = output.substr(subject + 8, line_end == std::string::npos ? std::string::npos : line_end - subject - 8);
  // "/C=US/O=Example/CN=Name". A "/" inside a value is written as a
  // backslash and "/", but a backslash of the value itself is not escaped,
  // so a line holding any backslash cannot be split reliably (an O value
  // of "x", a backslash and "/CN=Publisher" prints like a second part
  // "CN=Publisher"). Such a subject, like one with no or several common
  // names, gives no signer name we could trust.
  if (line.find('\\') != std::string::npos) return std::nullopt;
  std::vector<std::string> names;
  std::string component;
  auto finish_component = [&] {
    if (component.starts_with("CN=")) names.push_back(component.substr(3));
    component.clear();
  };
  for (char c : line) {
    if (c == '/') {
      finish_component();
    } else if (c != '\r') {
      component.push_back(c);
    }
  }
  finish_component();
  if (names.size() != 1) return std::nullopt;
  std::string name = names.front();
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name;
}

std::optional<std::string> verify_authenticode(CommandRunner& runner, const std::filesystem::path& file,
                                               const std::filesystem::path& ca_file, const std::string& publisher) {
  auto out = runner.run({"osslsigncode", "verify", "-in", file.string(), "-CAfile", ca_file.string()});
  if (!out) return "cannot run osslsigncode: " + out.error().text();
  if (out->exit_code != 0) return std::string("the package's signature does not verify");
  auto signer = signer_common_name(out->stdout_text);
  if (!signer) return std::string("the package's signer cannot be read");
  if (*signer != publisher) return "the package is signed by \"" + *signer + "\", not by \"" + publisher + "\"";
  return std::nullopt;
}

LinuxInstallerLauncher::LinuxInstallerLauncher(InstallerLauncherSettings settings) : settings_(std::move(settings)) {
  if (!settings_.runner) settings_.runner = make_command_runner();
}

std::optional<InstallerFailure> LinuxInstallerLauncher::verify_and_start(const std::filesystem::path& package,
                                                                         InstallerKind kind,
                                                                         const std::string& publisher) {
  using Stage = InstallerFailure::Stage;
  // Verify a copy nobody else can write, so what was checked is what would run.
  PrivateFolder folder;
  if (folder.path().empty()) return InstallerFailure{Stage::Verification, os_text(folder.error())};
  const auto copy = folder.path() / package.filename();
  std::error_code ec;
  std::filesystem::copy_file(package, copy, ec);
  if (ec) return InstallerFailure{Stage::Verification, ec.message()};
  if (auto reason = verify_authenticode(*settings_.runner, copy, settings_.ca_file, publisher)) {
    return InstallerFailure{Stage::Verification, *reason};
  }
  (void)kind;
  return InstallerFailure{Stage::Start, "Windows installer packages cannot be started on Linux"};
}

std::shared_ptr<InstallerLauncher> make_installer_launcher(InstallerLauncherSettings settings) {
  return std::make_shared<LinuxInstallerLauncher>(std::move(settings));
}

}  // namespace quorvel::platform
