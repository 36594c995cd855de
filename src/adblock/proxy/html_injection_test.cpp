/*
 * Checks inject_cosmetics on pages written in a shorthand where single letters stand for the
 * injected elements. It also checks the text of each element, the escaping that keeps selectors
 * and scriptlets inside their element, the case-blind tag search, and the byte ranges reported for
 * insertions. Expected pages come from expand(), which uses the same element functions, so the
 * position tests do not depend on element text; ElementTexts pins that text on its own.
 */
#include "adblock/proxy/html_injection.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::adblock::proxy {
namespace {

const std::string kCss = ".ad { display: none !important; }\n";

// S: style element, W: shield element, P: scriptlet element ("run()").
std::string expand(std::string_view pattern) {
  std::string out;
  // Every capital S, W or P is replaced, so an expected string must spell its tags without those
  // capitals; the upper-case row gets by with HTML, HEAD, TITLE and BODY.
  for (char c : pattern) {
    if (c == 'S')
      out += style_element(kCss);
    else if (c == 'W')
      out += shield_element();
    else if (c == 'P')
      out += scriptlet_element("run()");
    else
      out += c;
  }
  return out;
}

TEST(InjectCosmetics, PositionTable) {
  struct Case {
    const char* page;
    bool selectors;
    bool scriptlet;
    const char* expected;  // in the letters of expand()
  };
  // As the rows show, with a head tag the scriptlet and then the shield go right after its opening
  // tag, and the style goes right before its closing tag; the style comes only with selectors and
  // the scriptlet only with a scriptlet.
  const Case cases[] = {
      {"<html><head><title>t</title></head><body>x</body></html>", true, true,
       "<html><head>PW<title>t</title>S</head><body>x</body></html>"},
      {"<html><head><title>t</title></head><body>x</body></html>", true, false,
       "<html><head>W<title>t</title>S</head><body>x</body></html>"},
      {"<html><head><title>t</title></head></html>", false, true, "<html><head>PW<title>t</title></head></html>"},
      {"<HTML><HEAD><TITLE>t</TITLE></HEAD><BODY>x</BODY></HTML>", true, true,
       "<HTML><HEAD>PW<TITLE>t</TITLE>S</HEAD><BODY>x</BODY></HTML>"},
      {"<html><head lang=\"en\"><meta></head><body></body>", true, true,
       "<html><head lang=\"en\">PW<meta>S</head><body></body>"},
      // Only a body: style before it, both scripts at the very start.
      {"<html><body class=\"x\">y</body></html>", true, true, "PW<html>S<body class=\"x\">y</body></html>"},
      // Neither: everything at the start, scriptlet, shield, style.
      {"just text", true, true, "PWSjust text"},
      {"", true, false, "WS"},
      // "<head " without a closing ">": no scripts, the style still goes in.
      {"<html><head lang=en", true, true, "S<html><head lang=en"},
      {"<html><head lang=en", false, true, "<html><head lang=en"},
      // "<header>" is not a head tag.
      {"<body><header>h</header></body>", true, false, "WS<body><header>h</header></body>"},
      // Only the first of each tag counts.
      {"<head></head><head></head>", true, true, "<head>PWS</head><head></head>"},
  };
  for (const auto& c : cases) {
    CosmeticInjection injection;
    // An empty hide_selectors is what leaves the style element out of the rows whose selectors
    // flag is false.
    if (c.selectors) injection.hide_selectors = {".ad"};
    if (c.scriptlet) injection.scriptlet = "run()";
    EXPECT_EQ(inject_cosmetics(c.page, injection), expand(c.expected)) << c.page;
  }
}

TEST(InjectCosmetics, ElementTexts) {
  EXPECT_EQ(style_element("a { display: none !important; }\n"),
            "\n<style id=\"quorvel-cosmetic\">\na { display: none !important; }\n</style>\n");
  EXPECT_EQ(scriptlet_element("x()"), "\n<script id=\"quorvel-scriptlet\">x()</script>\n");
  EXPECT_EQ(shield_element(), "\n<script id=\"quorvel-webrtc-shield\">" + std::string(kWebrtcShieldScript) +
                                  "</script>\n");
}

TEST(InjectCosmetics, PositionsAreByteOffsetsOfThePage) {
  // U+0130 lower-cases to two code points; a search on a lowered copy would
  // drift by a byte per character.
  const std::string prefix = "<!-- \xC4\xB0\xC4\xB0\xC4\xB0 -->";
  // Aggregate order: hide selectors, the styled rules (empty here), then the scriptlet.
  CosmeticInjection injection{{".ad"}, {}, "run()"};
  EXPECT_EQ(inject_cosmetics(prefix + "<head><b></head>", injection), prefix + expand("<head>PW<b>S</head>"));
}

TEST(StyleSheetContent, OneRulePerSelector) {
  CosmeticInjection one{{"#banner"}, {}, ""};
  EXPECT_EQ(style_sheet_content(one), "#banner { display: none !important; }\n");

  CosmeticInjection two{{".a", "div:has-text(x)"}, {}, ""};
  // A selector the browser rejects loses only its own rule.
  EXPECT_EQ(style_sheet_content(two),
            ".a { display: none !important; }\ndiv:has-text(x) { display: none !important; }\n");

  // A styled rule's declarations are joined with "; " and the rule ends with " !important; }", as
  // the expected text shows.
  CosmeticInjection styled{{}, {{".x", {"color: red", "top: 0"}}}, ""};
  EXPECT_EQ(style_sheet_content(styled), ".x { color: red; top: 0 !important; }\n");
}

TEST(StyleSheetContent, SelectorsCannotCloseTheStyleElement) {
  CosmeticInjection injection{{"a[title=\"</style><script>alert(1)</script>\"]"}, {}, ""};
  const std::string page = inject_cosmetics("<head></head>", injection);
  // The selector must still be present, with each '<' written as the CSS escape \3c followed by a
  // space, so no "</style>" reaches the page.
  EXPECT_EQ(page.find("</style><script>"), std::string::npos);
  EXPECT_NE(page.find("a[title=\"\\3c /style>\\3c script>alert(1)\\3c /script>\"]"), std::string::npos) << page;
}

TEST(ScriptletElement, CannotCloseTheScriptElement) {
  // "</script" becomes "<\/script" in any letter case, whether or not a '>' follows it.
  const std::string element = scriptlet_element("var s='</script><img src=x>';var t=\"</SCRIPT \";");
  EXPECT_EQ(element, "\n<script id=\"quorvel-scriptlet\">var s='<\\/script><img src=x>';var t=\"<\\/SCRIPT \";"
                     "</script>\n");
  // Other "</" texts stay as they are.
  EXPECT_EQ(scriptlet_element("a</b"), "\n<script id=\"quorvel-scriptlet\">a</b</script>\n");
}

TEST(FindIgnoreCase, Table) {
  EXPECT_EQ(find_ignore_case("xx<HeAd>", "<head>"), 2u);
  // A match must be whole: a needle that only starts at the end of the haystack gives nullopt, as
  // does an empty haystack.
  EXPECT_EQ(find_ignore_case("<hea", "<head>"), std::nullopt);
  EXPECT_EQ(find_ignore_case("", "<head>"), std::nullopt);
  // The result is a byte offset: two non-ASCII bytes before the tag put it at 2.
  EXPECT_EQ(find_ignore_case("\xC3\xA9<BODY", "<body"), 2u);
}

TEST(InjectCosmetics, RangesCoverExactlyTheElements) {
  CosmeticInjection injection{{".ad", "#x"}, {}, "go()"};
  const std::string page = "<html><head><title>t</title></head><body>x</body></html>";
  const InjectedPage injected = inject_cosmetics_with_ranges(page, injection);
  // Three ranges: the scriptlet, the shield, and one style element that holds both selectors.
  ASSERT_EQ(injected.inserted.size(), 3u);
  std::string rest = injected.text;
  auto ranges = injected.inserted;
  // Offsets point into the injected text, so erasing from the highest one down keeps the lower
  // ones valid; what remains must be the page exactly.
  std::sort(ranges.begin(), ranges.end(), [](auto a, auto b) { return a.offset > b.offset; });
  for (const auto& r : ranges) rest.erase(r.offset, r.length);
  EXPECT_EQ(rest, page);
}

}  // namespace
}  // namespace quorvel::adblock::proxy
