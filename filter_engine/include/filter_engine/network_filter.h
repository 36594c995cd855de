// A parsed network rule: the 32-bit NetworkFilterMask plus the texts and hash
// lists that matching needs, and the three operations engine compilation
// runs on a parsed rule (index tokens, badfilter fingerprint, mask text).
//
//   auto r = NetworkFilter::parse("||ads.example.com^$third-party", /*debug=*/true);
//   if (r) {
//     TokenBuffer buf;
//     NetworkFilterTokens t = r->tokens(buf);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filter_engine/network_line.h"
#include "filter_engine/parsed.h"
#include "filter_engine/tokenizer.h"

namespace filter_engine {

// Bits of NetworkFilter::mask.
struct NetworkFilterMask {
  static constexpr std::uint32_t TYPE_IMAGE = 0x1;
  static constexpr std::uint32_t TYPE_MEDIA = 0x2;
  static constexpr std::uint32_t TYPE_OBJECT = 0x4;
  static constexpr std::uint32_t TYPE_OTHER = 0x8;
  static constexpr std::uint32_t TYPE_PING = 0x10;
  static constexpr std::uint32_t TYPE_SCRIPT = 0x20;
  static constexpr std::uint32_t TYPE_STYLESHEET = 0x40;
  static constexpr std::uint32_t TYPE_SUBDOCUMENT = 0x80;
  static constexpr std::uint32_t TYPE_WEBSOCKET = 0x100;
  static constexpr std::uint32_t TYPE_XMLHTTPREQUEST = 0x200;
  static constexpr std::uint32_t TYPE_FONT = 0x400;
  static constexpr std::uint32_t SCHEME_HTTP = 0x800;
  static constexpr std::uint32_t SCHEME_HTTPS = 0x1000;
  static constexpr std::uint32_t IMPORTANT = 0x2000;
  static constexpr std::uint32_t MATCH_CASE = 0x4000;
  static constexpr std::uint32_t REMOVEPARAM = 0x8000;
  static constexpr std::uint32_t THIRD_PARTY = 0x10000;
  static constexpr std::uint32_t FIRST_PARTY = 0x20000;
  static constexpr std::uint32_t WILDCARD_PATTERN = 0x40000;
  static constexpr std::uint32_t LEFT_ANCHOR = 0x80000;
  static constexpr std::uint32_t RIGHT_ANCHOR = 0x100000;
  static constexpr std::uint32_t HOSTNAME_ANCHOR = 0x200000;
  static constexpr std::uint32_t EXCEPTION = 0x400000;
  static constexpr std::uint32_t CSP = 0x800000;
  static constexpr std::uint32_t COMPLETE_REGEX = 0x1000000;
  static constexpr std::uint32_t TYPE_CSP_REPORT = 0x2000000;
  static constexpr std::uint32_t REDIRECT = 0x4000000;
  static constexpr std::uint32_t BAD_FILTER = 0x8000000;
  static constexpr std::uint32_t WILDCARD_AFTER_HOSTNAME = 0x10000000;
  static constexpr std::uint32_t TYPE_DOCUMENT = 0x20000000;
  static constexpr std::uint32_t GENERIC_HIDE = 0x40000000;
  static constexpr std::uint32_t ALSO_BLOCK_REDIRECT = 0x80000000;

  // The eleven basic request types.
  static constexpr std::uint32_t BASIC_TYPES = 0x7ff;
  // Basic types plus TYPE_DOCUMENT: the request-type set.
  static constexpr std::uint32_t REQUEST_TYPES = 0x200007ff;
  // Start of every rule (both schemes, both parties).
  static constexpr std::uint32_t DEFAULT = 0x31800;
};

// Text form of a mask: binary digits without leading zeros ("0" for 0).
std::string network_filter_mask_text(std::uint32_t mask);

// The URL pattern of a rule. The parser makes Empty and Single; rule fusion
// makes Alternatives.
struct FilterPattern {
  enum class Kind : std::uint8_t { Empty, Single, Alternatives };
  Kind kind = Kind::Empty;
  std::vector<std::string> texts;  // Empty: none; Single: one; Alternatives: several

  static FilterPattern empty() { return {}; }
  static FilterPattern single(std::string text) { return {Kind::Single, {std::move(text)}}; }
  static FilterPattern alternatives(std::vector<std::string> texts) {
    return {Kind::Alternatives, std::move(texts)};
  }
  bool is_empty() const { return kind == Kind::Empty; }
  bool operator==(const FilterPattern&) const = default;
};

// Result of NetworkFilter::tokens: index the rule under each include-domain
// hash (`DomainTokens`) or under each token hash (`TokenList`, maybe empty).
struct NetworkFilterTokens {
  enum class Kind : std::uint8_t { DomainTokens, TokenList };
  Kind kind = Kind::TokenList;
  std::span<const std::uint64_t> hashes;
};

struct NetworkFilter {
  std::uint32_t mask = NetworkFilterMask::DEFAULT;
  FilterPattern pattern;
  // SeaHash of the positive / "~" entries of the domain options, ascending,
  // no duplicates; absent when there is none. Entries are lower-cased and
  // IDNA-encoded before hashing, so they meet request host hashes.
  std::optional<std::vector<std::uint64_t>> include_domains;
  std::optional<std::vector<std::uint64_t>> exclude_domains;
  // Value of "redirect", "redirect-rule", "csp" or "removeparam".
  std::optional<std::string> option_value;
  // Host cut from a "||" pattern, lower-cased, ASCII (may be empty).
  std::optional<std::string> hostname;
  std::optional<std::string> tag;
  // Rule text, kept only when parsed with debug on.
  std::optional<std::string> raw_line;
  // SeaHash of the rule text as handed to the parser.
  std::uint64_t id = 0;

  // Parses one trimmed rule text. A regular-expression pattern ("/.../",
  // COMPLETE_REGEX) keeps its letter case; the matcher compiles it
  // case-insensitively unless MATCH_CASE is set. Every other pattern is
  // stored ASCII-lower-cased unless MATCH_CASE.
  static Parsed<NetworkFilter, NetworkRuleRejection> parse(std::string_view line, bool debug);

  // Index tokens, written into `buffer` (or a view of include_domains).
  NetworkFilterTokens tokens(TokenBuffer& buffer) const;

  // Fingerprints for "badfilter" pairing: a badfilter rule's
  // fingerprint_without_badfilter() equals fingerprint() of each rule it
  // cancels.
  std::uint64_t fingerprint() const;
  std::uint64_t fingerprint_without_badfilter() const;

  bool has(std::uint32_t bits) const { return (mask & bits) != 0; }
  bool is_exception() const { return has(NetworkFilterMask::EXCEPTION); }
  bool is_badfilter() const { return has(NetworkFilterMask::BAD_FILTER); }
  bool is_important() const { return has(NetworkFilterMask::IMPORTANT); }
  bool is_redirect() const { return has(NetworkFilterMask::REDIRECT); }
  bool is_csp() const { return has(NetworkFilterMask::CSP); }
  bool is_removeparam() const { return has(NetworkFilterMask::REMOVEPARAM); }
  bool is_generic_hide() const { return has(NetworkFilterMask::GENERIC_HIDE); }
  bool is_regex() const { return has(NetworkFilterMask::COMPLETE_REGEX); }
  bool is_hostname_anchor() const { return has(NetworkFilterMask::HOSTNAME_ANCHOR); }
};

}  // namespace filter_engine
