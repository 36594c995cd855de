// Time stamps of the session rows: UTC in RFC 3339 with the offset written
// "+00:00", the fraction left out when zero and otherwise given with 3, 6 or
// 9 digits, the fewest that hold it exactly.
//
//   session_timestamp(tp);  // "2026-12-15T05:43:36.500+00:00"
#pragma once

#include <chrono>
#include <string>

namespace quorvel::backend {

std::string session_timestamp(std::chrono::system_clock::time_point when);

}  // namespace quorvel::backend
