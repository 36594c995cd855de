/*
 * Reads typed values out of a command's JSON argument object and turns each mismatch into an
 * AppError whose text names the key and the command. Each required reader first looks the key up
 * through required(), then checks the JSON type. invalid() builds the shared message. wrong_type()
 * describes a bad value by nlohmann's type name rather than by its content. optional_uuid() does
 * its own lookup, because absence is not an error there.
 */
#include "commands/arguments.h"

namespace quorvel::commands {

// For example, key "channelId", command "toggle_channel_enabled" and a cause give "invalid args
// `channelId` for command `toggle_channel_enabled`: " followed by the cause.
AppError Arguments::invalid(std::string_view key, std::string_view cause) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command_).append("`: ").append(cause);
  return AppError::other(std::move(text));
}

// Only the JSON type name (null, number, array, boolean, object, string) goes into the cause, so
// the offending value itself is not repeated.
AppError Arguments::wrong_type(std::string_view key, const nlohmann::ordered_json& value,
                               std::string_view expected) const {
  std::string cause = "invalid type: ";
  cause.append(value.type_name()).append(", expected ").append(expected);
  return invalid(key, cause);
}

Result<const nlohmann::ordered_json*> Arguments::required(std::string_view key) const {
  // A top-level value that is not an object is treated like a missing key, so every required
  // reader then fails with the missing-key cause.
  if (object_.is_object()) {
    auto found = object_.find(key);
    // The pointer points into object_ and stays valid only as long as this Arguments lives.
    if (found != object_.end()) return &*found;
  }
  std::string cause = "command ";
  cause.append(command_).append(" missing required key ").append(key);
  return invalid(key, cause);
}

Result<std::string> Arguments::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return value.error();
  if (!(*value)->is_string()) return wrong_type(key, **value, "a string");
  return (*value)->get<std::string>();
}

Result<bool> Arguments::boolean(std::string_view key) const {
  auto value = required(key);
  if (!value) return value.error();
  if (!(*value)->is_boolean()) return wrong_type(key, **value, "a boolean");
  return (*value)->get<bool>();
}

Result<std::uint16_t> Arguments::u16(std::string_view key) const {
  auto value = required(key);
  if (!value) return value.error();
  const auto& v = **value;
  // The JSON parser stores non-negative integers as unsigned, so this branch sees 0..65535 and
  // also larger values such as 70000, which are refused with the number in the cause.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
    return invalid(key, "invalid value: integer `" + std::to_string(n) + "`, expected u16");
  }
  // Only negative integers reach this branch, because non-negative ones took the unsigned branch
  // above; -1 is refused here.
  if (v.is_number_integer()) {
    return invalid(key, "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u16");
  }
  // Any number parsed as floating point is refused here, for example 1.5.
  if (v.is_number_float()) return invalid(key, "invalid type: floating point number, expected u16");
  return wrong_type(key, v, "u16");
}

Result<std::vector<std::string>> Arguments::text_list(std::string_view key) const {
  auto value = required(key);
  if (!value) return value.error();
  const auto& v = **value;
  if (!v.is_array()) return wrong_type(key, v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Stops at the first element that is not a string and names its index, so ["a",1] fails with
    // "number at index 1".
    if (!v[i].is_string()) {
      return invalid(key, std::string("invalid type: ") + v[i].type_name() + " at index " + std::to_string(i) +
                              ", expected a string");
    }
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

Result<std::optional<Uuid>> Arguments::optional_uuid(std::string_view key) const {
  // Unlike required(), a non-object argument, a missing key and an explicit null all mean absent
  // rather than an error.
  if (!object_.is_object()) return std::optional<Uuid>();
  auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return std::optional<Uuid>();
  if (!found->is_string()) return wrong_type(key, *found, "a UUID string");
  auto id = Uuid::parse(found->get_ref<const std::string&>());
  // The cause is fixed text, so the rejected string never appears in the message.
  if (!id) return invalid(key, "invalid value: not a UUID text, expected a UUID string");
  return std::optional<Uuid>(*id);
}

}  // namespace quorvel::commands
