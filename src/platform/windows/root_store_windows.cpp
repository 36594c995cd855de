#include "platform/windows/root_store_windows.h"

namespace quorvel::platform::windows {

Status CertutilRootStore::install_user_root(const std::filesystem::path& certificate) {
  auto out = runner_->run({"certutil", "-addstore", "-user", "Root", certificate.string()});
  if (!out) return AppError::other("Failed to run certutil: " + out.error().text());
  if (out->exit_code != 0) return AppError::other("certutil failed: " + out->stderr_text);
  return ok();
}

Result<bool> CertutilRootStore::contains(const RootCertificate& root) {
  // Asked by thumbprint: a root of the same name made before the pair was
  // made anew is not this one.
  auto out = runner_->run({"certutil", "-user", "-verifystore", "Root", root.sha1_hex});
  if (!out) return AppError::other("Failed to run certutil: " + out.error().text());
  return out->exit_code == 0;
}

}  // namespace quorvel::platform::windows
