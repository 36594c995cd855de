#include "backend/json_text.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace quorvel::backend {
namespace {

struct DuplicateKey {
  std::string key;
};

std::string without_prefix(std::string text) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the reason is enough.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

Result<nlohmann::ordered_json> parse_json_text(std::string_view text, bool reject_duplicates) {
  using nlohmann::ordered_json;
  // nlohmann stops reading at a NUL byte and would accept a valid prefix
  // with anything after it; JSON holds no raw NUL anywhere.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return AppError::other("unexpected NUL byte at offset " + std::to_string(nul));
  try {
    if (!reject_duplicates) return ordered_json::parse(text);
    std::vector<std::set<std::string>> open_objects;
    ordered_json::parser_callback_t check = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
      switch (event) {
        case ordered_json::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case ordered_json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case ordered_json::parse_event_t::key:
          if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
            throw DuplicateKey{parsed.get<std::string>()};
          break;
        default:
          break;
      }
      return true;
    };
    return ordered_json::parse(text, check);
  } catch (const DuplicateKey& dup) {
    return AppError::other("duplicate field `" + dup.key + "`");
  } catch (const nlohmann::json::exception& e) {
    return AppError::other(without_prefix(e.what()));
  }
}

}  // namespace quorvel::backend
