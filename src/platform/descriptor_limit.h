// The process's limit on open descriptors. Sockets of the local proxy, the
// tunnel, the backend client and the keyring all come out of one table;
// the usual soft limit of 1,024 is far below what the system allows a
// process (the hard limit), so start-up raises it once.
//
//   platform::raise_descriptor_limit();                // at start, before serving
//   const auto limit = platform::descriptor_limit();   // e.g. to size a connection cap
//
// Linux: RLIMIT_NOFILE, soft raised to hard. Windows: sockets are handles
// with no such per-process table; both calls report no limit and change
// nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "util/result.h"

namespace quorvel::platform {

// The soft limit in effect; absent when the system has none.
std::optional<std::uint64_t> descriptor_limit();

// Raises the soft limit to the hard limit; the limit in effect afterwards.
Result<std::optional<std::uint64_t>> raise_descriptor_limit();

}  // namespace quorvel::platform
