#include "filter_engine/request.h"

#include <array>
#include <unordered_set>

#include "filter_engine/network_filter.h"
#include "filter_engine/seahash.h"
#include "filter_engine/tokenizer.h"
#include "filter_engine/url_parser.h"
#include "text_util.h"

namespace filter_engine {
namespace {

using Mask = NetworkFilterMask;

// A parsed URL whose host has its trailing dots removed from the URL text
// itself, so that "tracker.example." meets the rules, domain lists and
// cosmetic tables of "tracker.example".
struct NormalisedUrl {
  std::string url;
  // An offset, not a view: the URL text moves when the struct is returned,
  // and a short URL lives in the string's inline buffer, which stays behind.
  std::size_t scheme_end = 0;
  std::size_t host_start = 0;
  std::size_t host_len = 0;
  std::size_t domain_start = 0;  // relative to host_start

  std::string_view scheme() const { return std::string_view(url).substr(0, scheme_end); }
  std::string_view hostname() const { return std::string_view(url).substr(host_start, host_len); }
  std::string_view domain() const { return hostname().substr(domain_start); }
};

std::optional<NormalisedUrl> parse_url(std::string_view text, bool host_only) {
  auto parsed = hostname_and_domain(text, host_only);
  if (!parsed || parsed->host_len == 0) return std::nullopt;
  NormalisedUrl out;
  out.host_start = parsed->host_start;
  out.host_len = parsed->host_len;
  out.domain_start = parsed->domain_start;
  out.url = std::move(parsed->url);
  std::size_t dots = 0;
  while (dots < out.host_len && out.url[out.host_start + out.host_len - 1 - dots] == '.') ++dots;
  if (dots == out.host_len) return std::nullopt;
  if (dots > 0) {
    out.url.erase(out.host_start + out.host_len - dots, dots);
    out.host_len -= dots;
    // The suffix lookup saw the dotted form; ask again for the plain one.
    out.domain_start = registrable_domain_start(out.hostname());
  }
  out.scheme_end = parsed->scheme_end;
  return out;
}

// Every token of the URL is a key to look up: padding a URL with hundreds
// of segments must not push the one a rule is filed under out of reach.
// Past the first few hundred, a token seen before adds nothing but work
// (its rules were already tried), so only the first of each is kept there.
void drop_repeated_tokens(std::vector<std::uint64_t>& tokens) {
  constexpr std::size_t kKeptAsIs = 256;
  if (tokens.size() <= kKeptAsIs) return;
  std::unordered_set<std::uint64_t> seen(tokens.begin(), tokens.begin() + kKeptAsIs);
  std::size_t out = kKeptAsIs;
  for (std::size_t i = kKeptAsIs; i < tokens.size(); ++i)
    if (seen.insert(tokens[i]).second) tokens[out++] = tokens[i];
  tokens.resize(out);
}

// What a request needs of its source: whether it parsed, its registrable
// domain (for the party), the hashes of its host and the host's suffixes,
// and its entity keys.
struct SourceFacts {
  bool parsed = false;
  std::string domain;
  std::vector<std::uint64_t> host_hashes;
  std::array<std::uint64_t, FilterRequest::kMaxSourceEntityKeys> entity_keys{};
  std::uint8_t entity_key_count = 0;
};

SourceFacts source_facts(std::string_view source_url) {
  SourceFacts facts;
  const std::optional<NormalisedUrl> source = parse_url(source_url, /*host_only=*/true);
  if (!source) return facts;
  facts.parsed = true;
  facts.domain = std::string(source->domain());
  facts.host_hashes = host_suffix_hashes(source->hostname());
  for (std::uint64_t key : entity_keys(source->hostname(), source->domain_start)) {
    if (facts.entity_key_count == FilterRequest::kMaxSourceEntityKeys) break;
    facts.entity_keys[facts.entity_key_count++] = key;
  }
  return facts;
}

// Every request of a page names the same source (the page), and working out
// its facts (parse, suffix lookup, a hash per suffix) cost a third of making
// a request. They depend on the source text alone, so a small direct-mapped
// cache per thread (no lock) keyed by the whole text keeps the latest ones.
// Longer texts than kMaxText are worked out every time.
class SourceCache {
 public:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMaxText = 2048;

  const SourceFacts& facts(std::string_view source_url) {
    if (source_url.size() > kMaxText) {
      uncached_ = source_facts(source_url);
      return uncached_;
    }
    Slot& slot = slots_[text::slot_hash(source_url) % kSlots];
    if (!slot.used || slot.text != source_url) {
      slot.facts = source_facts(source_url);
      slot.text.assign(source_url);
      slot.used = true;
    }
    return slot.facts;
  }

 private:
  struct Slot {
    std::string text;
    SourceFacts facts;
    bool used = false;
  };
  std::array<Slot, kSlots> slots_;
  SourceFacts uncached_;
};

}  // namespace

RequestType request_type_from_text(std::string_view t) {
  if (t == "document" || t == "main_frame") return RequestType::Document;
  if (t == "subdocument" || t == "sub_frame") return RequestType::Subdocument;
  if (t == "script") return RequestType::Script;
  if (t == "stylesheet") return RequestType::Stylesheet;
  if (t == "image" || t == "imageset") return RequestType::Image;
  if (t == "font") return RequestType::Font;
  if (t == "media") return RequestType::Media;
  if (t == "object" || t == "object_subrequest") return RequestType::Object;
  if (t == "xmlhttprequest" || t == "xhr") return RequestType::Xmlhttprequest;
  if (t == "websocket") return RequestType::Websocket;
  if (t == "ping" || t == "beacon") return RequestType::Ping;
  if (t == "csp_report") return RequestType::CspReport;
  return RequestType::Other;
}

std::uint32_t request_type_mask_bit(RequestType type) {
  switch (type) {
    case RequestType::CspReport: return Mask::TYPE_CSP_REPORT;
    case RequestType::Document: return Mask::TYPE_DOCUMENT;
    case RequestType::Font: return Mask::TYPE_FONT;
    case RequestType::Image: return Mask::TYPE_IMAGE;
    case RequestType::Media: return Mask::TYPE_MEDIA;
    case RequestType::Object: return Mask::TYPE_OBJECT;
    case RequestType::Other: return Mask::TYPE_OTHER;
    case RequestType::Ping: return Mask::TYPE_PING;
    case RequestType::Script: return Mask::TYPE_SCRIPT;
    case RequestType::Stylesheet: return Mask::TYPE_STYLESHEET;
    case RequestType::Subdocument: return Mask::TYPE_SUBDOCUMENT;
    case RequestType::Websocket: return Mask::TYPE_WEBSOCKET;
    case RequestType::Xmlhttprequest: return Mask::TYPE_XMLHTTPREQUEST;
  }
  return Mask::TYPE_OTHER;
}

std::vector<std::uint64_t> host_suffix_hashes(std::string_view host) {
  std::vector<std::uint64_t> out;
  out.push_back(seahash(host));
  // Hashing every suffix costs the square of the host's length. No domain
  // name is longer than 253 bytes, so the suffixes of an over-long host (a
  // hostile URL can carry megabytes of "a.a.a...") are taken only from its
  // last 253 bytes; the whole host keeps its own hash.
  constexpr std::size_t kMaxDomainLength = 253;
  const std::size_t first = host.size() > kMaxDomainLength + 1 ? host.size() - kMaxDomainLength - 1 : 0;
  for (std::size_t i = first; i < host.size(); ++i)
    if (host[i] == '.') out.push_back(seahash(host.substr(i + 1)));
  return out;
}

std::vector<std::uint64_t> entity_keys(std::string_view host, std::size_t domain_start) {
  std::vector<std::uint64_t> out;
  if (domain_start > host.size() || host.empty() || host.front() == '[') return out;
  const std::string_view domain = host.substr(domain_start);
  const std::size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return out;
  // A dotted-decimal address has no public suffix ("10.*" is no entity).
  const char last = host.back();
  if (last >= '0' && last <= '9') return out;
  const std::string_view entity = host.substr(0, domain_start + dot);
  for (std::size_t i = entity.size(); i-- > 0;)
    if (entity[i] == '.') out.push_back(entity_key(seahash(entity.substr(i + 1))));
  out.push_back(entity_key(seahash(entity)));
  return out;
}

std::optional<FilterRequest> FilterRequest::create(std::string_view url, std::string_view source_url,
                                                   std::string_view request_type) {
  if (url.size() > kMaxUrlLength) {
    FilterRequest r;
    r.over_long = true;
    r.request_type = request_type_from_text(request_type);
    return r;
  }
  auto parsed = parse_url(url, false);
  if (!parsed) return std::nullopt;

  // Made in place: a request moved into the result on return would copy
  // every member once more.
  std::optional<FilterRequest> made(std::in_place);
  FilterRequest& r = *made;
  r.raw_url = std::string(url);
  r.hostname = std::string(parsed->hostname());
  r.domain_start = parsed->domain_start;
  r.host_start = parsed->host_start;
  const std::string_view scheme = parsed->scheme();
  r.is_http = scheme == "http";
  r.is_https = scheme == "https";
  const bool websocket = scheme == "ws" || scheme == "wss";
  r.is_supported = r.is_http || r.is_https || websocket;
  r.request_type = websocket ? RequestType::Websocket : request_type_from_text(request_type);

  if (!source_url.empty()) {
    thread_local SourceCache sources;
    const SourceFacts& source = sources.facts(source_url);
    if (source.parsed) {
      r.third_party = source.domain != parsed->domain();
      r.source_host_hashes = source.host_hashes;
      r.source_entity_key_slots = source.entity_keys;
      r.source_entity_key_count = source.entity_key_count;
    }
  }

  r.url = std::move(parsed->url);
  r.tokens.reserve(32);
  lowercase_and_tokenize_all(r.url, r.url_lower, r.tokens);
  drop_repeated_tokens(r.tokens);
  r.tokens.push_back(0);
  return made;
}

}  // namespace filter_engine
