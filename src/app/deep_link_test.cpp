#include "app/deep_link.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace quorvel::app {
namespace {

using Event = RecordingEventEmitter::Event;

TEST(DeepLinkTest, PicksSchemeUrlsFromArguments) {
  EXPECT_EQ(deep_links_in({"--flag", "quorvel://auth/callback?code=1", "https://quorvel.example/",
                           "QUORVEL://x", "quorvel", "quorvelx://y", "quorvel:opaque"}),
            (std::vector<std::string>{"quorvel://auth/callback?code=1", "QUORVEL://x", "quorvel:opaque"}));
}

TEST(DeepLinkTest, LogFormDropsEverythingButSchemeHostAndPath) {
  struct Case {
    std::string url;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"quorvel://auth/callback?code=SECRET&state=s", "quorvel://auth/callback"},
      {"quorvel://auth/callback#access_token=SECRET", "quorvel://auth/callback"},
      {"quorvel://user:SECRET@auth:99/callback", "quorvel://auth/callback"},
      {"quorvel:opaque?code=SECRET", "quorvel:opaque"},
      {"not a url", "<invalid URL>"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.logged) << c.url;
}

TEST(DeepLinkTest, EmitsOneCallbackPerMatchingUrlInOrderAndNeverLogsTheCode) {
  log::ScopedCapture capture;
  RecordingEventEmitter emitter;
  on_deep_link_urls(emitter, {"quorvel://auth/callback?code=first", "quorvel://settings",
                              "quorvel://auth/callback?code=second", "bad url auth/callback"});
  EXPECT_EQ(emitter.events(), (std::vector<Event>{
                                  {"oauth-callback", R"("quorvel://auth/callback?code=first")"},
                                  {"oauth-callback", R"("quorvel://auth/callback?code=second")"}}));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Deep link received"), std::string::npos);
  EXPECT_NE(lines[0].find("quorvel://settings"), std::string::npos);
  EXPECT_EQ(lines[0].find("first"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("second"), std::string::npos) << lines[0];
}

TEST(DeepLinkTest, UrlWithoutCallbackGivesTheLineAndNoEvent) {
  log::ScopedCapture capture;
  RecordingEventEmitter emitter;
  on_deep_link_urls(emitter, {"quorvel://open"});
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
}  // namespace quorvel::app
