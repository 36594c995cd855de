// JSON helpers on nlohmann::ordered_json: a strict reader, the two writers
// the program uses, and typed readers for record fields.
//
//   auto doc = json::parse_strict(text);          // duplicate key, BOM, trailing text: error
//   if (!doc) return doc.error();
//   json::Fields f(*doc, "AppPreferences", {"theme", "custom_dns"});
//   std::string theme = "system";
//   if (auto s = f.optional("theme", theme); !s) return s.error();
//   std::string file = *json::write_pretty(*doc);  // two-space indent, no final newline
//
// The reader accepts exactly one JSON document with optional JSON white
// space (space, tab, CR, LF) around it and rejects a key given twice in any
// object, a leading UTF-8 byte-order mark, invalid UTF-8 and anything after
// the document. Typed readers are strict: a boolean is only true or false,
// a text only a string, an integer only an integral number in range.
// Errors are AppError::Other with the reason as text. This header pulls in
// only <nlohmann/json_fwd.hpp>; include <nlohmann/json.hpp> where values are
// built or inspected.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::json {

using Json = nlohmann::ordered_json;

Result<Json> parse_strict(std::string_view text);

// The reader under parse_strict, for texts from elsewhere: a leading
// byte-order mark is skipped, and a key given twice is refused ("duplicate
// key `k`") or keeps its first place with its last value. Linear in the
// text's size, however many keys an object has.
enum class DuplicateKeys { Refuse, KeepLast };
Result<Json> parse_document(std::string_view text, DuplicateKeys duplicates);

// Pretty form: two-space indent, ": " after keys, "[]"/"{}" for empty
// containers, no final line break. Fails (writer's reason) on a text that is
// not valid UTF-8.
Result<std::string> write_pretty(const Json& value);
// Compact form: no white space between tokens.
Result<std::string> write_compact(const Json& value);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view type_name(const Json& value);

// Strict conversions of one value; `what` names it in the error text.
Result<bool> read_bool(const Json& value, std::string_view what);
Result<std::string> read_string(const Json& value, std::string_view what);
// A string, or null for none.
Result<std::optional<std::string>> read_optional_string(const Json& value, std::string_view what);
Result<std::int64_t> read_i64(const Json& value, std::string_view what);
Result<std::uint64_t> read_u64(const Json& value, std::string_view what);
// Any number.
Result<double> read_f64(const Json& value, std::string_view what);
// A UUID text in any spelling Uuid::parse accepts.
Result<Uuid> read_uuid(const Json& value, std::string_view what);

// The fields of one record, given either as an object (by key, compared
// exactly; other keys are ignored) or as an array of field values in
// declaration order (at most one per field; missing trailing values count
// as absent).
class Fields {
 public:
  Fields(const Json& value, std::string_view record, std::initializer_list<std::string_view> names);

  // Whether the value had one of the two forms.
  const Status& status() const { return status_; }
  // The field's value, or nullptr when absent.
  const Json* get(std::string_view name) const;

  // Absent: "missing field `name`".
  Status required(std::string_view name, bool& out) const;
  Status required(std::string_view name, std::string& out) const;
  Status required(std::string_view name, std::optional<std::string>& out) const;
  Status required(std::string_view name, std::int64_t& out) const;
  Status required(std::string_view name, std::uint64_t& out) const;
  Status required(std::string_view name, std::uint32_t& out) const;
  Status required(std::string_view name, std::uint16_t& out) const;
  Status required(std::string_view name, double& out) const;
  Status required(std::string_view name, Uuid& out) const;
  // Absent: `out` keeps its value.
  template <typename T>
  Status optional(std::string_view name, T& out) const {
    if (!status_) return status_;
    if (get(name) == nullptr) return ok();
    return required(name, out);
  }

 private:
  Status status_;
  std::string record_;
  std::vector<std::pair<std::string_view, const Json*>> fields_;
};

}  // namespace quorvel::json
