// The bucket index against a brute-force scan of every stored rule: every
// rule the index finds is one the scan finds, and on corpora whose rules
// and URLs are built from whole tokens the two find the same rules.
#include "filter_engine/network_lookup.h"

#include <gtest/gtest.h>

#include "fixture_lists_test_support.h"

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filter_engine/filter_engine.h"
#include "filter_engine/network_builder.h"

namespace filter_engine {
namespace {

// The buckets compare walks for each request. Each bucket is compared on its own, so a rule found
// in one bucket cannot make up for its absence from another.
constexpr NetworkBucket kQueriedBuckets[] = {NetworkBucket::Exceptions,  NetworkBucket::Importants,
                                             NetworkBucket::Redirects,   NetworkBucket::RemoveParam,
                                             NetworkBucket::Filters,     NetworkBucket::GenericHide,
                                             NetworkBucket::Tagged};

// One query as plain strings. If FilterRequest::create rejects it, compare skips it, and it counts
// toward neither the hits nor the disagreements.
struct Request {
  std::string url, source, type;
};

// Request types are drawn at random, so rules with type options (such as "$script,image" or
// "$important,xhr") meet both types they accept and types they refuse.
const char* const kTypes[] = {"document", "subdocument", "script", "stylesheet", "image", "font", "media",
                              "object", "xhr", "websocket", "ping", "other"};

// Totals over every request and every queried bucket. Because compare checks that each bucket's
// index set lies inside its scan set, equal totals here mean that every bucket found the same set.
struct Comparison {
  std::size_t index_hits = 0;
  std::size_t scan_hits = 0;
  // A request counts once, however many of its buckets differ.
  std::size_t disagreements = 0;  // requests where the scan found more
};

// Compares the two lookups bucket by bucket; fails on any index hit the
// scan does not have.
Comparison compare(FilterEngine& engine, const std::vector<Request>& requests) {
  Comparison out;
  BlockerState& state = engine.blocker_state();
  // The tag set {"t1"} is what lets the "$tag=t1" rules of the first corpus be reached in the
  // Tagged bucket.
  TagSet tags{"t1"};
  for (const auto& q : requests) {
    auto request = FilterRequest::create(q.url, q.source, q.type);
    if (!request) continue;
    const RequestContext ctx(*request, engine.data());
    bool differs = false;
    for (NetworkBucket b : kQueriedBuckets) {
      // Rules are compared by pointer, so the walks agree only when they yield the same stored
      // rule. A rule matched twice by one walk counts once.
      std::set<const fb::FlatNetworkFilter*> by_index, by_scan;
      for (const auto& m : bucket_check_all(b, ctx, &tags, state.regex_manager, LookupMode::Index))
        by_index.insert(m.rule);
      for (const auto& m : bucket_check_all(b, ctx, &tags, state.regex_manager, LookupMode::LinearScan))
        by_scan.insert(m.rule);
      // Only "index is a subset of scan" fails the test here. The reverse gap is only counted,
      // because on real rules the scan may find more.
      for (const auto* rule : by_index) {
        EXPECT_TRUE(by_scan.contains(rule)) << "index hit missing from the scan: "
                                            << (rule->raw_line() ? rule->raw_line()->str() : "?") << " on " << q.url;
      }
      out.index_hits += by_index.size();
      out.scan_hits += by_scan.size();
      differs |= by_index != by_scan;
    }
    if (differs) ++out.disagreements;
  }
  return out;
}

// Parses the lines into a FilterSet with no extra arguments and compiles it into an engine; the
// test reports a failed build.
FilterEngine build(const std::vector<std::string>& lines) {
  FilterSet set(true);
  set.add_filters(lines, {});
  auto built = FilterEngine::from_filter_set(std::move(set), true);
  EXPECT_TRUE(built);
  return std::move(built.value());
}

TEST(LookupDifferential, TokenAlignedCorporaAgree) {
  // A fixed seed keeps the corpus and the requests the same from run to run.
  std::mt19937 rng(20261215);
  const std::vector<std::string> words = {"ads",  "track", "pixel", "banner", "cdn",   "media", "stats", "beacon",
                                          "news", "shop",  "video", "promo",  "click", "img",   "tag",   "sync",
                                          "api",  "v2",    "event", "log"};
  auto w = [&] { return words[rng() % words.size()]; };
  auto host = [&] { return w() + "." + w() + ".com"; };

  std::vector<std::string> rules;
  for (int i = 0; i < 2500; ++i) {
    // There are fourteen rule shapes, among them exceptions, important, redirect, removeparam,
    // generichide, tagged and plain filters. All are built from whole words joined by ".", "/",
    // "-" or "_", so each rule's tokens can appear whole in a URL.
    switch (rng() % 14) {
      case 0: rules.push_back("||" + host() + "^"); break;
      case 1: rules.push_back("||" + w() + ".com/" + w() + "/"); break;
      case 2: rules.push_back("/" + w() + "/" + w() + "."); break;
      case 3: rules.push_back("|https://" + host() + "/" + w()); break;
      case 4: rules.push_back("/" + w() + "-" + w() + "$third-party"); break;
      case 5: rules.push_back("/" + w() + "/*/" + w() + "^$script,image"); break;
      case 6: rules.push_back("||" + w() + ".com^$domain=" + w() + ".com|~" + host()); break;
      case 7: rules.push_back("/" + w() + "." + w() + "$domain=" + w() + ".com"); break;
      case 8: rules.push_back("@@||" + host() + "/" + w() + "^"); break;
      case 9: rules.push_back("||" + host() + "^$important,xhr"); break;
      case 10: rules.push_back("$removeparam=" + w() + ",domain=" + w() + ".com"); break;
      // The part after the colon is a number from 0 to 8, drawn afresh for each rule.
      case 11: rules.push_back("||" + w() + ".com^$image,redirect=" + w() + ":" + std::to_string(rng() % 9)); break;
      case 12: rules.push_back("/" + w() + "_" + w() + "/$tag=t1"); break;
      case 13: rules.push_back("@@||" + w() + ".com^$generichide"); break;
    }
  }
  FilterEngine engine = build(rules);

  std::vector<Request> requests;
  for (int i = 0; i < 3000; ++i) {
    std::string url = (rng() % 4 ? "https://" : "http://") + host() + "/" + w() + "/" + w();
    url += (rng() % 2 ? "-" : "/") + w() + (rng() % 2 ? "." : "_") + w();
    if (rng() % 2) url += "?" + w() + "=1&" + w() + "=" + w();
    // One request in five has an empty source.
    const std::string source = rng() % 5 ? "https://" + host() + "/" : "";
    requests.push_back({url, source, kTypes[rng() % std::size(kTypes)]});
  }
  const Comparison c = compare(engine, requests);
  EXPECT_GT(c.index_hits, 1000u);  // the corpus really exercises the buckets
  // Together with disagreements being zero, this shows that on token-aligned text the index loses
  // no rule the scan finds.
  EXPECT_EQ(c.index_hits, c.scan_hits);
  EXPECT_EQ(c.disagreements, 0u);
}

TEST(LookupDifferential, RegexAndFusedRulesAgree) {
  // Whole-regex rules have no token and wildcard ones few, so the index
  // reaches them much as the scan does; what tells the two walks apart here
  // is the index's prefilter (byte pairs read from the patterns, several
  // patterns of one fused rule, include-domain bits). Same options on many
  // rules make the optimizer fuse them.
  std::mt19937 rng(5205);
  const std::vector<std::string> words = {"ads", "track", "pixel", "cdn", "stats", "sync", "v2", "js", "kit", "sw"};
  auto w = [&] { return words[rng() % words.size()]; };
  // ASCII upper-casing. It is used for "(?i)" rule text and for URL segments, so that matching
  // must go through case folding.
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return t;
  };
  // The "$domain=" entry is completed below with one ".com" and one ".net" domain. The other
  // entries are used as they stand.
  const std::vector<std::string> options = {"", "$image", "$script,third-party", "$match-case", "$domain=" };
  std::vector<std::string> rules;
  for (int i = 0; i < 700; ++i) {
    std::string body;
    switch (rng() % 12) {
      case 0: body = "/^https?:\\/\\/" + w() + "\\." + w() + "\\.com\\/" + w() + "/"; break;
      case 1: body = "/" + w() + "(?:-" + w() + ")?\\/" + w() + "/"; break;
      case 2: body = "/" + w() + "[-_/]" + w() + "/"; break;
      case 3: body = "/" + w() + "z?\\/" + w() + "\\d{0,3}/"; break;
      case 4: body = "/(?:" + w() + "|" + w() + ")\\/" + w() + "/"; break;
      case 5: body = "/" + w() + "|" + w() + "-" + w() + "/"; break;
      case 6: body = "/(?i)" + upper(w()) + "\\/" + w() + "/"; break;
      case 7: body = "/" + w() + "\\x2d" + w() + "/"; break;
      case 8: body = "/" + w() + ".{1,3}" + w() + "$/"; break;
      case 9: body = "/" + upper(w()) + "[^a-z]" + w() + "/"; break;
      case 10: body = "/" + w() + "*" + w() + "^"; break;
      case 11: body = "||" + w() + ".com/*" + w(); break;
    }
    // A few rules share each option text (and are fused), most differ.
    std::string option = options[rng() % options.size()];
    if (option == "$domain=") option += w() + ".com|" + w() + ".net";
    // In two rules of three, two random types are appended. "" becomes, for example,
    // "$script,xhr", and "$image" becomes "$image,script,xhr".
    if (rng() % 3) option += (option.empty() ? "$" : ",") + std::string(kTypes[rng() % std::size(kTypes)]) + "," +
                             kTypes[rng() % std::size(kTypes)];
    // One rule in six becomes an "@@" exception.
    rules.push_back((rng() % 6 == 0 ? "@@" : "") + body + option);
  }
  FilterEngine engine = build(rules);

  std::vector<Request> requests;
  // The "" separator runs words together (for example "adsjs"), and "12/" adds digits for the
  // "\d{0,3}" and "[^a-z]" patterns.
  const std::vector<std::string> separators = {"/", "-", "_", ".", "12/", "", "s/"};
  for (int i = 0; i < 1500; ++i) {
    std::string url = (rng() % 4 ? "https://" : "http://") + w() + "." + w() + ".com";
    // Four segments are appended, and one in five is upper-case. This exercises the
    // case-insensitive and match-case paths.
    for (int p = 0; p < 4; ++p) url += separators[rng() % separators.size()] + (rng() % 5 ? w() : upper(w()));
    // The source ends in ".com/" or ".net/", so the two domains of a "$domain=" option can both be
    // met.
    const std::string source = rng() % 4 ? "https://" + w() + (rng() % 2 ? ".com/" : ".net/") : "";
    requests.push_back({url, source, kTypes[rng() % std::size(kTypes)]});
  }
  const Comparison c = compare(engine, requests);
  EXPECT_GT(c.index_hits, 500u);
  EXPECT_EQ(c.index_hits, c.scan_hits);
  EXPECT_EQ(c.disagreements, 0u);
}

// Keeps lines until `limit` have been kept. It drops empty lines, lines starting with "!" or "[",
// and any line holding "##", "#@#" or "#?#", leaving only network rules.
std::vector<std::string> network_lines(const std::string& text, std::size_t limit) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string line;
  while (out.size() < limit && std::getline(in, line)) {
    if (line.empty() || line[0] == '!' || line[0] == '[' || line.find("##") != std::string::npos ||
        line.find("#@#") != std::string::npos || line.find("#?#") != std::string::npos)
      continue;
    out.push_back(line);
  }
  return out;
}

// The URLs here are not token-aligned, so this test only checks that index hits are scan hits. It
// does not ask for equality.
TEST(LookupDifferential, RealRulesIndexHitsAreScanHits) {
  FE_FIXTURE_LIST(list, "easyprivacy.txt");
  std::vector<std::string> rules = network_lines(list, 4000);
  std::mt19937 rng(7);
  // URLs built from the rules' own texts, so that many of them are hit.
  std::vector<std::string> hosts, paths;
  for (const auto& r : rules) {
    // The "@@" prefix and the options are stripped. For example,
    // "||stats.example.com/pixel.gif$image" becomes "||stats.example.com/pixel.gif".
    std::string body = r.rfind("@@", 0) == 0 ? r.substr(2) : r;
    body = body.substr(0, body.find('$'));
    if (body.rfind("||", 0) == 0) {
      const std::string rest = body.substr(2);
      // That body gives the host "stats.example.com". Because it is cut at "/", the path
      // "/pixel.gif" is kept too.
      const std::size_t cut = rest.find_first_of("/^*|");
      hosts.push_back(rest.substr(0, cut));
      if (cut != std::string::npos && rest[cut] == '/') paths.push_back(rest.substr(cut));
    } else if (!body.empty() && body[0] == '/' && body.find('*') == std::string::npos) {
      paths.push_back(body);
    }
  }
  ASSERT_FALSE(hosts.empty());
  ASSERT_FALSE(paths.empty());
  // "^", "|" and "*" are turned into "/". For example, "/ads^" becomes "/ads/", and a "/" still
  // satisfies a "^" separator.
  auto clean = [](std::string s) {
    for (char& c : s)
      if (c == '^' || c == '|' || c == '*') c = '/';
    return s;
  };
  std::vector<Request> requests;
  for (int i = 0; i < 3000; ++i) {
    // Any host is joined with any path, so requests can reach "||" rules through their host and
    // path rules through their path.
    std::string url = "https://" + hosts[rng() % hosts.size()] + clean(paths[rng() % paths.size()]);
    if (rng() % 3 == 0) url += "?id=" + std::to_string(rng() % 1000);
    const std::string source = rng() % 4 ? "https://" + hosts[rng() % hosts.size()] + "/" : "";
    requests.push_back({url, source, kTypes[rng() % std::size(kTypes)]});
  }
  FilterEngine engine = build(rules);
  const Comparison c = compare(engine, requests);
  EXPECT_GT(c.index_hits, 500u);
  EXPECT_LE(c.index_hits, c.scan_hits);
}

TEST(LookupDifferential, KeyRangeMatchesBinarySearch) {
  FE_FIXTURE_LIST(list, "easyprivacy.txt");
  std::vector<std::string> rules = network_lines(list, 20000);
  FilterEngine engine = build(rules);
  const EngineData& data = engine.data();
  std::mt19937 rng(3);
  // Unlike compare, this covers every bucket id below kBucketCount.
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    const auto id = static_cast<NetworkBucket>(b);
    const auto* index = data.bucket(id)->filter_map_index();
    // The bucket's own keys are sure to be found. The 2000 random keys and the extreme values 0
    // and 0xFFFFFFFF test misses and the ends of the range.
    std::vector<std::uint32_t> keys(index->begin(), index->end());
    for (int i = 0; i < 2000; ++i) keys.push_back(static_cast<std::uint32_t>(rng()));
    keys.push_back(0);
    keys.push_back(0xFFFFFFFFu);
    for (std::uint32_t key : keys) {
      const IndexRange fast = data.bucket_key_range(id, key);
      const IndexRange plain = equal_key_range(index, key);
      ASSERT_EQ(fast.size(), plain.size()) << "bucket " << b << " key " << key;
      // The start of a range is checked only when the range is non-empty. For an empty range, only
      // the size is compared.
      if (!plain.empty()) {
        ASSERT_EQ(fast.first, plain.first);
      }
    }
  }
}

}  // namespace
}  // namespace filter_engine
