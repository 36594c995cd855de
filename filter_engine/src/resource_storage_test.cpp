/*
 * Tests ResourceStorage over a CountingStorage backend holding one resource for each case the
 * storage code tells apart: an aliased GIF, a permission-gated text file, a function resource, a
 * template with a dependency, a script that defines a function, a permission-gated template and a
 * non-script kind under a .js name. Each test builds its own storage from filled() or
 * ResourceStorage::empty(), so lookup counts and added resources stay within that test. The
 * expected strings fix the output layout: each collected dependency's content and a newline come
 * first, then each resolved scriptlet wrapped in try/catch.
 */
#include "filter_engine/resource_storage.h"

#include <gtest/gtest.h>

namespace filter_engine {
namespace {

// Counts every get_resource call so that a test can show a scriptlet was refused before the
// backend was asked; the counter is mutable because lookups go through a const method.
class CountingStorage : public InMemoryResourceStorage {
 public:
  std::optional<Resource> get_resource(std::string_view name) const override {
    ++lookups;
    return InMemoryResourceStorage::get_resource(name);
  }
  mutable int lookups = 0;
};

std::unique_ptr<CountingStorage> filled() {
  auto s = std::make_unique<CountingStorage>();
  // Aggregate order as used throughout: name, aliases, kind, permission, content, dependencies.
  s->add({"1x1.gif", {"1x1-transparent.gif"}, ResourceKind::Gif, 0, "GIF89a", {}});
  // Permission 1: get_redirect_resource refuses any nonzero permission, so this resource is never
  // served as a redirect.
  s->add({"secret.txt", {}, ResourceKind::Text, 1, "x", {}});
  s->add({"helper.fn", {}, ResourceKind::FunctionJavaScript, 0, "function helper() {}", {}});
  // The alias set.js already ends in .js, so a scriptlet naming it gets no suffix added; helper.fn
  // is a function-kind resource, which may be pulled in as a dependency although it could not be a
  // scriptlet itself.
  s->add({"set-constant.js", {"set.js"}, ResourceKind::Template, 0, "set({{1}}, '{{2}}', {{3}});", {"helper.fn"}});
  // The content opens with a function definition, so a scriptlet naming log.js becomes a call to
  // logIt, and the resource is collected as a dependency.
  s->add({"log.js", {}, ResourceKind::JavaScript, 0, "function logIt(a, b) { console.log(a, b); }", {}});
  // Permission 2: a scriptlet granted only 1 fails the mask test (2 & ~1 is 2), while one granted
  // 2 passes.
  s->add({"trusted.js", {}, ResourceKind::Template, 2, "trusted({{1}})", {}});
  // A .js name with a non-script kind, to reach the WrongKind refusal.
  s->add({"image.js", {}, ResourceKind::Png, 0, "x", {}});
  return s;
}

TEST(ResourceStorage, EmptyStorageResolvesNothing) {
  auto storage = ResourceStorage::empty();
  EXPECT_FALSE(storage->get_redirect_resource("1x1.gif"));
  // The empty backend has no set-constant.js, so the scriptlet is dropped and, with no
  // dependencies collected, the output is empty.
  EXPECT_EQ(storage->get_scriptlet_resources({{"set-constant, a, 1", 0}}), "");
}

TEST(ResourceStorage, RedirectResources) {
  ResourceStorage storage(filled());
  EXPECT_EQ(storage.get_redirect_resource("1x1.gif"), "data:image/gif;base64,R0lGODlh");
  EXPECT_EQ(storage.get_redirect_resource("1x1-transparent.gif"), "data:image/gif;base64,R0lGODlh");  // alias
  EXPECT_FALSE(storage.get_redirect_resource("secret.txt"));       // needs a permission
  EXPECT_FALSE(storage.get_redirect_resource("helper.fn"));        // a function
  EXPECT_FALSE(storage.get_redirect_resource("set-constant.js"));  // a template
  EXPECT_FALSE(storage.get_redirect_resource("absent"));
}

TEST(ResourceStorage, Base64PadsEveryRemainder) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xff\x00\x10", 3)), "/wAQ");
}

TEST(ResourceStorage, TemplateIsFilledWithEscapedArgumentsAfterItsDependencies) {
  ResourceStorage storage(filled());
  const std::string script = storage.get_scriptlet_resources({{"set-constant, a\"b, c\\d, x", 0}});
  // The parse gives a"b, c\d and x; each is JSON-escaped without quotes (the quote and the
  // backslash each gain a backslash) and fills {{1}} to {{3}}, while helper.fn's content leads as
  // the collected dependency.
  EXPECT_EQ(script, "function helper() {}\ntry {\nset(a\\\"b, 'c\\\\d', x);\n} catch ( e ) { }\n");
}

// Whatever quotes a template puts around a placeholder, and although the
// script is injected as a <script> element, an argument stays inside its
// literal: it cannot close it and add code of its own.
TEST(ResourceStorage, ArgumentsCannotBreakOutOfTheScriptText) {
  auto backend = filled();
  // Each placeholder sits in a different kind of literal: single quotes, backticks and double
  // quotes.
  backend->add({"quoted.js", {}, ResourceKind::Template, 0, "a('{{1}}'); b(`{{2}}`); c(\"{{3}}\");", {}});
  ResourceStorage storage(std::move(backend));
  struct Case {
    const char* scriptlet;
    const char* script;
  };
  const Case cases[] = {
      {R"(quoted, "x'); alert(1); ('", y, z)", R"(a('x\u0027); alert(1); (\u0027'); b(`y`); c("z");)"},
      {R"(quoted, x, "`+alert(1)+`", z)", R"(a('x'); b(`\u0060+alert(1)+\u0060`); c("z");)"},
      {R"(quoted, x, ${alert(1)}, z)", R"(a('x'); b(`\u0024{alert(1)}`); c("z");)"},
      {R"(quoted, </script><script>alert(1)//, y, z)",
       R"(a('\u003c/script>\u003cscript>alert(1)//'); b(`y`); c("z");)"},
      {"quoted, a\xE2\x80\xA8" "b, y, z", R"(a('a\u2028b'); b(`y`); c("z");)"},
      // An argument brings no placeholder of its own into the script.
      {R"(quoted, {{2}}{{3}}, y, z)", R"(a('\u007b{2}}\u007b{3}}'); b(`y`); c("z");)"},
      // A "$" that opens nothing stays as it is.
      {R"(quoted, $1, y$z, z)", R"(a('$1'); b(`y$z`); c("z");)"},
      {R"(quoted, x, y$, z)", R"(a('x'); b(`y\u0024`); c("z");)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(storage.get_scriptlet_resources({{c.scriptlet, 0}}),
              std::string("try {\n") + c.script + "\n} catch ( e ) { }\n")
        << c.scriptlet;
  EXPECT_EQ(storage.get_scriptlet_resources({{"log.js, </script>, it's", 0}}),
            "function logIt(a, b) { console.log(a, b); }\ntry {\nlogIt(\"\\u003c/script>\", \"it\\u0027s\")\n} "
            "catch ( e ) { }\n");
}

TEST(ResourceStorage, FunctionResourceBecomesACallWithJsonArguments) {
  ResourceStorage storage(filled());
  // The logIt definition comes before the call because resolve_scriptlet adds the resource itself
  // to the dependencies.
  EXPECT_EQ(storage.get_scriptlet_resources({{"log.js, one, t\"wo", 0}}),
            "function logIt(a, b) { console.log(a, b); }\ntry {\nlogIt(\"one\", \"t\\\"wo\")\n} catch ( e ) { }\n");
}

TEST(ResourceStorage, FailingScriptletsAreSkippedAlone) {
  auto backend = filled();
  // The raw pointer is taken before ownership moves into the storage, so the count can still be
  // read afterwards.
  CountingStorage* counter = backend.get();
  ResourceStorage storage(std::move(backend));
  // Object argument: refused before any lookup.
  EXPECT_EQ(storage.get_scriptlet_resources({{"set, {\"a\":1}", 0}}), "");
  // Exactly two arguments with the second in braces is an object argument, refused before any
  // backend lookup, so the counter stays at 0.
  EXPECT_EQ(counter->lookups, 0);
  // Missing permission, wrong kind and unknown names give nothing; the one
  // good scriptlet still comes out.
  const std::string script = storage.get_scriptlet_resources(
      {{"trusted, x", 1}, {"image", 0}, {"nothing-here", 0}, {"set.js, a, b, c", 0}});
  // Scriptlets are resolved in map key order and each failure is skipped on its own; helper.fn
  // appears once, from set.js.
  EXPECT_EQ(script, "function helper() {}\ntry {\nset(a, 'b', c);\n} catch ( e ) { }\n");
  // The same template that failed with permission 1 passes once 2 is granted.
  EXPECT_EQ(storage.get_scriptlet_resources({{"trusted, x", 2}}), "try {\ntrusted(x)\n} catch ( e ) { }\n");
}

}  // namespace
}  // namespace filter_engine
