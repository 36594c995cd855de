#include "filter_engine/resource_storage.h"

#include <gtest/gtest.h>

namespace filter_engine {
namespace {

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
  s->add({"1x1.gif", {"1x1-transparent.gif"}, ResourceKind::Gif, 0, "GIF89a", {}});
  s->add({"secret.txt", {}, ResourceKind::Text, 1, "x", {}});
  s->add({"helper.fn", {}, ResourceKind::FunctionJavaScript, 0, "function helper() {}", {}});
  s->add({"set-constant.js", {"set.js"}, ResourceKind::Template, 0, "set({{1}}, '{{2}}', {{3}});", {"helper.fn"}});
  s->add({"log.js", {}, ResourceKind::JavaScript, 0, "function logIt(a, b) { console.log(a, b); }", {}});
  s->add({"trusted.js", {}, ResourceKind::Template, 2, "trusted({{1}})", {}});
  s->add({"image.js", {}, ResourceKind::Png, 0, "x", {}});
  return s;
}

TEST(ResourceStorage, EmptyStorageResolvesNothing) {
  auto storage = ResourceStorage::empty();
  EXPECT_FALSE(storage->get_redirect_resource("1x1.gif"));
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
  EXPECT_EQ(script, "function helper() {}\ntry {\nset(a\\\"b, 'c\\\\d', x);\n} catch ( e ) { }\n");
}

TEST(ResourceStorage, FunctionResourceBecomesACallWithJsonArguments) {
  ResourceStorage storage(filled());
  EXPECT_EQ(storage.get_scriptlet_resources({{"log.js, one, t\"wo", 0}}),
            "function logIt(a, b) { console.log(a, b); }\ntry {\nlogIt(\"one\", \"t\\\"wo\")\n} catch ( e ) { }\n");
}

TEST(ResourceStorage, FailingScriptletsAreSkippedAlone) {
  auto backend = filled();
  CountingStorage* counter = backend.get();
  ResourceStorage storage(std::move(backend));
  // Object argument: refused before any lookup.
  EXPECT_EQ(storage.get_scriptlet_resources({{"set, {\"a\":1}", 0}}), "");
  EXPECT_EQ(counter->lookups, 0);
  // Missing permission, wrong kind and unknown names give nothing; the one
  // good scriptlet still comes out.
  const std::string script = storage.get_scriptlet_resources(
      {{"trusted, x", 1}, {"image", 0}, {"nothing-here", 0}, {"set.js, a, b, c", 0}});
  EXPECT_EQ(script, "function helper() {}\ntry {\nset(a, 'b', c);\n} catch ( e ) { }\n");
  EXPECT_EQ(storage.get_scriptlet_resources({{"trusted, x", 2}}), "try {\ntrusted(x)\n} catch ( e ) { }\n");
}

}  // namespace
}  // namespace filter_engine
