// Arguments: a command's argument object, read key by key with the type
// rules every command shares. Keys are the lowerCamelCase forms of the
// parameter names; keys a command does not read are ignored.
//
//   Arguments args("toggle_channel_enabled", object);
//   auto channel = args.u16("channelId");     // a number 0..65535
//   if (!channel) co_return channel.error();  // "invalid args `channelId` for command `toggle_channel_enabled`: ..."
//
// Rules: a text is a JSON string; a boolean is true or false; a u16 is an
// integral number from 0 to 65535; a list of texts is an array of strings;
// an optional UUID is absent when the key is missing or null, else a string
// in one of the UUID spellings (util/uuid.h). Everywhere else null is a
// value of the wrong type, not a missing key. Every failure is
// AppError::Other "invalid args `{key}` for command `{command}`: {cause}",
// the cause "command {command} missing required key {key}" for a missing key.
// Argument values are never echoed into a cause, since they may be secrets.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::commands {

class Arguments {
 public:
  Arguments(std::string command, nlohmann::ordered_json object)
      : command_(std::move(command)), object_(std::move(object)) {}

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint16_t> u16(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::optional<Uuid>> optional_uuid(std::string_view key) const;

  // A record argument (a list of recent connections, the preferences): the
  // required value at `key` is handed to `read`, whose error text becomes
  // the cause.
  template <typename T>
  Result<T> record(std::string_view key, const std::function<Result<T>(const nlohmann::ordered_json&)>& read) const {
    auto value = required(key);
    if (!value) return value.error();
    auto parsed = read(**value);
    if (!parsed) return invalid(key, parsed.error().text());
    return parsed;
  }

  const std::string& command() const { return command_; }

 private:
  Result<const nlohmann::ordered_json*> required(std::string_view key) const;
  AppError invalid(std::string_view key, std::string_view cause) const;
  AppError wrong_type(std::string_view key, const nlohmann::ordered_json& value, std::string_view expected) const;

  std::string command_;
  nlohmann::ordered_json object_;
};

}  // namespace quorvel::commands
