/*
 * Checks the built-in application settings that generate_app_context reports for a one-page file
 * table, and how parse_version handles good and malformed version texts.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(AppConfigTest, WindowAndIdentity) {
  auto context = generate_app_context({{"index.html", {"text/html", "<p>page</p>"}}});
  // On failure the message shows the error's display text, and no later check runs.
  ASSERT_TRUE(context) << context.error().display();
  const auto& config = context->config;
  EXPECT_EQ(config.identifier, "org.quorvel.client");
  EXPECT_EQ(config.product_name, "Quorvel");
  EXPECT_EQ(config.version, (Version{0, 1, 3}));
  EXPECT_EQ(config.deep_link_scheme, "quorvel");
  const auto& w = config.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quorvel");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(900, 600));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(380, 640));
  EXPECT_TRUE(w.centered);
  EXPECT_FALSE(w.decorations);
  // The window's page is served from the embedded table.
  ASSERT_TRUE(context->files.count(w.page));
  EXPECT_EQ(context->files.at(w.page).mime_type, "text/html");
}

TEST(AppConfigTest, VersionParsing) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  // A case with std::nullopt is text that parse_version must reject.
  const std::vector<Case> cases = {
      {"0.1.3", Version{0, 1, 3}}, {"10.20.30", Version{10, 20, 30}}, {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},   {"1.2.x", std::nullopt},           {"+1.2.3", std::nullopt},
      {"1..3", std::nullopt},      {"", std::nullopt},                {"99999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version(c.text);
    // This line alone checks the rejected cases; the values are compared below only when both
    // sides hold one.
    EXPECT_EQ(bool(parsed), c.version.has_value()) << c.text;
    if (parsed && c.version) {
      EXPECT_EQ(*parsed, *c.version) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::app
