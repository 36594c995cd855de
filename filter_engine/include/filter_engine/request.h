// The engine's view of one web request: the normalised URL and its lower-case
// form, the host, the request type, the scheme flags, whether it is
// third-party, the URL's token hashes (closed by a 0 key) and the hashes of
// the source host and its parent domains. Built once per request and only
// read afterwards.
//
//   auto request = FilterRequest::create("https://ads.example/x.js", "https://news.example/", "script");
//   if (!request) let_through();
//   else if (engine.check_network_request(*request).blocked()) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace filter_engine {

// Request types with their numeric codes (0, 3, 4 and 15 are never made).
enum class RequestType : std::uint8_t {
  CspReport = 1,
  Document = 2,
  Font = 5,
  Image = 6,
  Media = 7,
  Object = 8,
  Other = 9,
  Ping = 10,
  Script = 11,
  Stylesheet = 12,
  Subdocument = 13,
  Websocket = 14,
  Xmlhttprequest = 16,
};

// The type a request-type text names ("main_frame", "xhr", ...); byte-exact,
// anything unknown is Other.
RequestType request_type_from_text(std::string_view text);

// The NetworkFilterMask type bit a rule needs to apply to a request type.
std::uint32_t request_type_mask_bit(RequestType type);

struct FilterRequest {
  // Longest request URL that is parsed and checked: what browsers send at
  // most (2 MiB). A longer one is not parsed at all: it comes back with
  // `over_long` set, no host and no tokens, and every network check blocks
  // it outright (no list can be shown to let it through, and no page needs
  // one), at no cost.
  static constexpr std::size_t kMaxUrlLength = std::size_t{2} << 20;

  std::string url;        // normalised by the URL parser
  std::string url_lower;  // url with A-Z lowered
  std::string hostname;   // host of url, without a trailing "."
  std::size_t host_start = 0;  // hostname is url.substr(host_start, hostname.size())
  std::size_t domain_start = 0;  // registrable domain is hostname.substr(domain_start)
  RequestType request_type = RequestType::Other;
  bool is_http = false;
  bool is_https = false;
  bool is_supported = false;  // http, https, ws or wss
  bool third_party = true;
  std::vector<std::uint64_t> tokens;  // tokens of url_lower, then one 0
  // The source host and each suffix after a "." in it; absent without a
  // source host.
  std::optional<std::vector<std::uint64_t>> source_host_hashes;
  // Entity keys of the source host (see entity_keys), held in place (a
  // check reads them; a block of its own would be one more cache miss): the
  // first kMaxSourceEntityKeys, the shortest names; no list names an entity
  // of more labels than that. Empty without a source.
  static constexpr std::size_t kMaxSourceEntityKeys = 8;
  std::array<std::uint64_t, kMaxSourceEntityKeys> source_entity_key_slots{};
  std::uint8_t source_entity_key_count = 0;
  std::span<const std::uint64_t> source_entity_keys() const {
    return {source_entity_key_slots.data(), source_entity_key_count};
  }
  std::string raw_url;  // the caller's text, unchanged (empty when over_long)
  bool over_long = false;  // longer than kMaxUrlLength; nothing else is filled

  // Nothing when the request URL does not parse or has no host (unless it
  // is over-long, see kMaxUrlLength). An empty or unparsable source only
  // makes the request third-party without source hashes.
  static std::optional<FilterRequest> create(std::string_view url, std::string_view source_url,
                                             std::string_view request_type);

  std::string_view domain() const { return std::string_view(hostname).substr(domain_start); }
};

// SeaHash of `host` and of each suffix of it that follows a ".", longest
// first ("a.b.c": a.b.c, b.c, c). Of a host longer than a domain name can
// be, only the suffixes of at most 253 bytes are hashed after the host.
std::vector<std::uint64_t> host_suffix_hashes(std::string_view host);

// The entity keys of a host whose registrable domain starts at
// `domain_start`: of the host without its public suffix, the last label,
// then each longer dotted suffix, then the whole ("a.b.example.co.uk":
// example, b.example, a.b.example), each through entity_key. Empty when the
// registrable domain has no "." or the host is an IP address.
std::vector<std::uint64_t> entity_keys(std::string_view host, std::size_t domain_start);

}  // namespace filter_engine
