// Cosmetic resources of a page: host and entity hashes, exceptions,
// generic selectors and generichide, procedural rules and scriptlets.
#include "filter_engine/cosmetic_resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_engine/request.h"
#include "filter_engine/seahash.h"
#include "query_test_support.h"

namespace filter_engine {
namespace {

using testing::engine_of;

// True when the selector text is among the hide selectors.
bool hides(const CosmeticResources& r, const std::string& s) { return r.hide_selectors.contains(s); }

// The host and entity hash lists are compared in full, order included, against hashes computed
// from the expected names.
TEST(CosmeticHashes, HostAndEntity) {
  // a.b.c.co.uk: registrable domain c.co.uk (starts at byte 4).
  EXPECT_EQ(cosmetic_host_hashes("a.b.c.co.uk", 4),
            (std::vector<std::uint64_t>{seahash("c.co.uk"), seahash("b.c.co.uk"), seahash("a.b.c.co.uk")}));
  // Entity key of a name's SeaHash, the form the entity keys are expected in.
  auto ek = [](const char* name) { return entity_key(seahash(name)); };
  // Plain names shortest first, then their entity keys in the same order, then the public suffix.
  EXPECT_EQ(cosmetic_entity_hashes("a.b.c.co.uk", 4),
            (std::vector<std::uint64_t>{seahash("c"), seahash("b.c"), seahash("a.b.c"), ek("c"), ek("b.c"), ek("a.b.c"),
                                        seahash("co.uk")}));
  // A host that is its own registrable domain gives one hash only.
  EXPECT_EQ(cosmetic_host_hashes("example.com", 0), (std::vector<std::uint64_t>{seahash("example.com")}));
  EXPECT_EQ(cosmetic_entity_hashes("example.com", 0),
            (std::vector<std::uint64_t>{seahash("example"), ek("example"), seahash("com")}));
  // A host with no entity keys gives no entity hashes at all, not even the plain name.
  EXPECT_TRUE(cosmetic_entity_hashes("localhost", 0).empty());
}

// Each case builds an engine from its rules and asks for the cosmetic resources of its page URL.
TEST(CosmeticResources, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::string page;
    // Selectors that must be in hide_selectors.
    std::vector<std::string> hidden;
    // Selectors that must not be in hide_selectors.
    std::vector<std::string> not_hidden;
    // The exact set of exception selectors; its size is checked as well.
    std::vector<std::string> exceptions;
    // Whether a generichide network rule applies to the page.
    bool generichide;
  };
  const std::vector<Case> cases = {
      {"domain rule excepted for the full host",
       {"example.com##.ad", "sub.example.com#@#.ad"},
       "https://sub.example.com/page",
       {},
       {".ad"},
       {".ad"},
       false},
      {"domain rule on a subdomain", {"example.com##.ad"}, "https://a.b.example.com/", {".ad"}, {}, {}, false},
      {"rule of another host", {"other.com##.ad"}, "https://example.com/", {}, {".ad"}, {}, false},
      {"generic selector excepted for the host",
       {"##div.banner", "site.example.com#@#div.banner"},
       "https://site.example.com/",
       {},
       {"div.banner"},
       {"div.banner"},
       false},
      {"generic selector elsewhere",
       {"##div.banner", "site.example.com#@#div.banner"},
       "https://other.example.com/",
       {"div.banner"},
       {},
       {},
       false},
      {"generichide drops generic selectors only",
       {"@@||site.example.com^$generichide", "##div.banner", "site.example.com##.own"},
       "https://site.example.com/",
       {".own"},
       {"div.banner"},
       {},
       true},
      {"entity rule under every suffix", {"example.*##.ent"}, "https://www.example.co.uk/", {".ent"}, {}, {}, false},
      {"entity rule, other suffix", {"example.*##.ent"}, "https://example.de/", {".ent"}, {}, {}, false},
      {"entity rule, other name", {"example.*##.ent"}, "https://example2.de/", {}, {".ent"}, {}, false},
      {"rule on a bare public suffix", {"com##.sfx"}, "https://a.b.com/", {".sfx"}, {}, {}, false},
      // "google" is a public suffix of its own: blog.google is not google.*.
      {"entity rule off the brand's own suffix", {"google.*##.ent"}, "https://blog.google/", {}, {".ent"}, {}, false},
      {"entity rule on a subdomain", {"google.*##.ent"}, "https://www.google.co.uk/", {".ent"}, {}, {}, false},
      {"host rule on a brand suffix", {"google##.sfx"}, "https://blog.google/", {".sfx"}, {}, {}, false},
      // A host rule for a bare name meets the name of the host, as it always has.
      {"host rule for a bare name", {"ticketmaster##.x"}, "https://www.ticketmaster.de/", {".x"}, {}, {}, false},
      {"entity exception", {"example.*##.ent", "example.*#@#.ent"}, "https://example.de/", {}, {".ent"}, {".ent"},
       false},
      {"excluded entity of a generic rule", {"~example.*##.gen"}, "https://example.fr/", {}, {".gen"}, {".gen"},
       false},
      {"excluded host of a host rule",
       {"example.com,~shop.example.com##.promo"},
       "https://shop.example.com/",
       {},
       {".promo"},
       {".promo"},
       false},
      {"trailing dot on the page host", {"example.com##.ad"}, "https://www.example.com./", {".ad"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases run in one test.
    SCOPED_TRACE(c.name);
    FilterEngine engine = engine_of(c.rules);
    const CosmeticResources r = engine.url_cosmetic_resources(c.page);
    for (const auto& s : c.hidden) EXPECT_TRUE(hides(r, s)) << s;
    for (const auto& s : c.not_hidden) EXPECT_FALSE(hides(r, s)) << s;
    for (const auto& s : c.exceptions) EXPECT_TRUE(r.exceptions.contains(s)) << s;
    // The size check makes the list exact, so an exception the case does not name fails it.
    EXPECT_EQ(r.exceptions.size(), c.exceptions.size());
    EXPECT_EQ(r.generichide, c.generichide);
    // The engine from engine_of has an empty resource storage, so no case yields a script.
    EXPECT_EQ(r.injected_script, "");
  }
}

TEST(CosmeticResources, ActionRulesAndTheirExceptions) {
  // A style and a remove action on the site, and an exception of the style rule on one subdomain
  // only.
  FilterEngine engine = engine_of({"site.example.com##.y:style(color: red)", "site.example.com##.x:remove()",
                                   "a.site.example.com#@#.y:style(color: red)"});
  // Procedural actions are compared as whole JSON texts, so key order and spacing of their
  // serialised form matter.
  const std::string style = R"({"selector":[{"type":"css-selector","arg":".y"}],"action":{"type":"style","arg":"color: red"}})";
  const std::string remove = R"({"selector":[{"type":"css-selector","arg":".x"}],"action":{"type":"remove"}})";
  const CosmeticResources site = engine.url_cosmetic_resources("https://site.example.com/");
  EXPECT_EQ(site.procedural_actions, (std::unordered_set<std::string>{style, remove}));
  // Action rules land in procedural_actions and never among the plain hide selectors.
  EXPECT_TRUE(site.hide_selectors.empty());

  const CosmeticResources sub = engine.url_cosmetic_resources("https://a.site.example.com/");
  // On the subdomain the exception drops only the style action with the same text; the remove
  // action still applies there.
  EXPECT_EQ(sub.procedural_actions, (std::unordered_set<std::string>{remove}));
}

// An empty string, text with no scheme, host:port without a scheme and a URL over the length limit
// must all give empty resources.
TEST(CosmeticResources, UnusablePageUrlGivesNothing) {
  // "##div.banner" is what a page on no host would get.
  FilterEngine engine = engine_of({"##.banner", "##div.banner", "example.com##.ad"});
  // The prefix alone pushes the length past kMaxUrlLength.
  const std::string over_long = "https://example.com/?q=" + std::string(FilterRequest::kMaxUrlLength, 'a');
  for (const std::string& url : {std::string(), std::string("not a url"), std::string("example.com:443"), over_long}) {
    // Only the first 40 characters are traced, so the over-long URL does not flood the output.
    SCOPED_TRACE(url.substr(0, 40));
    const CosmeticResources r = engine.url_cosmetic_resources(url);
    EXPECT_TRUE(r.hide_selectors.empty());
    EXPECT_TRUE(r.procedural_actions.empty());
    EXPECT_TRUE(r.exceptions.empty());
    EXPECT_EQ(r.injected_script, "");
    // Not even generichide is reported for such URLs.
    EXPECT_FALSE(r.generichide);
  }
}

// Scriptlets resolve only against a filled storage; the engine's own is empty.
std::shared_ptr<const ResourceStorage> scriptlet_storage() {
  // Two templates: open.js with no permission set and locked.js with permission 0x3.
  auto backend = std::make_unique<InMemoryResourceStorage>();
  Resource open;
  open.name = "open.js";
  open.kind = ResourceKind::Template;
  // "{{1}}" is filled from the first scriptlet argument: "+js(open, a)" yields "open(a)".
  open.content = "open({{1}})";
  backend->add(open);
  Resource locked;
  locked.name = "locked.js";
  locked.kind = ResourceKind::Template;
  // The Scriptlets test shows locked.js resolving for merged permissions 1 and 2, and not for
  // permission 1 alone.
  locked.permission = 0x3;
  locked.content = "locked()";
  backend->add(locked);
  return std::make_shared<ResourceStorage>(std::move(backend));
}

// Each inner list is parsed with its own permission bit, 1 for the first, 2 for the second, 4 for
// the third, and the resources are asked for the bare host.
CosmeticResources scripts_for(const std::vector<std::vector<std::string>>& lists_by_permission, const char* host) {
  FilterSet set(true);
  std::uint8_t permission = 1;
  for (const auto& lines : lists_by_permission) {
    ListParseOptions options;
    options.permissions = permission;
    // The shift runs after the options are set, so the first list keeps bit 1.
    permission = static_cast<std::uint8_t>(permission << 1);
    set.add_filters(lines, options);
  }
  auto built = FilterEngine::from_filter_set(std::move(set), true);
  EXPECT_TRUE(built);
  auto storage = scriptlet_storage();
  // Calls hostname_cosmetic_resources directly with the filled storage and generichide off,
  // bypassing URL parsing and the engine's own storage.
  return hostname_cosmetic_resources(built.value().data(), *storage, host, false);
}

TEST(CosmeticResources, Scriptlets) {
  // Both rules reach x.site.example.com, one through the site's hash and one through the
  // registrable domain's.
  auto both = scripts_for({{"site.example.com##+js(open, a)"}, {"example.com##+js(open, b)"}}, "x.site.example.com");
  EXPECT_NE(both.injected_script.find("open(a)"), std::string::npos);
  EXPECT_NE(both.injected_script.find("open(b)"), std::string::npos);

  // One text from lists of permission 1 and 2 ends as one entry holding 3.
  auto merged = scripts_for({{"site.example.com##+js(locked)"}, {"example.com##+js(locked)"}}, "site.example.com");
  // A resolved scriptlet is wrapped in try and an empty catch before it is returned.
  EXPECT_EQ(merged.injected_script, "try {\nlocked()\n} catch ( e ) { }\n");
  auto alone = scripts_for({{"site.example.com##+js(locked)"}}, "site.example.com");
  // With only permission 1 collected, locked.js does not resolve.
  EXPECT_EQ(alone.injected_script, "");

  // An empty uninject entry removes every scriptlet of the page, whichever
  // hash brought it.
  auto cleared = scripts_for({{"example.com##+js(open, a)", "site.example.com##+js(open, b)",
                               "x.site.example.com#@#+js()"}},
                             "x.site.example.com");
  // The empty uninject entry also removes the rule that came in through the example.com hash.
  EXPECT_EQ(cleared.injected_script, "");
  auto one_removed = scripts_for({{"example.com##+js(open, a)", "site.example.com##+js(open, b)",
                                   "x.site.example.com#@#+js(open, a)"}},
                                 "x.site.example.com");
  // An uninject entry with a text removes only the scriptlet of that exact text.
  EXPECT_EQ(one_removed.injected_script.find("open(a)"), std::string::npos);
  EXPECT_NE(one_removed.injected_script.find("open(b)"), std::string::npos);

  // The engine's own storage is empty: the rules are gathered, nothing resolves.
  FilterEngine engine = engine_of({"site.example.com##+js(open, a)"});
  // The rule is still collected, but the engine's empty storage resolves nothing.
  EXPECT_EQ(engine.url_cosmetic_resources("https://site.example.com/").injected_script, "");
}

}  // namespace
}  // namespace filter_engine
