/*
 * Checks the configuration the app layer builds from the shell's inputs: identity, the main
 * window's size and flags, tray, icons, security policy and package data, and that the window's
 * page exists in the embedded table. A second test runs the version parser over well-formed and
 * malformed texts and compares each result with the expected version or failure.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

#include "shell/embedded_files.h"
#include "shell/shell_access.h"

namespace quorvel::shell {
namespace {

using namespace app;

// Feeds the app layer the shell's own embedded table, access list and content-security policy, so
// the test sees the same context the program would build.
Result<AppContext> generate_app_context() {
  return app::generate_app_context({embedded_files(), shell_access_list(), content_security_policy()});
}

TEST(AppConfigTest, WindowAndIdentity) {
  auto context = generate_app_context();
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
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focused && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar ||
               w.private_browsing || w.https_page_origin);
  EXPECT_EQ(config.tray.tooltip, "Quorvel");
  EXPECT_FALSE(config.tray.id.has_value());
  EXPECT_EQ(config.bundle_icons.size(), 5u);
  EXPECT_EQ(config.bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(config.dev_url, "http://localhost:1420/");
  EXPECT_NE(config.security.content_security_policy.find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(context->package.name, "Quorvel");
  EXPECT_EQ(context->package.package_name, "quorvel-client");
  EXPECT_EQ(context->package.version, config.version);
  EXPECT_TRUE(context->package.authors.empty() && context->package.description.empty());
  EXPECT_EQ(context->default_window_icon.pixels.size(), 4096u);
  EXPECT_EQ(context->tray_icon.pixels.size(), 1048576u);
  EXPECT_EQ(config.version_text, QUORVEL_APP_VERSION);
  // The window's page is served from the embedded table.
  const EmbeddedAsset* page = find_asset(context->files, "/" + w.page);
  // find_asset matches exact keys only, so the page setting must equal a table key once the
  // leading slash is added; any other spelling gives null here.
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->mime_type, "text/html");
  // The access list is passed through whole, so its size equals that of the shell's own list.
  EXPECT_EQ(context->access.size(), shell_access_list().size());
}

TEST(AppConfigTest, VersionParsing) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  const std::vector<Case> cases = {
      {"0.1.3", Version{0, 1, 3}}, {"10.20.30", Version{10, 20, 30}}, {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},   {"1.2.x", std::nullopt},           {"+1.2.3", std::nullopt},
      {"1..3", std::nullopt},      {"", std::nullopt},                {"99999999999.0.0", std::nullopt},
  };
  // Each case is parsed on its own, and the numbers are compared only when both the parse and the
  // expectation succeed; 99999999999 exceeds the 32-bit range of a Version field, so that text
  // must fail rather than wrap.
  for (const auto& c : cases) {
    auto parsed = parse_version(c.text);
    EXPECT_EQ(bool(parsed), c.version.has_value()) << c.text;
    if (parsed && c.version) {
      EXPECT_EQ(*parsed, *c.version) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::shell
