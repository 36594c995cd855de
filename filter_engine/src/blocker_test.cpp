// The network request check: blocking, exceptions, important, redirect
// priority, parameter removal, rule texts, and the lookup's option tests.
#include "filter_engine/blocker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filter_engine/filter_engine.h"
#include "filter_engine/network_filter.h"
#include "query_test_support.h"

namespace filter_engine {
namespace {

using testing::engine_of;
using testing::request_of;

struct CheckCase {
  const char* name;
  std::vector<std::string> rules;
  std::string url;
  std::string source;
  std::string type;
  bool matched;
  bool important;
  std::optional<std::string> exception;
  std::optional<std::string> filter;
};

TEST(NetworkCheck, Table) {
  // Each row runs on its own engine. Some rows worth noting: an exception with no blocking rule
  // reports nothing. Entity rules such as news.* meet the name part before a public suffix, so
  // news.* matches m.news.co.uk, but google.* does not match blog.google, where google is the
  // suffix. Match-all lines such as "^" or "@@^" are neither kept as blocks nor as exceptions. A
  // host with a trailing dot still meets host rules and domain lists.
  const std::vector<CheckCase> cases = {
      {"unsupported scheme", {"||example.com^", "/file"}, "ftp://example.com/file", "", "other", false, false,
       std::nullopt, std::nullopt},
      {"rule and exception", {"||ads.example^", "@@||ads.example/ok"}, "https://ads.example/ok", "", "image", false,
       false, "@@||ads.example/ok", "||ads.example^"},
      {"important beats exception", {"||ads.example^$important", "@@||ads.example^"}, "https://ads.example/x", "",
       "image", true, true, std::nullopt, "||ads.example^$important"},
      {"exception alone", {"@@||ads.example^"}, "https://ads.example/x", "", "image", false, false, std::nullopt,
       std::nullopt},
      {"plain block", {"/banner/*/img^"}, "https://x.example/banner/a/img?x", "", "image", true, false, std::nullopt,
       "/banner/*/img^"},
      {"blocking rule needs document type", {"/banner/"}, "https://x.example/banner/", "", "document", false, false,
       std::nullopt, std::nullopt},
      {"exception applies to document without the type",
       {"||x.example^$document", "@@||x.example/ok"},
       "https://x.example/ok",
       "",
       "document",
       false,
       false,
       "@@||x.example/ok",
       "||x.example^$document"},
      {"third-party from another site", {"||cdn.example^$third-party"}, "https://cdn.example/a.js",
       "https://news.example/", "script", true, false, std::nullopt, "||cdn.example^$third-party"},
      {"third-party rule, same site", {"||cdn.example.com^$third-party"}, "https://cdn.example.com/a.js",
       "https://www.example.com/", "script", false, false, std::nullopt, std::nullopt},
      {"first-party rule", {"/track.js$first-party"}, "https://m.news.example.com/track.js", "https://news.example.com/",
       "script", true, false, std::nullopt, "/track.js$first-party"},
      {"include domain of a parent", {"/track.js$domain=news.example"}, "https://t.example/track.js",
       "https://m.news.example/", "script", true, false, std::nullopt, "/track.js$domain=news.example"},
      {"entity include", {"/track.js$domain=news.*"}, "https://t.example/track.js", "https://m.news.co.uk/",
       "script", true, false, std::nullopt, "/track.js$domain=news.*"},
      {"entity include, other name", {"/track.js$domain=news.*"}, "https://t.example/track.js",
       "https://m.mynews.co.uk/", "script", false, false, std::nullopt, std::nullopt},
      {"entity include is not the brand suffix", {"/track.js$domain=google.*"}, "https://t.example/track.js",
       "https://blog.google/", "script", false, false, std::nullopt, std::nullopt},
      {"entity include among hosts", {"||t.example^$domain=a.example|news.*"}, "https://t.example/x",
       "https://news.de/", "script", true, false, std::nullopt, "||t.example^$domain=a.example|news.*"},
      {"entity exclude", {"/track.js$domain=~news.*"}, "https://t.example/track.js", "https://www.news.fr/",
       "script", false, false, std::nullopt, std::nullopt},
      {"entity exclude, other site", {"/track.js$domain=~news.*"}, "https://t.example/track.js",
       "https://www.other.fr/", "script", true, false, std::nullopt, "/track.js$domain=~news.*"},
      {"entity exception", {"||t.example^", "@@||t.example^$domain=news.*"}, "https://t.example/x",
       "https://news.com/", "script", false, false, "@@||t.example^$domain=news.*", "||t.example^"},
      {"include domain, no source", {"/track.js$domain=news.example"}, "https://t.example/track.js", "", "script",
       false, false, std::nullopt, std::nullopt},
      {"exclude domain, no source", {"/track.js$domain=~news.example"}, "https://t.example/track.js", "", "script",
       true, false, std::nullopt, "/track.js$domain=~news.example"},
      {"exclude domain hit", {"/track.js$domain=~news.example"}, "https://t.example/track.js",
       "https://news.example/", "script", false, false, std::nullopt, std::nullopt},
      {"type option", {"/a.js$image"}, "https://t.example/a.js", "", "script", false, false, std::nullopt,
       std::nullopt},
      {"negated type option", {"/a.js$~image"}, "https://t.example/a.js", "", "script", true, false, std::nullopt,
       "/a.js$~image"},
      {"scheme from anchor", {"|http://$script"}, "https://t.example/a.js", "", "script", false, false,
       std::nullopt, std::nullopt},
      {"tagged rules need an enabled tag", {"||ads.example^$tag=extra"}, "https://ads.example/x", "", "image", false,
       false, std::nullopt, std::nullopt},
      {"no pattern, options only", {"$script,third-party"}, "https://any.example/x.js", "https://site.example/",
       "script", true, false, std::nullopt, "$script,third-party"},
      {"csp rules do not block", {"||ads.example^$csp=script-src 'none'"}, "https://ads.example/x", "", "document",
       false, false, std::nullopt, std::nullopt},
      // A URL short enough for the string's inline buffer (its scheme flags
      // once came from a dead stack frame).
      {"short URL", {"||a.co^"}, "https://a.co/", "", "script", true, false, std::nullopt, "||a.co^"},
      {"trailing dot does not escape a host rule", {"||tracker.example^"}, "https://tracker.example./x", "",
       "script", true, false, std::nullopt, "||tracker.example^"},
      {"trailing dot does not escape a right-anchored host", {"||tracker.example|"}, "https://tracker.example./",
       "", "script", true, false, std::nullopt, "||tracker.example|"},
      {"trailing dot on the source meets domain lists", {"/t.js$domain=news.example"}, "https://t.example/t.js",
       "https://news.example./", "script", true, false, std::nullopt, "/t.js$domain=news.example"},
      {"empty host part", {"||^$third-party,script"}, "https://a.example/x.js", "https://b.example/", "script",
       true, false, std::nullopt, "||^$third-party,script"},
      {"empty host part with wildcard", {"||*/ads/$script"}, "https://a.example/ads/x.js", "", "script", true,
       false, std::nullopt, "||*/ads/$script"},
      {"match-all exceptions cancel nothing", {"||ads.example^", "@@^", "@@*^", "@@||*^", "@@://"},
       "https://ads.example/x", "", "script", true, false, std::nullopt, "||ads.example^"},
      {"match-all blocking lines block nothing", {"^", "*^", "||*^", "://"}, "https://news.example/a.js", "",
       "script", false, false, std::nullopt, std::nullopt},
  };
  // For each row, a failure names the row through SCOPED_TRACE. The engine and request are rebuilt
  // each time, so no row's rules reach another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterEngine engine = engine_of(c.rules);
    const FilterRequest request = request_of(c.url, c.source, c.type);
    const NetworkCheckResult r = engine.check_network_request(request);
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(r.important, c.important);
    // exception carries the cancelling rule's text. filter keeps the blocking rule's text even
    // when the exception cancels it, as in the "rule and exception" row, where matched is false
    // but filter is set.
    EXPECT_EQ(r.exception, c.exception);
    EXPECT_EQ(r.filter, c.filter);
    // No table rule carries redirect or removeparam, so both results stay empty in every row.
    EXPECT_FALSE(r.redirect);
    EXPECT_FALSE(r.rewritten_url);
  }
}

// A rule is filed under one of its own tokens; a URL padded with hundreds of
// segments in front still presents that token to the index.
TEST(NetworkCheck, PaddedUrlMeetsPathRules) {
  // There are three rules: a path rule, a host rule that is limited to images, and an exception
  // for the path rule that applies only on ok.example pages.
  FilterEngine engine = engine_of({"/trackpixel.gif", "||ads.example^$image", "@@/trackpixel.gif$domain=ok.example"});
  for (const int segments : {0, 300, 5000}) {
    std::string padding;
    // The padding adds segments such as "/s0/s1/s2" for 3 segments. With i % 700, segment names
    // repeat once the count passes 700.
    for (int i = 0; i < segments; ++i) padding += "/s" + std::to_string(i % 700);
    const std::string url = "https://site.com" + padding + "/x/trackpixel.gif";
    // The source news.example is not in the exception's domain list, so the path rule blocks.
    const NetworkCheckResult r = engine.check_network_request(request_of(url, "https://news.example/", "image"));
    EXPECT_TRUE(r.matched) << segments << " segments";
    EXPECT_EQ(r.filter, "/trackpixel.gif") << segments << " segments";
    // The exception is found past the padding too.
    const NetworkCheckResult excepted =
        engine.check_network_request(request_of(url, "https://ok.example/", "image"));
    // With ok.example as the source, the exception cancels the block and is reported, at every
    // padding size.
    EXPECT_FALSE(excepted.matched) << segments << " segments";
    EXPECT_TRUE(excepted.exception) << segments << " segments";
  }
}

// Past the length bound nothing is parsed and the request is blocked
// whatever the lists say, exceptions included; at the bound it is checked.
TEST(NetworkCheck, OverLongUrlIsBlockedWithoutParsing) {
  FilterEngine engine = engine_of({"||ads.example^", "@@||ok.example^"});
  const std::string head = "https://ok.example/?q=";
  // at_bound is exactly kMaxUrlLength characters long, because the 'a' run fills whatever head
  // leaves.
  const std::string at_bound = head + std::string(FilterRequest::kMaxUrlLength - head.size(), 'a');
  const FilterRequest checked = request_of(at_bound, "", "image");
  EXPECT_FALSE(checked.over_long);
  // At the bound the URL is parsed as usual. No blocking rule names ok.example, so nothing
  // matches.
  EXPECT_FALSE(engine.check_network_request(checked).matched);
  const std::string ads = "https://ads.example/?q=" + std::string(FilterRequest::kMaxUrlLength, 'a');
  // All three URLs are past the bound. The first is one character over and on the excepted host.
  // The second is on the blocked host. The third has only '@' after the scheme. All must be
  // blocked the same way.
  for (const std::string& url : {at_bound + "a", ads, "https://" + std::string(FilterRequest::kMaxUrlLength, '@')}) {
    auto request = FilterRequest::create(url, "https://ok.example/", "image");
    // create still returns a request for over-long input; it only marks the request.
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->over_long);
    // An empty url and empty tokens show that no parsing took place.
    EXPECT_TRUE(request->url.empty());
    EXPECT_TRUE(request->tokens.empty());
    const NetworkCheckResult r = engine.check_network_request(*request);
    EXPECT_TRUE(r.matched);
    // The report names the fixed kOverLongUrlFilter text. No exception is consulted, even the one
    // for ok.example.
    EXPECT_EQ(r.filter, std::string(kOverLongUrlFilter));
    EXPECT_FALSE(r.exception);
  }
}

TEST(NetworkCheck, RuleTextWithoutRawLinesIsTheMask) {
  // With debug off, the engine reports the matched rule's mask, rendered by
  // network_filter_mask_text, instead of the rule line.
  FilterEngine engine = engine_of({"||ads.example^$image"}, /*debug=*/false);
  const NetworkCheckResult r = engine.check_network_request(request_of("https://ads.example/a.png", "", "image"));
  ASSERT_TRUE(r.matched);
  // The same line is parsed here so its mask text can be compared with the report.
  auto parsed = NetworkFilter::parse("||ads.example^$image", false);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(r.filter);
  EXPECT_EQ(*r.filter, network_filter_mask_text(parsed->mask));
  // The rendered mask holds only '0' and '1' and starts with '1'.
  EXPECT_EQ(r.filter->find_first_not_of("01"), std::string::npos);
  EXPECT_EQ(r.filter->front(), '1');
}

TEST(NetworkCheck, FusedRuleReportsItsMembers) {
  // The two rules differ in one character. The report for the second must contain that member's
  // text, whatever else it lists.
  FilterEngine engine = engine_of({"/adframe1.", "/adframe2."});
  const NetworkCheckResult r = engine.check_network_request(request_of("https://x.example/adframe2.html", "", "image"));
  ASSERT_TRUE(r.matched);
  ASSERT_TRUE(r.filter);
  EXPECT_NE(r.filter->find("/adframe2."), std::string::npos);
}

TEST(NetworkCheck, HostRuleWithoutStoredHostPart) {
  // A "||" rule that reaches the buffer without a host part behaves as the
  // empty host part instead of stopping the program.
  auto parsed = NetworkFilter::parse("||ads^$third-party", true);
  ASSERT_TRUE(parsed);
  // The parsed rule is copied and its hostname dropped, which gives a "||" rule with no stored
  // host part.
  NetworkFilter rule = parsed.value();
  rule.hostname.reset();
  FilterSet set(true);
  set.network_filters.push_back(rule);
  auto built = FilterEngine::from_filter_set(std::move(set), true);
  ASSERT_TRUE(built);
  const NetworkCheckResult r =
      built.value().check_network_request(request_of("https://x.example/ads/1", "https://site.example/", "image"));
  // The rule acts as an empty host part: any third-party image request matches, here x.example
  // from site.example.
  EXPECT_TRUE(r.matched);
}

TEST(NetworkCheck, TaggedRulesFollowTheEnabledTags) {
  FilterEngine engine = engine_of({"||ads.example^$tag=extra", "@@||ads.example/ok$tag=extra"});
  const FilterRequest blocked = request_of("https://ads.example/x", "", "image");
  const FilterRequest excepted = request_of("https://ads.example/ok", "", "image");
  // A rule with a tag is skipped while its tag is not in enabled_tags.
  EXPECT_FALSE(engine.check_network_request(blocked).matched);
  // enabled_tags is live blocker state, so the next check sees the tag without rebuilding the
  // engine.
  engine.blocker_state().enabled_tags.insert("extra");
  EXPECT_TRUE(engine.check_network_request(blocked).matched);
  // Enabling the tag also activates the tagged exception, which then cancels the now-active block
  // for /ok.
  const NetworkCheckResult r = engine.check_network_request(excepted);
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.exception, "@@||ads.example/ok$tag=extra");
}

TEST(BucketLookup, RuleUnderSeveralKeysIsListedPerKey) {
  // Filed under both of its domains; a source under both presents both keys.
  FilterEngine engine = engine_of({"/x.js$domain=a.com|x.a.com"});
  BlockerState& state = engine.blocker_state();
  // The lambda counts the bucket entries the lookup returns for a script request from the given
  // source page.
  auto count = [&](const std::string& source) {
    const FilterRequest request = request_of("https://cdn.example/x.js", source, "script");
    const RequestContext ctx(request, engine.data());
    return bucket_check_all(NetworkBucket::Filters, ctx, nullptr, state.regex_manager).size();
  };
  // y.x.a.com lies under both a.com and x.a.com, so the one rule is listed once per key, twice in
  // all. b.a.com gives only the a.com key, and b.com and an empty source give none.
  EXPECT_EQ(count("https://y.x.a.com/"), 2u);
  EXPECT_EQ(count("https://b.a.com/"), 1u);
  EXPECT_EQ(count("https://b.com/"), 0u);
  EXPECT_EQ(count(""), 0u);
}

// --- redirects -------------------------------------------------------------

std::shared_ptr<const ResourceStorage> named_resources(const std::vector<std::string>& names) {
  // Each name becomes a text resource whose content is the name itself, so a redirect's data URL
  // holds base64 of the chosen name.
  auto backend = std::make_unique<InMemoryResourceStorage>();
  for (const auto& n : names) {
    Resource r;
    r.name = n;
    r.kind = ResourceKind::Text;
    r.content = n;
    backend->add(std::move(r));
  }
  return std::make_shared<ResourceStorage>(std::move(backend));
}

// The rows show these rules. The highest number after the last colon wins, and a tie goes to the
// earlier rule ("a:5", "b:5" gives a). A suffix that is not a number stays in the name ("c:+"). A
// negative priority loses to the default 0 ("d:-3" against "g"). An exception for "a" removes the
// rule "a" but not "a:5". When the winner is missing from storage, no redirect is made at all, and
// the choice does not fall back to a.
TEST(NetworkCheck, RedirectPriority) {
  struct Case {
    std::vector<std::string> values;  // redirect values, in list order
    std::vector<std::string> exceptions;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {{"a:5", "b:10"}, {}, "b"},
      {{"a:5", "b:5"}, {}, "a"},
      {{"c:+"}, {}, "c:+"},
      {{"c:"}, {}, "c:"},
      {{"c:x"}, {}, "c:x"},
      {{"d:-3", "g"}, {}, "g"},
      {{"e:f:7", "g"}, {}, "e:f"},
      {{"a", "b:1"}, {"a"}, "b"},
      {{"a:5"}, {"a"}, "a"},
      {{"a"}, {"a"}, std::nullopt},
      {{"unknown:9", "a"}, {}, std::nullopt},  // the winner is not in the storage
  };
  auto storage = named_resources({"a", "b", "c:+", "c:", "c:x", "g", "e:f"});
  for (const auto& c : cases) {
    std::vector<std::string> rules;
    // Each value becomes a blocking image rule for r.example. Each exception value becomes the
    // matching "@@" rule.
    for (const auto& v : c.values) rules.push_back("||r.example^$image,redirect=" + v);
    for (const auto& v : c.exceptions) rules.push_back("@@||r.example^$image,redirect=" + v);
    FilterEngine engine = engine_of(rules);
    // blocker_check takes the storage explicitly, so the named resources above are the ones
    // searched.
    const NetworkCheckResult r =
        blocker_check(engine.blocker_state(), request_of("https://r.example/x.gif", "", "image"), *storage);
    SCOPED_TRACE(rules.front());
    if (c.chosen)
      EXPECT_EQ(r.redirect, "data:text/plain;base64," + base64_encode(*c.chosen));
    else
      EXPECT_EQ(r.redirect, std::nullopt);
  }
}

TEST(NetworkCheck, RedirectWithEngineStorageIsAbsent) {
  FilterEngine engine = engine_of({"||r.example^$image,redirect=1x1.gif"});
  // The rule still blocks through check_network_request. Its redirect value finds no resource
  // there, so no redirect is reported.
  const NetworkCheckResult r = engine.check_network_request(request_of("https://r.example/x.gif", "", "image"));
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.redirect, std::nullopt);
}

TEST(RedirectPriority, Values) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"a:5", "a", 5},         {"a", "a", 0},
      {"c:+", "c:+", 0},       {"c:", "c:", 0},
      {"c:x", "c:x", 0},       {"d:-3", "d", -3},
      {"e:f:7", "e:f", 7},     {"x:+5", "x", 5},
      {"x:+-3", "x:+-3", 0},   {"x:--3", "x:--3", 0},
      {"x:5a", "x:5a", 0},     {"x:2147483647", "x", 2147483647},
      {"x:2147483648", "x:2147483648", 0}, {"x:-2147483648", "x", -2147483647 - 1},
      {":3", "", 3},
  };
  // The rows show that the suffix after the last colon counts only when it is decimal, within int
  // range and has at most one leading sign. "x:+5" gives 5. "x:+-3", "x:5a" and "x:2147483648"
  // stay whole names with priority 0. INT_MIN is accepted, and ":3" gives an empty name with
  // priority 3.
  for (const auto& [value, name, priority] : cases) {
    const RedirectChoice c = parse_redirect_priority(value);
    EXPECT_EQ(c.name, name) << value;
    EXPECT_EQ(c.priority, priority) << value;
  }
}

// --- parameter removal -----------------------------------------------------

TEST(NetworkCheck, RemoveParam) {
  struct Case {
    std::string url;
    std::optional<std::string> rewritten;
  };
  // The rows show that only parameters named exactly utm that have a non-empty value are removed.
  // UTM, "utm=" and a bare "utm" stay. The fragment is kept, and the '?' goes when nothing is
  // left. Empty parts and a trailing '&' are kept. A "?" inside the fragment is not a query.
  // nullopt means no rewrite.
  const std::vector<Case> cases = {
      {"https://x.example/p?utm=1&x=2#top", "https://x.example/p?x=2#top"},
      {"https://x.example/p?utm=1#top", "https://x.example/p#top"},
      {"https://x.example/p?utm=1", "https://x.example/p"},
      {"https://x.example/p?utm=1&a=b&utm=2&", "https://x.example/p?a=b&"},
      {"https://x.example/p?a=1&&utm=2", "https://x.example/p?a=1&"},
      {"https://x.example/p?utm=&x=2", std::nullopt},
      {"https://x.example/p?utm&x=2", std::nullopt},
      {"https://x.example/p?UTM=1", std::nullopt},
      {"https://x.example/p#utm=1", std::nullopt},
      {"https://x.example/p", std::nullopt},
      {"https://x.example/p?x=1#a?utm=1", std::nullopt},
      {"https://x.example/p?x=a=b&utm=1", "https://x.example/p?x=a=b"},
  };
  FilterEngine engine = engine_of({"$removeparam=utm"});
  for (const auto& c : cases) {
    const NetworkCheckResult r = engine.check_network_request(request_of(c.url, "", "document"));
    EXPECT_EQ(r.rewritten_url, c.rewritten) << c.url;
    // A removeparam rule rewrites the URL but never marks the request as matched.
    EXPECT_FALSE(r.matched) << c.url;
  }
}

TEST(NetworkCheck, RemoveParamUsesCallerText) {
  // The query is cut from the caller's URL text, not the normalised one.
  FilterEngine engine = engine_of({"$removeparam=utm"});
  const NetworkCheckResult r =
      engine.check_network_request(request_of("HTTPS://X.example/P?utm=1&q=A%20b", "", "document"));
  // Case and percent escapes of the kept parts come through unchanged.
  EXPECT_EQ(r.rewritten_url, "HTTPS://X.example/P?q=A%20b");
}

TEST(NetworkCheck, RemoveParamAndBlockingRules) {
  const std::string url = "https://x.example/p?utm=1&x=2";
  FilterEngine plain = engine_of({"$removeparam=utm", "||x.example^$document"});
  const NetworkCheckResult blocked = plain.check_network_request(request_of(url, "", "document"));
  // A plain block and a rewrite are both reported.
  EXPECT_TRUE(blocked.matched);
  EXPECT_EQ(blocked.rewritten_url, "https://x.example/p?x=2");

  FilterEngine important = engine_of({"$removeparam=utm", "||x.example^$document,important"});
  const NetworkCheckResult settled = important.check_network_request(request_of(url, "", "document"));
  // An important block settles the request, and no rewrite is reported alongside it.
  EXPECT_TRUE(settled.matched && settled.important);
  EXPECT_EQ(settled.rewritten_url, std::nullopt);

  FilterEngine two = engine_of({"$removeparam=utm", "$removeparam=x"});
  // Two removeparam rules both apply. Removing utm and x empties the query, so the '?' is dropped
  // too.
  EXPECT_EQ(two.check_network_request(request_of(url, "", "document")).rewritten_url, "https://x.example/p");
}

TEST(QueryParams, SplitAndJoin) {
  // A part without '=' gets no name and keeps its whole text as the value. The value keeps any
  // further '='. The trailing '&' adds an empty last part.
  auto params = split_query_params("a=1&b&c=x=y&");
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].name, "a");
  EXPECT_EQ(params[0].value, "1");
  EXPECT_EQ(params[1].name, std::nullopt);
  EXPECT_EQ(params[1].value, "b");
  EXPECT_EQ(params[2].name, "c");
  EXPECT_EQ(params[2].value, "x=y");
  EXPECT_EQ(params[3].name, std::nullopt);
  EXPECT_EQ(params[3].value, "");
  for (const auto& p : params) EXPECT_TRUE(p.keep);
  EXPECT_EQ(join_query_params(params, "&"), "a=1&b&c=x=y&");
  // Even an empty query gives one empty part.
  EXPECT_EQ(split_query_params("").size(), 1u);

  params[0].keep = false;
  params[3].keep = false;
  // Only parts marked keep are joined, with the given separator, and a named part is written as
  // name=value.
  EXPECT_EQ(join_query_params(params, ";"), "b;c=x=y");
  for (auto& p : params) p.keep = false;
  EXPECT_EQ(join_query_params(params, "&"), "");
}

// --- generic hide ----------------------------------------------------------

TEST(GenericHide, ExceptedPageOnly) {
  FilterEngine engine = engine_of({"@@||site.example^$generichide", "||site.example^$document"});
  auto page = [&](const std::string& url) {
    // The page is its own source, so the request's source and URL are the same page.
    return check_generic_hide(engine.blocker_state(), request_of(url, url, "document"));
  };
  EXPECT_TRUE(page("https://site.example/"));
  // The generichide exception covers subdomains of site.example, and the blocking $document rule
  // does not prevent the result.
  EXPECT_TRUE(page("https://www.site.example/a"));
  EXPECT_FALSE(page("https://other.example/"));
}

}  // namespace
}  // namespace filter_engine
