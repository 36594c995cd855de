// Windows sockets are kernel handles without a per-process table limit like
// RLIMIT_NOFILE: nothing to raise.
#include "platform/descriptor_limit.h"

namespace quorvel::platform {

std::optional<std::uint64_t> descriptor_limit() { return std::nullopt; }

Result<std::optional<std::uint64_t>> raise_descriptor_limit() { return std::optional<std::uint64_t>{}; }

}  // namespace quorvel::platform
