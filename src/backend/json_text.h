// Reading JSON text from the backend: a syntax check that also refuses
// duplicate object keys at any depth, and short error texts for the callers'
// "Failed to parse ... response: {}" messages.
//
//   Result<nlohmann::ordered_json> v = parse_json_text(body, /*reject_duplicates=*/true);
//   if (!v) return AppError::auth("Failed to parse auth response: " + v.error().text());
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "util/result.h"

namespace quorvel::backend {

// AppError::Other with the reason on failure.
Result<nlohmann::ordered_json> parse_json_text(std::string_view text, bool reject_duplicates);

}  // namespace quorvel::backend
