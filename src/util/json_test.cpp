/*
 * Tests the JSON layer through its public functions: the strict and lenient readers on accepted
 * and refused inputs, key order and number kinds on a round trip, both writer forms, the
 * strictness of the typed readers, and Fields in object and array form. For each refusal, the
 * tests check for an AppError::Other whose text contains the expected reason and none of
 * nlohmann's bracketed prefix.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::json {
namespace {

TEST(JsonParseStrictTest, AcceptsOneDocumentWithJsonWhiteSpaceAround) {
  const char* good[] = {
      "{}", " \t\r\n{\"a\":1}\r\n\t ", "[1,2,3]", "\"text\"", "true", "null", "-0.5e3",
      R"({"a":{"x":1},"b":{"x":2}})",          // same key in different objects
      R"([{"k":1},{"k":2}])",
      "\"\xC3\xA9\"",                          // UTF-8 inside a string
  };
  // Each text is checked on its own; the streamed text names the case that failed.
  for (const char* text : good) EXPECT_TRUE(parse_strict(text).has_value()) << text;
}

TEST(JsonParseStrictTest, RejectsWhatTheFilesMustNotAccept) {
  struct Case {
    std::string text;
    std::string reason_part;
  };
  // An empty reason_part is found in any text, so those cases only require a refusal.
  const Case bad[] = {
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"o":{"deep":[{"x":1,"y":2,"x":3}]}})", "duplicate key `x`"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{} x", ""},
      {"{}{}", ""},
      {"[1,]", ""},
      {"", ""},
      {"   ", ""},
      {"{\"a\":1", ""},
      {"\"\xFF\"", ""},                    // invalid UTF-8
      {"{\"a\":1}\f", ""},                 // form feed is not JSON white space
      {"// c\n{}", ""},                    // no comments
      {"NaN", ""},
      // A NUL byte is no end of input: the zero fill a crash can leave after
      // the document, or text after a NUL, must not pass.
      {std::string("{}\0", 3), ""},
      {std::string("{\"a\":1}\0\0\0\0", 11), ""},
      {std::string("[1]\0garbage", 11), ""},
      {std::string("\0{}", 3), ""},
  };
  for (const auto& c : bad) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_NE(r.error().text().find(c.reason_part), std::string::npos) << r.error().text();
    // Checks that every message lost the library's bracketed prefix.
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
  }
}

// With 100 keys the object passes the 16-member threshold, so the repeated k3 must be caught
// through the key index rather than the linear scan.
TEST(JsonParseStrictTest, ManyKeysStillCatchADuplicate) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Dropping the trailing comma gives a valid 100-key object.
  EXPECT_TRUE(parse_strict(text.substr(0, text.size() - 1) + "}").has_value());
  EXPECT_FALSE(parse_strict(text + "\"k3\":0}").has_value());
}

TEST(JsonParseDocumentTest, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  // Small objects (a linear search) and large ones (the key index).
  for (int keys : {3, 80000}) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"last\",\"inner\":{\"a\":1,\"a\":2}}";
    auto doc = parse_document(text, DuplicateKeys::KeepLast);
    ASSERT_TRUE(doc) << doc.error().text();
    // That is the generated keys plus "inner"; the repeated k1 adds no member.
    ASSERT_EQ(doc->size(), static_cast<std::size_t>(keys) + 1);
    auto second = std::next(doc->begin());
    EXPECT_EQ(second.key(), "k1");
    EXPECT_EQ(*second, "last");
    EXPECT_EQ((*doc)["inner"].dump(), R"({"a":2})");
    auto refused = parse_document(text, DuplicateKeys::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "duplicate key `k1`");
  }
  // Unlike the strict reader it skips a byte-order mark.
  EXPECT_TRUE(parse_document("\xEF\xBB\xBF{}", DuplicateKeys::Refuse));
  EXPECT_FALSE(parse_strict("\xEF\xBB\xBF{}"));
}

TEST(JsonParseStrictTest, KeepsKeyOrderAndNumberKinds) {
  // 18446744073709551615 is the uint64 maximum and must come back as the same integer, not as a
  // float.
  auto doc = parse_strict(R"({"z":1,"a":-2,"m":1.5,"b":18446744073709551615})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*write_compact(*doc), R"({"z":1,"a":-2,"m":1.5,"b":18446744073709551615})");
}

TEST(JsonWriteTest, PrettyAndCompactForms) {
  struct Case {
    Json value;
    std::string pretty, compact;
  };
  const Case cases[] = {
      {Json::array(), "[]", "[]"},
      {Json::object(), "{}", "{}"},
      {Json::array({"x"}), "[\n  \"x\"\n]", "[\"x\"]"},
      {Json{{"b", true}, {"a", nullptr}, {"n", Json::array()}, {"o", Json{{"k", 1}}}},
       "{\n  \"b\": true,\n  \"a\": null,\n  \"n\": [],\n  \"o\": {\n    \"k\": 1\n  }\n}",
       R"({"b":true,"a":null,"n":[],"o":{"k":1}})"},
      {Json("quote\" line\nbreak"), R"("quote\" line\nbreak")", R"("quote\" line\nbreak")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*write_pretty(c.value), c.pretty);
    EXPECT_EQ(*write_compact(c.value), c.compact);
  }
}

// The writer's UTF-8 exception must arrive as an error result.
TEST(JsonWriteTest, InvalidUtf8IsAnErrorNotAThrow) {
  auto r = write_pretty(Json("\xFF"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("UTF-8"), std::string::npos) << r.error().text();
}

TEST(JsonReadTest, TypedReadersAreStrict) {
  EXPECT_TRUE(read_bool(Json(true), "b").has_value());
  // Numbers, a string spelling and null are all refused as booleans.
  for (const Json& v : {Json(1), Json(0), Json("true"), Json(nullptr)}) EXPECT_FALSE(read_bool(v, "b")) << v.dump();
  EXPECT_FALSE(read_string(Json(nullptr), "s"));
  EXPECT_FALSE(read_string(Json(5), "s"));
  EXPECT_EQ(*read_optional_string(Json(nullptr), "s"), std::nullopt);
  EXPECT_EQ(*read_optional_string(Json(""), "s"), std::optional<std::string>(""));
  EXPECT_FALSE(read_optional_string(Json(false), "s"));
  EXPECT_EQ(*read_i64(Json(-3), "i"), -3);
  EXPECT_FALSE(read_i64(Json(1.0), "i")) << "a float is not an integer";
  EXPECT_FALSE(read_u64(Json(-1), "u"));
  EXPECT_EQ(*read_f64(Json(2), "f"), 2.0);
  auto e = read_bool(Json(1), "kill_switch_enabled");
  EXPECT_EQ(e.error().text(), "invalid type for `kill_switch_enabled`: expected a boolean, found number");
}

// The object form ignores the undeclared key "extra". The array form maps by position, so 70000
// lands in port and fails the 16-bit range check.
TEST(JsonFieldsTest, ObjectAndArrayFormsAndRangeChecks) {
  auto obj = *parse_strict(R"({"port":51820,"name":"n","extra":[1]})");
  Fields f(obj, "Rec", {"name", "port", "missing"});
  ASSERT_TRUE(f.status());
  std::string name;
  std::uint16_t port = 0;
  EXPECT_TRUE(f.required("name", name));
  EXPECT_TRUE(f.required("port", port));
  EXPECT_EQ(port, 51820);
  std::string keep = "default";
  EXPECT_TRUE(f.optional("missing", keep));
  EXPECT_EQ(keep, "default");
  auto missing = f.required("missing", keep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `missing`");

  auto arr = *parse_strict(R"(["n", 70000])");
  Fields fa(arr, "Rec", {"name", "port", "missing"});
  ASSERT_TRUE(fa.status());
  EXPECT_TRUE(fa.required("name", name));
  EXPECT_FALSE(fa.required("port", port)) << "70000 does not fit 16 bits";
  EXPECT_EQ(fa.get("missing"), nullptr);

  auto too_long = *parse_strict(R"([1,2,3,4])");
  EXPECT_FALSE(Fields(too_long, "Rec", {"a", "b", "c"}).status());
  EXPECT_FALSE(Fields(Json("x"), "Rec", {"a"}).status());
  // A null value fails the form check, so even optional on an absent name returns that error.
  EXPECT_FALSE(Fields(Json(nullptr), "Rec", {"a"}).optional("a", keep)) << "a bad form fails every read";
}

}  // namespace
}  // namespace quorvel::json
