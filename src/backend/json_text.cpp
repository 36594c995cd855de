/*
 * Parses backend JSON through util/json, keeping the last of repeated keys unless refusal is asked
 * for, and renames duplicate-key errors.
 */
#include "backend/json_text.h"

#include <nlohmann/json.hpp>

#include <string>

#include "util/json.h"

namespace quorvel::backend {

Result<nlohmann::ordered_json> parse_json_text(std::string_view text, bool reject_duplicates) {
  auto parsed = json::parse_document(text, reject_duplicates ? json::DuplicateKeys::Refuse : json::DuplicateKeys::KeepLast);
  if (parsed) return parsed;
  // The backend's replies name a repeated key a field.
  const std::string& reason = parsed.error().text();
  constexpr std::string_view kDuplicate = "duplicate key `";
  // Only the prefix changes: "duplicate key `id` ..." becomes "duplicate field `id` ...". Every
  // other error passes through untouched.
  if (reason.starts_with(kDuplicate)) return AppError::other("duplicate field `" + reason.substr(kDuplicate.size()));
  return parsed;
}

}  // namespace quorvel::backend
