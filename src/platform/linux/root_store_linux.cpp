/*
 * Keeps a root certificate in an NSS database under a home folder by running certutil through a
 * CommandRunner. Every command goes through run. When an invoking user was given, run wraps the
 * command in setpriv and env so that it runs with that user's ids, groups and HOME.
 * install_user_root makes the folder and the database when needed, then adds the certificate.
 * contains lists the certificates under a common name as PEM and compares their DER bytes.
 * make_root_store picks the home folder.
 */
#include "platform/linux/root_store_linux.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "util/base64.h"

#include "platform/linux/users_own_folder_linux.h"

namespace quorvel::platform {

NssRootStore::NssRootStore(std::shared_ptr<CommandRunner> runner, std::filesystem::path home,
                           std::optional<LinuxKnownFolders::InvokingUser> as_user)
    : runner_(std::move(runner)), home_(std::move(home)), as_user_(std::move(as_user)) {}

std::vector<std::string> NssRootStore::as_user(std::vector<std::string> argv) const {
  if (!as_user_) return argv;
  // For uid 1000, gid 1000 and home /home/ann, the argv mkdir -p … becomes setpriv --reuid=1000
  // --regid=1000 --init-groups -- env HOME=/home/ann mkdir -p …. Without a user the argv is
  // returned unchanged.
  std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(as_user_->uid),
                               "--regid=" + std::to_string(as_user_->gid), "--init-groups", "--", "env",
                               "HOME=" + as_user_->home};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<CommandOutput> NssRootStore::run(std::vector<std::string> argv, bool must_succeed) {
  // The tool name is copied before argv is moved, for use in the error texts; argv must not be
  // empty.
  const std::string tool = argv.front();
  auto out = runner_->run(as_user(std::move(argv)));
  if (!out) return AppError::other("Failed to run " + tool + ": " + out.error().text());
  // With must_succeed, a nonzero exit is an error carrying stderr, or stdout when stderr is empty.
  // Otherwise the caller reads exit_code itself.
  if (must_succeed && out->exit_code != 0)
    return AppError::other(tool + " failed: " + (out->stderr_text.empty() ? out->stdout_text : out->stderr_text));
  return out;
}

Status NssRootStore::install_user_root(const std::filesystem::path& certificate) {
  const std::string db = "sql:" + database().string();
  // mkdir -p creates missing parents and succeeds when the folder already exists; -m 0700 applies
  // only to the last folder it creates.
  if (auto made = run({"mkdir", "-p", "-m", "0700", database().string()}, true); !made) return made.error();
  std::error_code ec;
  // The database is created only when cert9.db is missing, so an existing one keeps its contents.
  // An error from exists counts as missing.
  if (!std::filesystem::exists(database() / "cert9.db", ec)) {
    if (auto created = run({"certutil", "-N", "-d", db, "--empty-password"}, true); !created) return created.error();
  }
  // The trust flags C,, make the certificate a trusted issuer of server certificates only. Adding
  // it again is accepted, as the test shows.
  if (auto added = run({"certutil", "-A", "-d", db, "-t", "C,,", "-n", kNickname, "-i", certificate.string()}, true);
      !added)
    return added.error();
  return ok();
}

namespace {

// The DER bytes of every PEM certificate in `text` (certutil -a prints one
// block per certificate of the nickname).
std::vector<std::string> pem_certificates(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  // Each pass looks for the next BEGIN marker after the previous END; a BEGIN with no END stops
  // the scan.
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) break;
    std::string base64;
    for (char c : text.substr(body, end - body)) {
      // Line breaks and blanks are removed before decoding; a block that fails to decode is
      // skipped.
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
    }
    if (auto bytes = base64_decode(base64)) out.emplace_back(bytes->begin(), bytes->end());
    at = end + kEnd.size();
  }
  return out;
}

}  // namespace

Result<bool> NssRootStore::contains(const RootCertificate& root) {
  std::error_code ec;
  // No database means nothing is installed, so the answer is false, not an error.
  if (!std::filesystem::exists(database() / "cert9.db", ec)) return false;
  // Every certificate of the nickname, as PEM: an older root of the same
  // name (the pair made anew since) is there too, and is not this one.
  auto listed = run({"certutil", "-L", "-d", "sql:" + database().string(), "-n", root.common_name, "-a"}, false);
  if (!listed) return listed.error();
  // A nonzero exit, such as for a nickname that is not in the database, is read as not contained.
  if (listed->exit_code != 0) return false;
  for (const auto& der : pem_certificates(listed->stdout_text)) {
    // The match is by DER bytes, so another certificate under the same name does not count.
    if (der == root.der) return true;
  }
  return false;
}

std::shared_ptr<RootStore> make_root_store(std::shared_ptr<CommandRunner> runner) {
  LinuxKnownFolders folders(linux_system_deps());
  auto user = folders.invoking_user();
  std::filesystem::path home;
  // An invoking user's home comes first. Next comes HOME, but only when it is absolute and its
  // .pki/nssdb passes the users-own rule for the effective uid. Last is the system's home for the
  // effective uid; failing all three, the path stays empty.
  if (user) {
    home = user->home;
  } else if (const char* env = std::getenv("HOME");
             env && *env == '/' &&
             !folder_refusal(std::filesystem::path(env) / ".pki" / "nssdb", ::geteuid(), FolderRule::users_own)) {
    // The browsers' database below $HOME only when that is the user's own.
    home = env;
  } else if (auto own = linux_system_deps().home_of(geteuid())) {
    home = own->first;
  }
  return std::make_shared<NssRootStore>(std::move(runner), std::move(home), std::move(user));
}

}  // namespace quorvel::platform
