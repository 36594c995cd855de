// Filter engine benchmark: builds the engine from the Standard-level fixture
// lists, checks a fixed-seed corpus of realistic requests and prints the
// per-check times (median, p99, max), the build time, memory figures, the
// cosmetic lookup time per page, and the same corpus through a linear scan
// of every stored rule as the reference, beside the targets.
//
//   filter_engine_bench [--requests N] [--linear N] [--lists DIR] [--repeat N] [--dump FILE] [--corpus FILE]
//   filter_engine_bench --build-only standard|N   (one build in this process:
//                       prints its time and the process's peak RSS)
//   filter_engine_bench --regex-heavy   (only the row of 3,000 token-less regex rules)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter_engine/blocker.h"
#include "filter_engine/filter_engine.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/network_lookup.h"

using namespace filter_engine;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kStandardLists[] = {"easylist.txt", "easyprivacy.txt", "ublock_filters.txt", "ublock_privacy.txt",
                                      "ublock_badware.txt"};

// Milliseconds since t on the steady clock, kept as a fraction so that builds and checks shorter
// than a millisecond still show.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Current resident memory in KiB, read from the VmRSS line of /proc/self/status. std::stol skips
// the spaces after the six-character "VmRSS:" prefix and stops at " kB", so "VmRSS:   51234 kB"
// gives 51234. If no such line is found, the result is 0.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The process's peak resident memory so far. On Linux getrusage gives ru_maxrss in KiB, which is
// why callers divide by 1024 to get MiB.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One corpus entry, as handed to FilterRequest::create: the request URL, the page it comes from
// (empty for top-level documents) and the request type name.
struct Request {
  std::string url, source, type;
};

// Whole texts of the Standard lists, one string per file, in kStandardLists order. An unreadable
// file prints its path and exits with status 1, so every later step can rely on all five texts
// being present.
std::vector<std::string> read_lists(const std::string& dir) {
  std::vector<std::string> texts;
  for (const char* name : kStandardLists) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), name);
      std::exit(1);
    }
    std::ostringstream s;
    s << in.rdbuf();
    texts.push_back(s.str());
  }
  return texts;
}

// Rules of the shapes real lists hold, all different, from a fixed seed:
// host rules (most of them), path and wildcard rules, rules with options
// and domain lists, and host-specific cosmetic rules.
std::vector<std::string> synthetic_rules(std::size_t count) {
  // The word and tld tables are indexed with rng() % 16 and rng() % 8, so their sizes must stay 16
  // and 8.
  static const char* const words[] = {"ad", "track", "pixel", "banner", "stat", "metric", "beacon", "promo",
                                      "sponsor", "click", "count", "tag", "analytics", "collect", "event", "log"};
  static const char* const tlds[] = {"com", "net", "org", "io", "de", "co.uk", "fr", "info"};
  // With a fixed seed, every run and every child build of the same count parses the same rules in
  // the same order.
  std::mt19937_64 rng(0xB01D);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string w = words[rng() % 16];
    const std::string v = words[rng() % 16];
    const std::string n = std::to_string(i);
    const std::string tld = tlds[rng() % 8];
    // rng() % 20 picks the shape. Values 0-2 (3 in 20) give path rules, 3 a wildcard path, 4 a
    // host with options, 5 a path with a domain list, 6 an exception, 7-8 (2 in 20) a cosmetic
    // rule, and 9-19 (11 in 20) a plain host rule. The index n keeps every rule distinct: for i=42
    // with w "ad", v "pixel" and tld "com", the default case gives "||ad42.pixel.com^".
    switch (rng() % 20) {
      case 0: case 1: case 2: out.push_back("/" + w + n + "/" + v + ".js"); break;
      case 3: out.push_back("/" + w + "-" + n + "/*/" + v + "^"); break;
      case 4: out.push_back("||" + w + n + "." + tld + "^$script,third-party"); break;
      case 5: out.push_back("/" + v + n + ".gif$image,domain=" + w + n + ".com|~shop." + w + n + ".com"); break;
      case 6: out.push_back("@@||" + w + n + "." + tld + "/" + v + "/$xhr"); break;
      case 7: case 8: out.push_back(w + n + "." + tld + "##." + v + "-" + n); break;
      default: out.push_back("||" + w + n + "." + v + "." + tld + "^"); break;
    }
  }
  return out;
}

// One build in a fresh process, so that its peak RSS is its own.
int build_only(const std::string& what, const std::string& dir) {
  // The list texts stay in memory as the service holds them; lines are
  // views into them.
  std::vector<std::string> texts;
  std::vector<std::string> generated;
  std::vector<std::string_view> lines;
  // "standard" reads the five lists. Any other argument is parsed by std::stoul as a rule count,
  // such as "200000"; a non-number throws.
  if (what == "standard") {
    texts = read_lists(dir);
  } else {
    generated = synthetic_rules(std::stoul(what));
    // lines holds views into generated, which lives to the end of the function and so outlasts the
    // build that reads them.
    lines.assign(generated.begin(), generated.end());
  }
  // The timer starts after the texts are read or generated, so only parsing and compiling are
  // timed. The peak RSS still includes the texts themselves.
  const auto start = Clock::now();
  FilterSet set(/*debug=*/true);
  for (const auto& t : texts) set.add_filters(split_list_lines(t), ListParseOptions{});
  if (!lines.empty()) set.add_filters(lines, ListParseOptions{});
  auto built = FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  const double ms = ms_since(start);
  if (!built) return 1;
  // Prints one line, "ms peak_kib buffer_bytes", the exact format build_in_child reads back with
  // fscanf. A failed build prints nothing and returns 1.
  std::printf("%.1f %ld %zu\n", ms, peak_rss_kib(), built.value().data().buffer().size());
  return 0;
}

// Whole-regex rules with no index token and no literal run of two
// characters: each is reached by every request and passes the literal
// prefilter, so every check runs all of them (fixed seed, all different).
std::vector<std::string> token_less_regex_rules(std::size_t count) {
  // Fixed seed, so the same 3,000 rules come out on every run.
  std::mt19937 rng(0x8E6E);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  static const char* const classes[] = {"[a-z0-9]", "[a-f0-9]", "\\d", "[a-z]", "[a-z0-9_-]", "\\w"};
  static const char* const joins[] = {"\\/", "\\.", "[-_]", "\\?", "=", "&"};
  static const char* const tails[] = {"(js|php|gif)", "(png|jpe?g)", "(x|y|z)", "[a-z]{2,4}"};
  std::set<std::string> seen;
  std::vector<std::string> rules;
  while (rules.size() < count) {
    std::string rule = "/";
    const int parts = between(3, 6);
    // Each part is a character class with a counted repeat, then a separator, such as
    // "[a-z]{3,12}\\.". lo runs from 1 to 12 and the upper count is lo plus 4 to 40.
    for (int p = 0; p < parts; ++p) {
      const int lo = between(1, 12);
      rule += classes[between(0, 5)];
      rule += "{" + std::to_string(lo) + "," + std::to_string(lo + between(4, 40)) + "}";
      rule += joins[between(0, 5)];
    }
    rule += tails[between(0, 3)];
    rule += "/";
    // Duplicates are dropped through seen, so the loop runs until count distinct rules exist. The
    // rules keep the order in which they were first generated.
    if (seen.insert(rule).second) rules.push_back(rule);
  }
  return rules;
}

// The same hostile list checked as a proxy would: the first request after
// the load (every regex compiled for the first time), then a corpus, then
// one 60 KB URL; each check beside the bound of the check's regex work.
void regex_heavy_row(const std::vector<Request>& corpus) {
  const std::vector<std::string> rules = token_less_regex_rules(3000);
  // RSS is sampled before the rules are parsed, so the final figure counts the rule strings, the
  // engine and every regex compiled during the checks.
  const long rss_before = rss_kib();
  FilterSet set(/*debug=*/true);
  std::vector<std::string_view> lines(rules.begin(), rules.end());
  set.add_filters(lines, ListParseOptions{});
  auto built = FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  if (!built) {
    std::printf("regex-heavy list: build failed: %s\n", built.error().message.c_str());
    return;
  }
  FilterEngine engine = std::move(built.value());
  std::vector<double> ms;
  auto timed = [&](const FilterRequest& r) {
    const auto t = Clock::now();
    (void)engine.check_network_request(r);
    const double took = ms_since(t);
    ms.push_back(took);
    return took;
  };
  double first = 0;
  std::size_t n = 0;
  // Corpus entries whose request cannot be created are skipped without being counted. The first
  // timed check, made right after the build, is kept as first, and the loop stops after 2,000
  // timed checks.
  for (const auto& q : corpus) {
    auto r = FilterRequest::create(q.url, q.source, q.type);
    if (!r) continue;
    const double took = timed(*r);
    if (n == 0) first = took;
    if (++n == 2000) break;
  }
  std::string long_url = "https://example.com/";
  while (long_url.size() < 60000) long_url += "a1b2c3d4e5/";
  double long_ms = 0;
  if (auto r = FilterRequest::create(long_url, "https://example.com/", "script")) long_ms = timed(*r);
  // p50 and p99 come from a sorted copy; with 2,001 timings, the p99 is element 1,980.
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const auto& regexes = engine.blocker_state().regex_manager;
  std::printf("regex-heavy list (3,000 whole-regex rules without a token), %zu checks: first after load %.1f ms, "
              "p50 %.2f ms, p99 %.2f ms, max %.1f ms; 60 KB URL %.1f ms   bound: %llu steps a check "
              "(target: every check <= 50 ms)\n",
              ms.size(), first, sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100], sorted.back(), long_ms,
              static_cast<unsigned long long>(RegexManager::kCheckSteps));
  std::printf("  regexes compiled %llu, held %.1f MiB (limit %.0f MiB), rule matches skipped for the budget %llu; "
              "RSS +%.1f MiB\n",
              static_cast<unsigned long long>(regexes.compiled_regex_count()),
              static_cast<double>(regexes.compiled_bytes()) / (1 << 20),
              static_cast<double>(RegexManager::kMaxCompiledBytes) / (1 << 20),
              static_cast<unsigned long long>(regexes.skipped_count()), (rss_kib() - rss_before) / 1024.0);
}

struct BuildFigures {
  double ms = 0;
  double peak_mib = 0;
  double buffer_mib = 0;
};

// Runs this program with --build-only and reads its line back.
BuildFigures build_in_child(const std::string& what, const std::string& dir) {
  // readlink adds no terminating null; the zeroed buffer and the sizeof exe - 1 limit leave one in
  // place.
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  BuildFigures f;
  if (n <= 0) return f;
  // Starts this same executable with --build-only. The folder is wrapped in single quotes for the
  // shell that popen runs.
  const std::string command = std::string(exe) + " --build-only " + what + " --lists '" + dir + "'";
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return f;
  long peak_kib = 0;
  std::size_t buffer = 0;
  // Reads the child's "ms peak_kib buffer_bytes" line. Unless all three fields are read, every
  // figure goes back to zero, and the conversions below then give 0 MiB.
  if (std::fscanf(child, "%lf %ld %zu", &f.ms, &peak_kib, &buffer) != 3) f = {};
  pclose(child);
  f.peak_mib = static_cast<double>(peak_kib) / 1024.0;
  f.buffer_mib = static_cast<double>(buffer) / (1 << 20);
  return f;
}

// Hosts and paths the lists name, for requests that meet real rules.
void harvest(const std::string& text, std::vector<std::string>& hosts, std::vector<std::string>& paths) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Skips empty lines, comment lines starting with '!' and any line holding '#', which leaves
    // out cosmetic rules.
    if (line.empty() || line[0] == '!' || line.find('#') != std::string::npos) continue;
    // Exception rules are read like blocking rules: the "@@" prefix is dropped, and everything
    // from '$' on (the options) is cut off.
    std::string body = line.rfind("@@", 0) == 0 ? line.substr(2) : line;
    body = body.substr(0, body.find('$'));
    // Take "||ads.example.com/banner/^". rest is "ads.example.com/banner/^", and the host ends at
    // the first '/', '^', '*', '|' or ':', giving "ads.example.com". Because the cut is a '/' and
    // rest has no '*', the path "/banner/" up to the next '^' or '|' is kept as well.
    if (body.rfind("||", 0) == 0) {
      std::string rest = body.substr(2);
      const std::size_t cut = rest.find_first_of("/^*|:");
      std::string host = rest.substr(0, cut);
      // A host must contain a dot and no regex characters, so fragments of patterns are not taken
      // as host names.
      if (host.find('.') != std::string::npos && host.find_first_of("[]()\\") == std::string::npos)
        hosts.push_back(host);
      if (cut != std::string::npos && rest[cut] == '/' && rest.find('*') == std::string::npos)
        paths.push_back(rest.substr(cut, rest.find_first_of("^|", cut) - cut));
    } else if (body.size() > 3 && body[0] == '/' && body.back() != '/' &&
               body.find_first_of("*^|\\") == std::string::npos) {
      paths.push_back(body);
    }
  }
}

std::vector<Request> make_corpus(std::size_t count, const std::vector<std::string>& list_hosts,
                                 const std::vector<std::string>& list_paths, std::uint32_t seed) {
  // Seeded by the caller, so the same seed and the same lists give the same requests.
  std::mt19937 rng(seed);
  const std::vector<std::string> sites = {
      "www.nytimes.com",    "www.bbc.co.uk",       "www.theguardian.com", "edition.cnn.com",  "www.reddit.com",
      "www.amazon.de",      "www.ebay.com",        "www.spiegel.de",      "www.lemonde.fr",   "stackoverflow.com",
      "github.com",         "www.wikipedia.org",   "www.youtube.com",     "www.imdb.com",     "www.espn.com",
      "www.booking.com",    "www.yahoo.co.jp",     "www.bild.de",         "news.ycombinator.com", "www.forbes.com",
      "www.washingtonpost.com", "www.twitch.tv",   "www.aliexpress.com",  "www.corriere.it",  "www.elpais.com",
      "www.weather.com",    "www.cnet.com",        "www.zillow.com",      "www.marca.com",    "www.abc.net.au"};
  const std::vector<std::string> cdns = {
      "fonts.googleapis.com", "fonts.gstatic.com",   "ajax.googleapis.com", "cdn.jsdelivr.net",
      "cdnjs.cloudflare.com", "static.xx.fbcdn.net", "i.ytimg.com",         "pbs.twimg.com",
      "s3.amazonaws.com",     "images-na.ssl-images-amazon.com", "code.jquery.com", "unpkg.com"};
  const std::vector<std::string> words = {"static", "assets", "js",    "css",  "img",     "media", "v1",   "api",
                                          "content", "upload", "2025",  "news", "article", "thumb", "build", "dist",
                                          "player", "embed",  "widget", "user", "comments", "search", "lib", "app"};
  struct TypeShape {
    const char* type;
    const char* ext;
  };
  const TypeShape shapes[] = {{"script", ".js"},        {"script", ".min.js"},  {"image", ".png"},  {"image", ".jpg"},
                              {"image", ".gif"},        {"stylesheet", ".css"}, {"font", ".woff2"}, {"xhr", ".json"},
                              {"xmlhttprequest", ""},   {"subdocument", ".html"}, {"media", ".mp4"}, {"ping", ""},
                              {"document", "/"},        {"other", ""},          {"websocket", ""},  {"object", ".swf"},
                              {"beacon", ""},           {"main_frame", "/"}};
  // Picks uniformly with rng() % size, so the vector must not be empty.
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };

  std::vector<Request> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& site = pick(sites);
    const TypeShape& shape = shapes[rng() % std::size(shapes)];
    std::string host;
    const unsigned roll = rng() % 100;
    if (roll < 30)
      host = site;  // first party
    else if (roll < 40)
      host = "static." + site.substr(site.find('.') + 1);
    else if (roll < 55)
      host = pick(cdns);
    else
      host = pick(list_hosts);  // a host the lists name

    std::string path;
    // One request in four uses a list path, when the lists gave any paths. The others get 1 to 4
    // words, then a word, a number and the extension, such as "/js/api/thumb417.png".
    if (!list_paths.empty() && rng() % 4 == 0) {
      path = pick(list_paths);
    } else {
      const int depth = 1 + static_cast<int>(rng() % 4);
      for (int d = 0; d < depth; ++d) path += "/" + pick(words);
      path += "/" + pick(words) + std::to_string(rng() % 1000) + shape.ext;
    }
    // Makes sure the path starts with '/', so that host and path join into a URL.
    if (path.empty() || path[0] != '/') path = "/" + path;
    std::string url = (std::strcmp(shape.type, "websocket") == 0 ? "wss://" : (rng() % 20 ? "https://" : "http://")) +
                      host + path;
    // About one request in three gets a query string, and half of those also get the two tracking
    // parameters.
    if (rng() % 3 == 0) url += "?id=" + std::to_string(rng() % 100000) + (rng() % 2 ? "&utm_source=feed&ref=top" : "");
    // document and main_frame requests get an empty source. Every other type takes the site's
    // front page as its source.
    const bool document = std::strcmp(shape.type, "document") == 0 || std::strcmp(shape.type, "main_frame") == 0;
    out.push_back({url, document ? "" : "https://" + site + "/", shape.type});
  }
  return out;
}

// Timings in microseconds, converted from the nanosecond samples that summarize takes.
struct Times {
  double median_us = 0, p99_us = 0, max_us = 0, mean_us = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector in its original order. An
// empty vector gives all zeros.
Times summarize(std::vector<double> ns) {
  Times t;
  if (ns.empty()) return t;
  std::sort(ns.begin(), ns.end());
  double sum = 0;
  for (double v : ns) sum += v;
  t.median_us = ns[ns.size() / 2] / 1000;
  // The p99 index is size*99/100, held below size: 100,000 samples give index 99,000, and a single
  // sample gives index 0.
  t.p99_us = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000;
  t.max_us = ns.back() / 1000;
  t.mean_us = sum / static_cast<double>(ns.size()) / 1000;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t request_count = 100000;
  // The scan costs milliseconds per request: by default it takes the first
  // 5,000 requests of the corpus (--linear 100000 runs all of them).
  std::size_t linear_count = 5000;
  std::string dir = FILTER_LISTS_DIR;
  int repeat = 1;  // extra untimed passes, for profiling the check
  std::string dump_path;  // every check result, one line per request, to compare builds
  std::string build_only_what;
  std::string corpus_path;  // the generated requests, "url<TAB>source<TAB>type" per line
  // Options are read as name and value pairs from the second argument on. A final name with no
  // value after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--build-only") == 0) build_only_what = argv[i + 1];
    if (std::strcmp(argv[i], "--corpus") == 0) corpus_path = argv[i + 1];
    if (std::strcmp(argv[i], "--requests") == 0) request_count = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--linear") == 0) linear_count = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--lists") == 0) dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::stoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dump") == 0) dump_path = argv[i + 1];
  }
  // The child started by build_in_child lands here and does nothing but its one build.
  if (!build_only_what.empty()) return build_only(build_only_what, dir);
  bool regex_heavy_only = false;
  // --regex-heavy takes no value, so it is found by a separate scan of all arguments. With it,
  // only the regex row runs, on a 2,000-request corpus with the same seed.
  for (int i = 1; i < argc; ++i) regex_heavy_only |= std::strcmp(argv[i], "--regex-heavy") == 0;
  if (regex_heavy_only) {
    const std::vector<std::string> texts = read_lists(dir);
    std::vector<std::string> hosts, paths;
    for (const auto& t : texts) harvest(t, hosts, paths);
    regex_heavy_row(make_corpus(2000, hosts, paths, 0x5EED));
    return 0;
  }
  // The linear scan cannot take more requests than the corpus holds.
  linear_count = std::min(linear_count, request_count);

  // Builds, each in a process of its own: the Standard lists and generated
  // rule sets of growing size.
  const BuildFigures standard_build = build_in_child("standard", dir);
  // Each size is built in a child of its own, so each peak RSS belongs to that build alone. The
  // per-rule figure printed later divides each build's time by its rule count.
  const std::size_t sizes[] = {50000, 200000, 500000};
  BuildFigures sized[3];
  for (int i = 0; i < 3; ++i) sized[i] = build_in_child(std::to_string(sizes[i]), dir);

  // Read the lists.
  const std::vector<std::string> texts = read_lists(dir);
  std::vector<std::string> hosts, paths;
  for (const auto& t : texts) harvest(t, hosts, paths);
  // The corpus is generated after the child builds, from hosts and paths harvested from all five
  // lists, with seed 0x5EED.
  const std::vector<Request> corpus = make_corpus(request_count, hosts, paths, 0x5EED);
  if (!corpus_path.empty()) {
    std::ofstream out(corpus_path, std::ios::binary);
    for (const auto& q : corpus) out << q.url << '\t' << q.source << '\t' << q.type << '\n';
  }

  // Hands freed heap pages back to the system first, so the RSS baseline below excludes memory
  // already freed before this point.
  malloc_trim(0);
  const long rss_before = rss_kib();
  // With glibc, mallinfo2().uordblks counts the bytes in allocated heap chunks. Its rise across
  // the build, measured after the texts are read, gives the engine's heap share.
  const std::size_t heap_before = mallinfo2().uordblks;
  const auto build_start = Clock::now();
  FilterSet set(/*debug=*/true);
  for (const auto& t : texts) set.add_filters(split_list_lines(t), ListParseOptions{});
  // The rule counts are read now because set is moved into the engine below.
  const std::size_t network_rules = set.network_filters.size();
  const std::size_t cosmetic_rules = set.cosmetic_filters.size();
  const double parse_ms = ms_since(build_start);
  const auto compile_start = Clock::now();
  auto built = FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  const double compile_ms = ms_since(compile_start);
  const double build_ms = ms_since(build_start);
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
    return 1;
  }
  FilterEngine engine = std::move(built.value());
  // The peak is taken before malloc_trim, so it covers the parse's freed memory at its height.
  const long peak_after_build = peak_rss_kib();
  malloc_trim(0);  // hand the parse's freed memory back before measuring
  const long rss_engine = rss_kib() - rss_before;
  const double heap_engine_mib = static_cast<double>(mallinfo2().uordblks - heap_before) / (1 << 20);
  const std::size_t buffer_bytes = engine.data().buffer().size();
  std::size_t stored_rules = 0;
  // Sums the stored entries of every bucket, from 0 up to kBucketCount.
  for (std::size_t b = 0; b < kBucketCount; ++b)
    stored_rules += engine.data().bucket(static_cast<NetworkBucket>(b))->filter_map_values()->size();

  // Requests are built once; the check alone is timed (creation separately).
  std::vector<FilterRequest> requests;
  requests.reserve(corpus.size());
  std::vector<double> create_ns;
  create_ns.reserve(corpus.size());
  // Every corpus entry's creation is timed, even one that fails; only requests that were created
  // go into requests.
  for (const auto& q : corpus) {
    const auto t = Clock::now();
    auto r = FilterRequest::create(q.url, q.source, q.type);
    create_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
    if (r) requests.push_back(std::move(*r));
  }

  // Warm-up pass (compiles the regexes the corpus reaches), then the timed pass.
  for (int i = 0; i < repeat; ++i)
    for (const auto& r : requests) (void)engine.check_network_request(r);
  std::vector<double> check_ns;
  check_ns.reserve(requests.size());
  std::size_t blocked = 0, excepted = 0, rewritten = 0;
  std::vector<bool> index_blocked;
  index_blocked.reserve(requests.size());
  for (const auto& r : requests) {
    const auto t = Clock::now();
    const NetworkCheckResult result = engine.check_network_request(r);
    check_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
    // blocked counts matches without an exception. index_blocked keeps result.matched for each
    // request, the reference that the flow pass, the thread passes and the scan are compared
    // against.
    blocked += result.matched && !result.exception;
    excepted += result.exception.has_value();
    rewritten += result.rewritten_url.has_value();
    index_blocked.push_back(result.matched);
  }
  const Times check = summarize(check_ns);
  if (!dump_path.empty()) {
    std::ofstream out(dump_path, std::ios::binary);
    auto field = [&](const std::optional<std::string>& v) { out << '\t' << (v ? *v : std::string("-")); };
    for (const auto& r : requests) {
      const NetworkCheckResult result = engine.check_network_request(r);
      // The bools are streamed as digits, back to back (such as "10"), then each optional field
      // follows a tab, with "-" when empty. Two builds' dumps can then be compared line by line.
      out << r.raw_url << '\t' << result.matched << result.important;
      field(result.filter);
      field(result.exception);
      field(result.redirect);
      field(result.rewritten_url);
      out << '\n';
    }
  }
  const Times create = summarize(create_ns);
  // Creation and check of the same request, as the proxy pays them.
  std::vector<double> total_ns;
  total_ns.reserve(requests.size());
  {
    std::size_t k = 0;
    // Pairs the i-th creation time with the k-th check time. Both advance together, so the pairing
    // holds only while every corpus entry yields a request.
    for (std::size_t i = 0; i < corpus.size() && k < check_ns.size(); ++i) {
      // create_ns has an entry per corpus request, check_ns per usable one;
      // the corpus has no unusable request, so they line up.
      total_ns.push_back(create_ns[i] + check_ns[k++]);
    }
  }
  const Times total = summarize(total_ns);

  // Creation then check of each request in turn, as the proxy pays them:
  // its check reads the request while it is still in cache, where the
  // passes above check requests made long before (their memory gone from
  // the cache). The decisions must be those of the pass above.
  std::vector<double> flow_create_ns, flow_check_ns, flow_total_ns;
  flow_create_ns.reserve(corpus.size());
  flow_check_ns.reserve(corpus.size());
  flow_total_ns.reserve(corpus.size());
  std::size_t flow_mismatches = 0;
  {
    std::size_t k = 0;
    for (const auto& q : corpus) {
      const auto t0 = Clock::now();
      const auto r = FilterRequest::create(q.url, q.source, q.type);
      const auto t1 = Clock::now();
      // A failed creation adds no sample and leaves k unchanged, so k stays the request's index in
      // index_blocked.
      if (!r) continue;
      const NetworkCheckResult result = engine.check_network_request(*r);
      const auto t2 = Clock::now();
      flow_create_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      flow_check_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
      flow_total_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t0).count());
      if (k < index_blocked.size() && result.matched != index_blocked[k]) ++flow_mismatches;
      ++k;
    }
  }
  const Times flow_create = summarize(flow_create_ns);
  const Times flow_check = summarize(flow_check_ns);
  const Times flow_total = summarize(flow_total_ns);

  // The same corpus checked from 1, 2, 4 and 8 threads at once (each takes
  // every n-th request), wall time of the whole corpus; the decisions must
  // be those of the single-threaded pass.
  struct Scaling {
    unsigned threads;
    double ms;
    std::size_t mismatches;
  };
  std::vector<Scaling> scaling;
  // Each pass checks the whole corpus, split among the threads; with 4 threads, thread 1 checks
  // requests 1, 5, 9 and so on. The wall time includes starting and joining the threads.
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    std::vector<std::size_t> mismatches(threads, 0);
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // Each thread counts into its own slot of mismatches, so no two threads write the same
        // counter.
        for (std::size_t i = t; i < requests.size(); i += threads)
          if (engine.check_network_request(requests[i]).matched != index_blocked[i]) ++mismatches[t];
      });
    }
    for (auto& th : pool) th.join();
    std::size_t wrong = 0;
    for (auto m : mismatches) wrong += m;
    scaling.push_back({threads, ms_since(start), wrong});
  }
  // The peer: how far plain arithmetic scales on this machine right now
  // (other work on it takes cores from both alike).
  std::vector<double> peer_ms;
  // The same 200,000,000 additions, split among 1, 2, 4 and 8 threads. Each ratio to the
  // single-thread time shows the scaling the machine gives at that moment.
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([threads] {
        // volatile keeps the compiler from removing or folding the loop.
        volatile std::uint64_t x = 0;
        for (std::uint64_t i = 0; i < 200000000 / threads; ++i) x = x + i;
      });
    for (auto& th : pool) th.join();
    peer_ms.push_back(ms_since(start));
  }

  // Where the time goes: keys tried, keys present in a bucket, stored rules
  // under those keys, and rules that pass the mask tests (and so have their
  // domains and patterns read from the buffer).
  double keys = 0, present = 0, visited = 0, mask_passed = 0, regex_passed = 0, prefilter_passed = 0,
         prefilter_regex = 0;
  for (const auto& r : requests) {
    const RequestContext ctx(r, engine.data());
    // The keys tried: one per token of the URL, plus one per hash of the source host when the
    // request has them.
    const std::size_t k = r.tokens.size() + (r.source_host_hashes ? r.source_host_hashes->size() : 0);
    keys += static_cast<double>(k);
    for (NetworkBucket b : {NetworkBucket::Importants, NetworkBucket::Filters, NetworkBucket::Exceptions,
                            NetworkBucket::Redirects, NetworkBucket::RemoveParam, NetworkBucket::Tagged}) {
      const auto& masks = engine.data().bucket_masks(b);
      const auto& prefilters = engine.data().bucket_prefilters(b);
      // For one key, walks the bucket's range of entries. present counts ranges that are not empty
      // and visited counts every entry. The mask test, then the prefilter test, are counted in
      // turn, each with how many survivors are wildcard or regex patterns.
      auto count_key = [&](std::uint64_t h) {
        const IndexRange range = engine.data().bucket_key_range(b, static_cast<std::uint32_t>(h));
        present += !range.empty();
        visited += range.size();
        for (std::uint32_t i : range) {
          if (!ctx.mask_may_match(masks[i])) continue;
          mask_passed += 1;
          const bool regex = (masks[i] & (NetworkFilterMask::WILDCARD_PATTERN | NetworkFilterMask::COMPLETE_REGEX)) != 0;
          regex_passed += regex;
          if (!ctx.entry_may_match(masks[i], prefilters[i], engine.data().bucket_pattern_pairs(b))) continue;
          prefilter_passed += 1;
          prefilter_regex += regex;
        }
      };
      if (r.source_host_hashes)
        for (auto h : *r.source_host_hashes) count_key(h);
      for (auto h : r.tokens) count_key(h);
    }
  }
  // Every sum above is divided by the number of usable requests, giving averages per check.
  const double n = static_cast<double>(requests.size());
  const std::uint64_t regexes = engine.blocker_state().regex_manager.compiled_regex_count();

  // Cosmetic resources per page.
  std::vector<std::string> pages;
  {
    std::set<std::string> seen;
    // Pages: each distinct non-empty source with "index.html" added, then up to 2,000 list hosts'
    // front pages, picked with a stride of 7 through the host list.
    for (const auto& q : corpus)
      if (seen.insert(q.source).second && !q.source.empty()) pages.push_back(q.source + "index.html");
    for (std::size_t i = 0; i < 2000 && i < hosts.size(); ++i) pages.push_back("https://" + hosts[i * 7 % hosts.size()] + "/");
  }
  std::vector<double> cosmetic_ns;
  std::size_t selectors = 0;
  // An untimed first pass, so the timed pass below finds its caches warm.
  for (const auto& p : pages) (void)engine.url_cosmetic_resources(p);
  for (const auto& p : pages) {
    const auto t = Clock::now();
    const CosmeticResources r = engine.url_cosmetic_resources(p);
    cosmetic_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
    selectors += r.hide_selectors.size();
  }
  const Times cosmetic = summarize(cosmetic_ns);

  // The same requests through a linear scan of every stored rule.
  std::vector<double> linear_ns;
  std::size_t agree = 0, index_only = 0, scan_only = 0;
  // Only the first linear_count requests go through the scan. Each decision is compared with the
  // index's and counted as agreeing, blocked by the index only, or blocked by the scan only.
  for (std::size_t i = 0; i < linear_count && i < requests.size(); ++i) {
    const auto t = Clock::now();
    const NetworkCheckResult result =
        blocker_check(engine.blocker_state(), requests[i], engine.resources(), LookupMode::LinearScan);
    linear_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
    if (result.matched == index_blocked[i]) ++agree;
    else if (index_blocked[i]) ++index_only;
    else ++scan_only;
  }
  const Times linear = summarize(linear_ns);

  std::printf("filter engine benchmark (Standard lists: easylist, easyprivacy, ublock filters/privacy/badware)\n");
  std::printf("rules parsed: %zu network, %zu cosmetic; stored network entries: %zu\n", network_rules,
              cosmetic_rules, stored_rules);
  std::printf("engine build: %.0f ms (parse %.0f ms, compile %.0f ms)\n", build_ms, parse_ms, compile_ms);
  std::printf("Standard lists built in a process of their own: %.0f ms, peak RSS %.1f MiB, buffer %.1f MiB   "
              "targets <= 500 ms, <= 96 MiB\n",
              standard_build.ms, standard_build.peak_mib, standard_build.buffer_mib);
  std::printf("generated rules (one process each):");
  for (int i = 0; i < 3; ++i)
    std::printf("  %zuk: %.0f ms, peak %.1f MiB (%.2f us/rule)", sizes[i] / 1000, sized[i].ms, sized[i].peak_mib,
                sized[i].ms * 1000.0 / static_cast<double>(sizes[i]));
  std::printf("   target 500k <= 2000 ms, linear\n");
  std::printf("buffer size: %.1f MiB\n", static_cast<double>(buffer_bytes) / (1 << 20));
  std::printf("engine memory: %.1f MiB heap in use, %.1f MiB RSS held after build   target < 64 MiB\n",
              heap_engine_mib, rss_engine / 1024.0);
  std::printf("peak RSS of the process (lists, parse, build): %.1f MiB\n", peak_after_build / 1024.0);
  std::printf("corpus: %zu requests (%zu usable), seed 0x5EED; blocked %zu, excepted %zu, rewritten %zu\n",
              corpus.size(), requests.size(), blocked, excepted, rewritten);
  std::printf("request creation:   median %.2f us  p99 %.2f us  max %.1f us  mean %.2f us\n", create.median_us,
              create.p99_us, create.max_us, create.mean_us);
  std::printf("check (index):      median %.2f us  p99 %.2f us  max %.1f us  mean %.2f us   targets median <= 2, p99 <= 20\n",
              check.median_us, check.p99_us, check.max_us, check.mean_us);
  std::printf("creation + check:   median %.2f us  p99 %.2f us  max %.1f us  mean %.2f us   (each timed alone, the check on requests made beforehand)\n",
              total.median_us, total.p99_us, total.max_us, total.mean_us);
  std::printf("as the proxy pays them (each request made, then checked at once):\n");
  std::printf("  creation:         median %.2f us  p99 %.2f us  max %.1f us  mean %.2f us\n", flow_create.median_us,
              flow_create.p99_us, flow_create.max_us, flow_create.mean_us);
  std::printf("  check:            median %.2f us  p99 %.2f us  max %.1f us  mean %.2f us\n", flow_check.median_us,
              flow_check.p99_us, flow_check.max_us, flow_check.mean_us);
  std::printf("  creation + check: median %.2f us  p99 %.2f us  max %.1f us  mean %.2f us   target median <= 2%s\n",
              flow_total.median_us, flow_total.p99_us, flow_total.max_us, flow_total.mean_us,
              flow_mismatches ? "  DECISIONS DIFFER" : "");
  std::printf("parallel checks of the corpus (%u hardware threads):", std::thread::hardware_concurrency());
  for (const auto& s : scaling)
    std::printf("  %u thread%s %.0f ms (x%.2f)%s", s.threads, s.threads == 1 ? "" : "s", s.ms, scaling[0].ms / s.ms,
                s.mismatches ? " MISMATCH" : "");
  std::printf("\n  peer, an arithmetic loop at the same time:");
  for (std::size_t i = 0; i < peer_ms.size(); ++i) std::printf("  x%.2f", peer_ms[0] / peer_ms[i]);
  std::printf("   target: close to the thread count (on an idle machine)\n");
  std::printf("check (linear scan, %zu requests): median %.1f us  p99 %.1f us  max %.1f us  mean %.1f us\n",
              linear_ns.size(), linear.median_us, linear.p99_us, linear.max_us, linear.mean_us);
  // The floor of 1e-9 keeps the ratio finite if the mean check time rounds to zero.
  std::printf("speed-up of the index over the scan (mean): %.0fx\n", linear.mean_us / std::max(check.mean_us, 1e-9));
  std::printf("blocking decision, index vs scan: %zu agree, %zu index only, %zu scan only\n", agree, index_only,
              scan_only);
  std::printf("per check (all buckets walked in full): %.1f keys, %.1f key runs found, %.1f stored rules under them, "
              "%.1f past the mask tests (%.1f of them wildcard/regex), %.1f past the prefilter (%.1f wildcard/regex) and "
              "so read from the buffer; %llu regexes compiled in all\n",
              keys / n, present / n, visited / n, mask_passed / n, regex_passed / n, prefilter_passed / n,
              prefilter_regex / n,
              static_cast<unsigned long long>(regexes));
  std::printf("cosmetic resources: %zu pages, median %.1f us  p99 %.1f us  max %.1f us  mean %.1f us; %.0f selectors/page\n",
              pages.size(), cosmetic.median_us, cosmetic.p99_us, cosmetic.max_us, cosmetic.mean_us,
              static_cast<double>(selectors) / static_cast<double>(pages.size()));
  // The count builds up in the engine's regex manager and is never reset between the passes above.
  std::printf("rule matches skipped for a check's regex budget (Standard lists, every pass): %llu   target 0\n",
              static_cast<unsigned long long>(engine.blocker_state().regex_manager.skipped_count()));
  // Runs last, on the full corpus, but stops after 2,000 checks. Its engine is a separate one,
  // built from the 3,000 generated rules.
  regex_heavy_row(corpus);
  return 0;
}
