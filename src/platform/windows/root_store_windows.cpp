#include "platform/windows/root_store_windows.h"

namespace quorvel::platform::windows {

Status CertutilRootStore::install_user_root(const std::filesystem::path& certificate) {
  auto out = runner_->run({"certutil", "-addstore", "-user", "Root", certificate.string()});
  if (!out) return AppError::other("Failed to run certutil: " + out.error().text());
  if (out->exit_code != 0) return AppError::other("certutil failed: " + out->stderr_text);
  return ok();
}

Result<bool> CertutilRootStore::contains(const std::string& common_name) {
  auto out = runner_->run({"certutil", "-user", "-verifystore", "Root", common_name});
  if (!out) return AppError::other("Failed to run certutil: " + out.error().text());
  return out->exit_code == 0;
}

}  // namespace quorvel::platform::windows
