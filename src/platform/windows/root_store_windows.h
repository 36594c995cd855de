// The Windows root store: the current user's "Root" store through
// `certutil -addstore -user Root <path>` (Windows asks the user to confirm;
// a refusal ends certutil with an error), run by the command runner. Kept
// apart from the Win32 build so it is tested with a recording runner here.
//
//   CertutilRootStore store(runner);
//   Status s = store.install_user_root("C:\\...\\rootCA.pem");   // "certutil failed: <stderr>"
#pragma once

#include <memory>

#include "platform/root_store.h"

namespace quorvel::platform::windows {

class CertutilRootStore : public RootStore {
 public:
  explicit CertutilRootStore(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  Status install_user_root(const std::filesystem::path& certificate) override;
  // `certutil -user -verifystore Root <SHA-1 thumbprint>` succeeds.
  Result<bool> contains(const RootCertificate& root) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace quorvel::platform::windows
