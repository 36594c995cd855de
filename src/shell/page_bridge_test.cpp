/*
 * Tests PageBridge on its own, without a JavaScript engine: a fake dispatcher counts each call it
 * receives, and call() records the single reply as either a value or an error's display text,
 * along with how many replies came. The tests check four things. A ping makes the full round trip.
 * Missing or null arguments reach the command as {}. Messages with a foreign origin or a bad form
 * get exactly one error and never reach the dispatcher. event_script writes its JSON payload out
 * again rather than pasting it into the script.
 */
#include "shell/page_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace quorvel::shell {
namespace {

// A dispatcher with the one trivial command "ping", which answers "pong"
// and echoes its arguments, the way a real command reads its object.
app::InvokeHandler ping_dispatcher(int* calls) {
  // The lambda keeps the counter pointer, so every message the bridge lets through adds one, and
  // the tests compare the total with how many messages they expect it to accept.
  return [calls](const std::string& command, const std::string& args_json, app::InvokeReply reply) {
    ++*calls;
    if (command != "ping") {
      reply(AppError::other("Unknown command: " + command));
      return;
    }
    // ordered_json keeps insertion order, so the dump puts "reply" before "args" and can be
    // compared with the expected text byte for byte.
    nlohmann::ordered_json answer = {{"reply", "pong"}, {"args", nlohmann::ordered_json::parse(args_json)}};
    reply(answer.dump());
  };
}

// value and error stay unset unless the reply sets one, and replies lets a test assert that
// exactly one reply came.
struct Answer {
  std::optional<std::string> value;
  std::optional<std::string> error;
  int replies = 0;
};

Answer call(const PageBridge& bridge, std::string_view uri, std::string_view message) {
  Answer answer;
  // The lambda writes into the local answer by reference, and answer is returned right after
  // handle, so only a reply made before handle returns is seen.
  bridge.handle(uri, message, [&](Result<std::string> result) {
    ++answer.replies;
    if (result) {
      answer.value = *result;
    } else {
      answer.error = result.error().display();
    }
  });
  return answer;
}

// Built through page_url, so the tests follow the scheme constants instead of spelling out the
// URL.
const std::string kPage = page_url("index.html");

TEST(PageBridgeTest, TrivialCommandRoundTrip) {
  int calls = 0;
  PageBridge bridge(ping_dispatcher(&calls));
  auto answer = call(bridge, kPage, R"({"cmd":"ping","args":{"n":1,"s":"x"}})");
  EXPECT_EQ(answer.replies, 1);
  EXPECT_EQ(answer.value, R"({"reply":"pong","args":{"n":1,"s":"x"}})");
  // Missing or null arguments are an empty object.
  EXPECT_EQ(call(bridge, kPage, R"({"cmd":"ping"})").value, R"({"reply":"pong","args":{}})");
  // A null args is also handed on as {}, so the echo matches the case with no args at all.
  EXPECT_EQ(call(bridge, kPage, R"({"cmd":"ping","args":null})").value, R"({"reply":"pong","args":{}})");
  // A command's own error reaches the page as its display text.
  EXPECT_EQ(call(bridge, kPage, R"({"cmd":"nope","args":{}})").error, "Unknown command: nope");
  // Four calls: the three pings and "nope" all pass the bridge, because an unknown command is the
  // dispatcher's error, not the bridge's.
  EXPECT_EQ(calls, 4);
}

TEST(PageBridgeTest, RejectsMessagesFromOtherPagesWithoutCallingTheDispatcher) {
  int calls = 0;
  PageBridge bridge(ping_dispatcher(&calls));
  // Includes a host that only begins with "localhost", another host on the own scheme, other
  // schemes, about:blank and the empty text; each must be refused.
  for (std::string uri : {"https://evil.example/", "quorvel-app://localhost.evil.example/index.html",
                          "quorvel-app://other/index.html", "about:blank", "file:///tmp/index.html", "",
                          "quorvel://auth/callback"}) {
    auto answer = call(bridge, uri, R"({"cmd":"ping","args":{}})");
    EXPECT_EQ(answer.replies, 1) << uri;
    EXPECT_TRUE(answer.error) << uri;
  }
  // Zero calls shows that the origin check comes before the dispatcher for every URI.
  EXPECT_EQ(calls, 0);
}

TEST(PageBridgeTest, MalformedMessagesGetAnErrorReply) {
  int calls = 0;
  PageBridge bridge(ping_dispatcher(&calls));
  // Includes text that is not JSON, values that are not objects, a cmd that is missing, empty or
  // not a string, and args that are neither an object nor null.
  for (std::string message : {"", "not json", "[]", R"("ping")", R"({"args":{}})", R"({"cmd":""})",
                              R"({"cmd":7})", R"({"cmd":"ping","args":[1]})", R"({"cmd":"ping","args":"x"})"}) {
    auto answer = call(bridge, kPage, message);
    EXPECT_EQ(answer.replies, 1) << message;
    EXPECT_TRUE(answer.error) << message;
  }
  EXPECT_EQ(calls, 0);
}

TEST(PageBridgeTest, EventScriptCarriesPayloadAsDataOnly) {
  // The payload is one JSON string whose content holds a quote and script; the expected text shows
  // it stays an escaped string inside "payload".
  auto script = event_script("oauth-callback", R"("quorvel://auth/callback?code=x\"});alert(1);//")");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            R"(window.dispatchEvent(new CustomEvent("quorvel:event", {detail: {"event":"oauth-callback",)"
            R"("payload":"quorvel://auth/callback?code=x\"});alert(1);//"}}));)");
  // A null payload is written as the JSON null.
  EXPECT_EQ(*event_script("tray-connect", "null"),
            R"(window.dispatchEvent(new CustomEvent("quorvel:event", {detail: {"event":"tray-connect","payload":null}}));)");
  // A payload that is not JSON is never pasted into a script.
  EXPECT_FALSE(event_script("x", "1); alert(2"));
}

}  // namespace
}  // namespace quorvel::shell
