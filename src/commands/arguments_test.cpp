/*
 * Checks each Arguments reader against the exact error text it produces, mostly through tables of
 * argument objects parsed from JSON. failure() turns a result into its display text, or "" on
 * success. invalid() rebuilds the expected message, so each expectation compares key, command and
 * cause together. The cases cover range edges, every wrong JSON type, null, near-miss key
 * spellings, and values that must not be echoed back.
 */
#include "commands/arguments.h"

#include <gtest/gtest.h>

namespace quorvel::commands {
namespace {

using nlohmann::ordered_json;

// The error text a reader gave, or "" when it succeeded.
template <typename T>
std::string failure(const Result<T>& r) {
  // The empty string stands for success, which works because every real error text here starts
  // with "invalid args".
  return r ? "" : r.error().display();
}

std::string invalid(const std::string& key, const std::string& command, const std::string& cause) {
  return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}

TEST(ArgumentsTest, TextIsOnlyAJsonString) {
  struct Case {
    const char* args;
    std::string expected_error;  // "" for success
  };
  // Keys match exactly: "Email" and "e_mail" still count as missing, and an empty string is a
  // valid text.
  const Case cases[] = {
      {R"({"email":"a@b.c"})", ""},
      {R"({"email":""})", ""},
      {R"({})", invalid("email", "login", "command login missing required key email")},
      {R"({"Email":"a@b.c","e_mail":"x"})", invalid("email", "login", "command login missing required key email")},
      {R"({"email":null})", invalid("email", "login", "invalid type: null, expected a string")},
      {R"({"email":5})", invalid("email", "login", "invalid type: number, expected a string")},
      {R"({"email":["a"]})", invalid("email", "login", "invalid type: array, expected a string")},
      {R"({"email":true})", invalid("email", "login", "invalid type: boolean, expected a string")},
  };
  for (const auto& c : cases) {
    // Each case parses its own object, so one case's keys cannot leak into another.
    Arguments args("login", ordered_json::parse(c.args));
    EXPECT_EQ(failure(args.text("email")), c.expected_error) << c.args;
  }
  Arguments args("login", ordered_json::parse(R"({"email":"a@b.c"})"));
  EXPECT_EQ(*args.text("email"), "a@b.c");
}

TEST(ArgumentsTest, U16CoversExactlyZeroTo65535) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> expected;
  };
  // 0 and 65535 are the accepted edges; 65536, -1, 1.5, the string "7", null and true are each
  // refused, between them reaching every refusal branch of u16().
  const Case cases[] = {
      {"0", 0},        {"65535", 65535}, {"7", 7},        {"65536", std::nullopt}, {"70000", std::nullopt},
      {"-1", std::nullopt}, {"1.5", std::nullopt}, {"\"7\"", std::nullopt}, {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    // The raw value text is spliced into the object literal, so "\"7\"" becomes a JSON string and
    // "null" a JSON null.
    Arguments args("toggle_channel_enabled", ordered_json::parse(std::string(R"({"channelId":)") + c.value + "}"));
    auto read = args.u16("channelId");
    if (c.expected) {
      ASSERT_TRUE(read) << c.value << ": " << read.error().display();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read) << c.value;
      // rfind with position 0 matches only at the start, so this checks that the message begins
      // with the shared prefix, whatever the cause.
      EXPECT_EQ(read.error().display().rfind("invalid args `channelId` for command `toggle_channel_enabled`: ", 0), 0u)
          << read.error().display();
    }
  }
  // For a value above 65535 the cause carries the integer itself, so this case pins the full text.
  Arguments huge("toggle_channel_enabled", ordered_json::parse(R"({"channelId":70000})"));
  EXPECT_EQ(failure(huge.u16("channelId")),
            invalid("channelId", "toggle_channel_enabled", "invalid value: integer `70000`, expected u16"));
}

TEST(ArgumentsTest, BooleanAndTextList) {
  // 0 is not a boolean, and null counts as a value of the wrong type, not a missing key, for both
  // boolean() and text_list().
  Arguments args("x", ordered_json::parse(R"({"enabled":false,"on":0,"serverIds":["a","b"],"bad":["a",1],"none":null})"));
  EXPECT_EQ(*args.boolean("enabled"), false);
  EXPECT_EQ(failure(args.boolean("on")), invalid("on", "x", "invalid type: number, expected a boolean"));
  EXPECT_EQ(failure(args.boolean("none")), invalid("none", "x", "invalid type: null, expected a boolean"));
  EXPECT_EQ(*args.text_list("serverIds"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(failure(args.text_list("bad")), invalid("bad", "x", "invalid type: number at index 1, expected a string"));
  EXPECT_EQ(failure(args.text_list("none")), invalid("none", "x", "invalid type: null, expected a sequence"));
}

TEST(ArgumentsTest, OptionalUuidTakesEverySpellingAndRefusesOtherTypes) {
  const auto id = *Uuid::parse("0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60");
  struct Case {
    const char* args;
    std::optional<Uuid> expected;
    bool ok;
  };
  // The snake_case key is not the key read, so that case counts as absent and succeeds. The
  // upper-case unhyphenated, braced and urn forms all parse to the same id.
  const Case cases[] = {
      {R"({})", std::nullopt, true},
      {R"({"entryServerId":null})", std::nullopt, true},
      {R"({"entry_server_id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60"})", std::nullopt, true},
      {R"({"entryServerId":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60"})", id, true},
      {R"({"entryServerId":"0B9A5E0C3F1D4C2A9E7B1D2C3B4A5F60"})", id, true},
      {R"({"entryServerId":"{0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60}"})", id, true},
      {R"({"entryServerId":"urn:uuid:0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60"})", id, true},
      {R"({"entryServerId":"not-a-uuid"})", std::nullopt, false},
      {R"({"entryServerId":""})", std::nullopt, false},
      {R"({"entryServerId":42})", std::nullopt, false},
      {R"({"entryServerId":{}})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Arguments args("connect", ordered_json::parse(c.args));
    auto read = args.optional_uuid("entryServerId");
    ASSERT_EQ(read.has_value(), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(*read, c.expected) << c.args;
    } else {
      // Every failing case must begin with the shared prefix. Only the "not-a-uuid" case gives the
      // find below something it could catch.
      EXPECT_EQ(read.error().display().rfind("invalid args `entryServerId` for command `connect`: ", 0), 0u);
      // The value sent is not repeated back.
      EXPECT_EQ(read.error().display().find("not-a-uuid"), std::string::npos);
    }
  }
}

TEST(ArgumentsTest, RecordReaderCauseGoesIntoTheText) {
  Arguments args("save_preferences", ordered_json::parse(R"({"prefs":{"theme":3}})"));
  // The reader never succeeds; for an object it returns a cause that record() must pass through
  // unchanged as the cause after the prefix.
  std::function<Result<int>(const ordered_json&)> read = [](const ordered_json& v) -> Result<int> {
    if (!v.is_object()) return AppError::other("not an object");
    return AppError::other("invalid type: number, expected a string at key theme");
  };
  EXPECT_EQ(failure(args.record("prefs", read)),
            invalid("prefs", "save_preferences", "invalid type: number, expected a string at key theme"));
  // A missing key fails in required() before the reader is called, so the missing-key cause
  // appears instead of the reader's.
  EXPECT_EQ(failure(args.record("other", read)),
            invalid("other", "save_preferences", "command save_preferences missing required key other"));
}

}  // namespace
}  // namespace quorvel::commands
