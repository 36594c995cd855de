// No guardian process on Windows: the crash hooks and the clean-up at the
// next start undo what a dead run left behind.
#include "platform/guardian_process.h"

namespace quorvel::platform {

Result<std::unique_ptr<GuardianProcess>> start_guardian_process(std::vector<std::vector<std::string>>) {
  return AppError::other("No crash guardian process on Windows");
}

}  // namespace quorvel::platform
