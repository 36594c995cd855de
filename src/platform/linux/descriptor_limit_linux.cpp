/*
 * Reads the soft limit on open descriptors, and lifts it to the hard limit; an unlimited value is
 * answered as nullopt, as is a failed getrlimit when only reading.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::platform {

namespace {
std::optional<std::uint64_t> finite(rlim_t value) {
  if (value == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}
}  // namespace

std::optional<std::uint64_t> descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return finite(limit.rlim_cur);
}

Result<std::optional<std::uint64_t>> raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return AppError::other(fmt::format("Failed to read the descriptor limit: {}", std::strerror(errno)));
  // Already at the hard limit: the current value is answered without calling setrlimit.
  if (limit.rlim_cur == limit.rlim_max) return finite(limit.rlim_cur);
  // Soft and hard are both set to the old hard limit, so the hard limit itself is left where it
  // was.
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return AppError::other(fmt::format("Failed to raise the descriptor limit: {}", std::strerror(errno)));
  return finite(raised.rlim_cur);
}

}  // namespace quorvel::platform
