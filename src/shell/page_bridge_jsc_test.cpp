// The page bridge with real JavaScriptCore values: what a page posts goes
// through message_json, the bridge and page_answer and comes back as a value
// of the page's own context. This program runs its leak check without the
// suppression of the engine's own allocations, and on full stacks, so a
// string or value of the library that the shell forgets is reported.
#include "shell/page_bridge_jsc.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "shell/page_bridge.h"

namespace quorvel::shell {
namespace {

struct ContextUnref {
  void operator()(JSCContext* context) const { g_object_unref(context); }
};

// A JavaScript context standing for the page's.
struct Page {
  std::unique_ptr<JSCContext, ContextUnref> context{jsc_context_new()};

  JscValuePtr evaluate(const char* script) { return JscValuePtr(jsc_context_evaluate(context.get(), script, -1)); }
  // Whether `check` holds in the page with `value` as the global `got`.
  bool holds(JSCValue* value, const char* check) {
    jsc_context_set_value(context.get(), "got", value);
    JscValuePtr result = evaluate(check);
    return result && jsc_value_is_boolean(result.get()) && jsc_value_to_boolean(result.get());
  }
  bool exception_pending() { return jsc_context_get_exception(context.get()) != nullptr; }
};

// The dispatcher's stand-in: "echo" answers its arguments; any other
// command answers with the text of `answer`, JSON or not.
struct Dispatcher {
  std::string answer = "null";
  app::InvokeHandler handler() {
    return [this](const std::string& command, const std::string& args_json, app::InvokeReply reply) {
      if (command == "fail") return reply(AppError::other("Unknown command: fail"));
      reply(command == "echo" ? args_json : answer);
    };
  }
};

// A message posted by the page, answered by the bridge, as the page gets it.
PageAnswer round_trip(Page& page, const PageBridge& bridge, const char* message_script) {
  JscValuePtr message = page.evaluate(message_script);
  PageAnswer answer{nullptr, "no reply"};
  bridge.handle(page_url("index.html"), message_json(message.get()),
                [&](Result<std::string> result) { answer = page_answer(page.context.get(), result); });
  return answer;
}

TEST(PageBridgeJscTest, APostedMessageComesBackAsAValueOfThePagesContext) {
  Page page;
  Dispatcher dispatcher;
  PageBridge bridge(dispatcher.handler());
  // Text that JSON escapes, characters beyond ASCII, numbers and nesting.
  PageAnswer answer = round_trip(page, bridge,
                                 R"(({cmd: "echo", args: {s: "a\"b\\c\u2028é😀", n: -1.5, list: [1, null, {x: true}]}}))");
  ASSERT_TRUE(answer.value) << answer.error;
  EXPECT_TRUE(page.holds(answer.value.get(),
                         R"(got.s === "a\"b\\c\u2028é😀" && got.n === -1.5 && got.list.length === 3 &&
                            got.list[1] === null && got.list[2].x === true)"));
  // The value lives in the page's context: the page can keep and change it.
  EXPECT_TRUE(page.holds(answer.value.get(), "got.added = 1, got.added === 1"));
}

TEST(PageBridgeJscTest, AnswersOfEveryKindReachThePage) {
  Page page;
  Dispatcher dispatcher;
  PageBridge bridge(dispatcher.handler());
  const struct {
    const char* answer;
    const char* check;  // in the page, on the value it got
  } cases[] = {
      {"null", "got === null"},
      {"42", "got === 42"},
      {R"("connected")", R"(got === "connected")"},
      {"[]", "Array.isArray(got) && got.length === 0"},
      {R"({"state":"connected","stats":{"bytes_tx":1420}})", "got.state === \"connected\" && got.stats.bytes_tx === 1420"},
  };
  for (const auto& c : cases) {
    dispatcher.answer = c.answer;
    PageAnswer answer = round_trip(page, bridge, R"(({cmd: "status"}))");
    ASSERT_TRUE(answer.value) << c.answer << ": " << answer.error;
    EXPECT_TRUE(answer.error.empty());
    EXPECT_TRUE(page.holds(answer.value.get(), c.check)) << c.answer;
  }
}

TEST(PageBridgeJscTest, ErrorsAndUnreadableAnswersBecomeTheRejectionText) {
  Page page;
  Dispatcher dispatcher;
  PageBridge bridge(dispatcher.handler());
  PageAnswer failed = round_trip(page, bridge, R"(({cmd: "fail"}))");
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(failed.error, "Unknown command: fail");

  for (const char* text : {"", "{", "not json", "{\"a\":}", "[1,]"}) {
    dispatcher.answer = text;
    PageAnswer answer = round_trip(page, bridge, R"(({cmd: "status"}))");
    EXPECT_FALSE(answer.value) << text;
    EXPECT_EQ(answer.error, "The command's answer is not JSON") << text;
    EXPECT_FALSE(page.exception_pending()) << "the parse failure is not left in the page: " << text;
  }
}

TEST(PageBridgeJscTest, MessagesWithoutJsonAreRefusedAndLeaveThePageClean) {
  Page page;
  Dispatcher dispatcher;
  PageBridge bridge(dispatcher.handler());
  for (const char* message : {"undefined", "(function () {})", "(() => { const o = {cmd: 'echo'}; o.args = o; return o; })()",
                              "[1, 2]", R"("echo")", "({args: {}})", R"(({cmd: "echo", args: [1]}))"}) {
    PageAnswer answer = round_trip(page, bridge, message);
    EXPECT_FALSE(answer.value) << message;
    EXPECT_NE(answer.error.find("Invalid command message"), std::string::npos) << message << ": " << answer.error;
    EXPECT_FALSE(page.exception_pending()) << message;
  }
  EXPECT_EQ(message_json(nullptr), "");
}

// The event script runs in a page with stand-ins for window and
// CustomEvent: a payload full of script delivers only data.
TEST(PageBridgeJscTest, AnEventScriptDeliversItsPayloadAsData) {
  Page page;
  JscValuePtr setup = page.evaluate(R"(
    var delivered = [];
    var window = {dispatchEvent(e) { delivered.push(e); }};
    class CustomEvent { constructor(type, init) { this.type = type; this.detail = init.detail; } };
    var ran = false;)");
  const std::string payload = nlohmann::json(R"("});ran=true;//</script><script>ran=true</script>)").dump();
  auto script = event_script("oauth-callback", payload);
  ASSERT_TRUE(script);
  JscValuePtr done = page.evaluate(script->c_str());
  ASSERT_FALSE(page.exception_pending());
  JscValuePtr delivered = page.evaluate("delivered");
  EXPECT_TRUE(page.holds(delivered.get(),
                         R"(got.length === 1 && got[0].type === "quorvel:event" &&
                            got[0].detail.event === "oauth-callback" &&
                            got[0].detail.payload === "\"});ran=true;//</script><script>ran=true</script>" && !ran)"));
}

}  // namespace
}  // namespace quorvel::shell
