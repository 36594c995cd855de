// The Windows root store factory.
#include "platform/windows/root_store_windows.h"

namespace quorvel::platform {

std::shared_ptr<RootStore> make_root_store(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<windows::CertutilRootStore>(std::move(runner));
}

}  // namespace quorvel::platform
