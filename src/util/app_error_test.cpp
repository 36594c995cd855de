/*
 * Checks the display text of every AppError variant, the integer positions of the Kind
 * enumerators, the JSON string form with its escaping and invalid bytes, and how Result and Status
 * convert from values and from errors.
 */
#include "util/app_error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace quorvel {
namespace {

// One row per factory: the variants without a payload show a fixed text, and other() shows its
// text with no prefix, so an empty text displays as empty.
TEST(AppErrorTest, DisplayTextsOfEveryVariant) {
  struct Case {
    AppError error;
    const char* display;
  };
  const Case cases[] = {
      {AppError::auth("Not logged in"), "Authentication failed: Not logged in"},
      {AppError::network("timeout"), "Network error: timeout"},
      {AppError::tunnel("no adapter"), "Tunnel error: no adapter"},
      {AppError::keychain("locked"), "Keychain error: locked"},
      {AppError::already_connected(), "Already connected"},
      {AppError::not_connected(), "Not connected"},
      {AppError::config("bad key"), "Config error: bad key"},
      {AppError::unauthorized(), "Session expired"},
      {AppError::other("Cannot write recents.json: denied"), "Cannot write recents.json: denied"},
      {AppError::other(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// Pins the first and the last two enumerators, so inserting or reordering a Kind fails here.
TEST(AppErrorTest, VariantOrderIsTheDocumentedOne) {
  EXPECT_EQ(static_cast<int>(AppError::Kind::Auth), 0);
  EXPECT_EQ(static_cast<int>(AppError::Kind::Unauthorized), 7);
  EXPECT_EQ(static_cast<int>(AppError::Kind::Other), 8);
}

TEST(AppErrorTest, JsonFormIsTheDisplayTextAsString) {
  EXPECT_EQ(AppError::unauthorized().to_json(), "\"Session expired\"");
  // The quotes and the newline come out as JSON escapes inside one quoted string.
  EXPECT_EQ(AppError::other("say \"hi\"\n").to_json(), "\"say \\\"hi\\\"\\n\"");
  // Invalid UTF-8 from an OS message must not make the error unserialisable.
  EXPECT_NO_THROW(AppError::other("bad \xff byte").to_json());
}

// Result and Status convert implicitly from a value, from ok() or from an AppError, and their bool
// tells which one they hold.
TEST(ResultTest, CarriesValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  Result<int> bad = AppError::not_connected();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Not connected");
  EXPECT_EQ(bad.value_or(7), 7);

  Status done = ok();
  EXPECT_TRUE(done);
  Status failed = AppError::other("x");
  EXPECT_FALSE(failed);

  Result<std::string> converted = "text";
  EXPECT_EQ(*converted, "text");
}

}  // namespace
}  // namespace quorvel
