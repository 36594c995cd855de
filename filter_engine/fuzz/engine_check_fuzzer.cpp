// libFuzzer target: rule text through the engine build to request checks.
// The input is rule lines, then (after an empty line) request lines of
// "url<TAB>source<TAB>type". Besides the given requests, every rule line is
// also tried embedded in a URL, so that rules meet requests they match.
// Each request goes through the bucket index and through the linear scan of
// every stored rule: a rule the index finds must be one the scan finds, and
// the engine's own check must agree with the index lookups it is made of.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filter_engine/blocker.h"
#include "filter_engine/filter_engine.h"
#include "filter_engine/network_builder.h"
#include "filter_engine/network_lookup.h"

using namespace filter_engine;

namespace {

constexpr std::size_t kMaxRules = 64;
constexpr std::size_t kMaxRequests = 48;

constexpr NetworkBucket kBuckets[] = {NetworkBucket::Exceptions, NetworkBucket::Importants, NetworkBucket::Redirects,
                                      NetworkBucket::RemoveParam, NetworkBucket::Filters,   NetworkBucket::GenericHide,
                                      NetworkBucket::Tagged};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

struct Request {
  std::string url, source, type;
};

void check_one(FilterEngine& engine, const Request& q) {
  auto request = FilterRequest::create(q.url, q.source, q.type);
  if (!request) return;
  BlockerState& state = engine.blocker_state();
  const RequestContext ctx(*request, engine.data());
  const TagSet tags{"t1"};
  for (NetworkBucket b : kBuckets) {
    std::set<const fb::FlatNetworkFilter*> by_scan;
    for (const auto& m : bucket_check_all(b, ctx, &tags, state.regex_manager, LookupMode::LinearScan))
      by_scan.insert(m.rule);
    for (const auto& m : bucket_check_all(b, ctx, &tags, state.regex_manager, LookupMode::Index))
      if (!by_scan.contains(m.rule)) __builtin_trap();  // the index found a rule that does not match
  }
  const NetworkCheckResult first = engine.check_network_request(*request);
  const NetworkCheckResult again = engine.check_network_request(*request);
  if (!(first == again)) __builtin_trap();  // a check changed what the next one says
  if (first.matched && !first.filter) __builtin_trap();
  if (first.important && !first.matched) __builtin_trap();
  const NetworkCheckResult scan = blocker_check(state, *request, engine.resources(), LookupMode::LinearScan);
  // Whatever the index blocks, the scan blocks too (unless an exception the
  // scan found, and the index missed, cancels it there).
  if (first.matched && !first.important && !scan.matched && !scan.exception) __builtin_trap();
  (void)engine.url_cosmetic_resources(q.url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t gap = input.find("\n\n");
  const std::string_view rule_text = input.substr(0, gap);
  const std::string_view request_text = gap == std::string_view::npos ? std::string_view() : input.substr(gap + 2);

  std::vector<std::string> rules;
  for (std::string_view line : split(rule_text, '\n')) {
    if (rules.size() == kMaxRules) break;
    rules.emplace_back(line);
  }
  FilterSet set(/*debug=*/(size & 1) != 0);
  set.add_filters(rules, ListParseOptions{});
  auto built = FilterEngine::from_filter_set(std::move(set), /*optimize=*/(size & 2) != 0);
  if (!built) return 0;
  FilterEngine& engine = built.value();

  std::vector<Request> requests;
  for (std::string_view line : split(request_text, '\n')) {
    if (requests.size() == kMaxRequests / 2 || line.empty()) continue;
    const auto fields = split(line, '\t');
    requests.push_back({std::string(fields[0]), fields.size() > 1 ? std::string(fields[1]) : std::string(),
                        fields.size() > 2 ? std::string(fields[2]) : std::string("script")});
  }
  static const char* const kTypes[] = {"script", "image", "document", "xhr", "stylesheet", "sub_frame", "other"};
  for (std::size_t i = 0; i < rules.size() && requests.size() < kMaxRequests; ++i) {
    std::string_view body = rules[i];
    body = body.substr(0, body.find('$'));
    while (!body.empty() && (body.front() == '|' || body.front() == '@')) body.remove_prefix(1);
    const char* type = kTypes[i % 7];
    requests.push_back({"https://" + std::string(body), i % 3 ? "https://site.example/" : "", type});
    requests.push_back({"http://x.example/" + std::string(body), "https://" + std::string(body), type});
  }
  for (const auto& q : requests) check_one(engine, q);
  return 0;
}
