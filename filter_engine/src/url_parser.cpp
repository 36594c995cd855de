#include "filter_engine/url_parser.h"

#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text_util.h"

namespace filter_engine {
namespace {

// ---------------------------------------------------------------- helpers

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Position of the first byte of `s` at or after `from` that is one of a, b,
// c, d (repeat one to look for fewer); s.size() when there is none. Each
// byte of a request URL goes through a few such searches, 16 at a time
// where SSE2 is there.
std::size_t find_any(std::string_view s, std::size_t from, char a, char b, char c, char d) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
    if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  for (; i < s.size(); ++i)
    if (s[i] == a || s[i] == b || s[i] == c || s[i] == d) return i;
  return s.size();
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

constexpr bool in_encode_set_slow(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and non-ASCII bytes
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set_slow(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// The sets as one table, a bit per set: every byte of every URL is looked up.
struct EncodeTable {
  std::array<std::uint8_t, 256> bits{};
  constexpr EncodeTable() {
    for (int c = 0; c < 256; ++c)
      for (int set = 0; set <= static_cast<int>(EncodeSet::Userinfo); ++set)
        if (in_encode_set_slow(static_cast<unsigned char>(c), static_cast<EncodeSet>(set)))
          bits[static_cast<std::size_t>(c)] |= static_cast<std::uint8_t>(1u << set);
  }
};
constexpr EncodeTable kEncodeTable;

bool in_encode_set(unsigned char c, EncodeSet set) {
  return (kEncodeTable.bits[c] >> static_cast<int>(set)) & 1u;
}

void percent_encode_into(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs of bytes that stay as they are go in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!in_encode_set(c, set)) continue;
    out.append(s.data() + run, i - run);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

constexpr bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point_slow(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Every byte of every host is tested: a table.
struct ForbiddenDomainTable {
  std::array<bool, 256> forbidden{};
  constexpr ForbiddenDomainTable() {
    for (int c = 0; c < 256; ++c) forbidden[static_cast<std::size_t>(c)] = is_forbidden_domain_code_point_slow(static_cast<char>(c));
  }
};
constexpr ForbiddenDomainTable kForbiddenDomain;

bool is_forbidden_domain_code_point(char c) { return kForbiddenDomain.forbidden[static_cast<unsigned char>(c)]; }

// ---------------------------------------------------------------- IPv4

// Parses one IPv4 part; false on failure.
bool parse_ipv4_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  out = 0;
  if (s.empty()) return true;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex_digit(c)) d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return false;
    out = out * radix + d;
    if (out > 0xFFFFFFFFFFULL) out = 0xFFFFFFFFFFULL;  // saturate: any such value is out of range
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  // The last label, or the one before an empty last label.
  std::string_view last = host;
  if (const std::size_t dot = host.rfind('.'); dot != std::string_view::npos) {
    last = host.substr(dot + 1);
    if (last.empty()) {
      const std::string_view before = host.substr(0, dot);
      const std::size_t prev = before.rfind('.');
      last = prev == std::string_view::npos ? before : before.substr(prev + 1);
    }
  } else if (host.empty()) {
    return false;
  }
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  std::uint64_t unused;
  return parse_ipv4_number(last, unused);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    std::uint64_t n;
    if (!parse_ipv4_number(p, n)) return std::nullopt;
    numbers.push_back(n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// ---------------------------------------------------------------- IPv6

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> char { return i < n ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < n && is_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < n) {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= n || !is_ascii_digit(at(p))) return std::nullopt;
        while (p < n && is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (p < n && at(p) == ':') {
      ++p;
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    unsigned v = address[i];
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---------------------------------------------------------------- hosts

std::optional<std::string> parse_opaque_host(std::string_view in) {
  for (char c : in) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string out;
  percent_encode_into(out, in, EncodeSet::C0Control);
  return out;
}

std::optional<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) return parse_opaque_host(in);
  auto ascii = in.find('%') == std::string_view::npos ? domain_to_ascii(in) : domain_to_ascii(percent_decode(in));
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

enum class PlainHost { Appended, NotPlain, Invalid };

// The host of a special URL in the form nearly every request has (ASCII,
// no "%", no Punycode label, no forbidden code point), lowered straight
// onto `url`: what parse_host gives for it, without its copies and passes.
// NotPlain leaves `url` as it was, for parse_host to take the host.
PlainHost append_plain_host(std::string& url, std::string_view in) {
  if (in.empty()) return PlainHost::NotPlain;
  const std::size_t start = url.size();
  url.resize(start + in.size());
  char* const out = url.data() + start;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80 || kForbiddenDomain.forbidden[b]) {
      url.resize(start);
      return PlainHost::NotPlain;
    }
    out[i] = text::ascii_lower(static_cast<char>(b));
  }
  const std::string_view host(out, in.size());
  if (host.find("xn--") != std::string_view::npos) {
    url.resize(start);
    return PlainHost::NotPlain;
  }
  if (!ends_in_a_number(host)) return PlainHost::Appended;
  std::optional<std::string> ipv4 = parse_ipv4(host);
  url.resize(start);
  if (!ipv4 || ipv4->empty()) return PlainHost::Invalid;
  url += *ipv4;
  return PlainHost::Appended;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  const std::string l = text::ascii_lowercase(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path of a URL with a host: segments split at "/" (and "\" for special
// schemes), dot segments resolved.
void serialise_path(std::string& out, std::string_view path, bool special) {
  // Without a "\" (for special schemes) and without a segment that starts
  // with "." or "%2e", no segment is a dot segment and the path is written
  // as it is, percent-encoded ("/" is outside the encode set).
  if (!path.empty() && path.front() == '/') {
    // Only the few ".", "%" and "\\" bytes are looked at: a "." or "%2e"
    // right after a "/" starts a dot segment.
    bool plain = true;
    for (std::size_t i = find_any(path, 1, '.', '%', '\\', '\\'); i < path.size() && plain;
         i = find_any(path, i + 1, '.', '%', '\\', '\\')) {
      if (path[i] == '\\') plain = !special;
      else if (path[i - 1] != '/') continue;
      else if (path[i] == '.') plain = false;
      else plain = !(i + 2 < path.size() && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E'));
    }
    if (plain) {
      percent_encode_into(out, path, EncodeSet::Path);
      return;
    }
  }
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The path begins with a separator (or is empty).
  if (!path.empty()) start = 1;
  if (path.empty()) {
    if (special) out.push_back('/');
    return;
  }
  while (true) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      percent_encode_into(enc, seg, EncodeSet::Path);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    start = end + 1;
  }
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
}

// ---------------------------------------------------------------- suffixes

const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* ctx = [] {
    // Debian's publicsuffix package; fall back to whatever libpsl offers.
    const psl_ctx_t* c = psl_load_file("/usr/share/publicsuffix/public_suffix_list.dafsa");
    if (c == nullptr) c = psl_load_file("/usr/share/publicsuffix/public_suffix_list.dat");
    if (c == nullptr) c = psl_latest(nullptr);
    if (c == nullptr) c = psl_builtin();
    return c;
  }();
  return ctx;
}

}  // namespace

namespace {
std::optional<std::string> idna_to_ascii(const std::string& input, int flags, int* rc_out = nullptr) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &out, flags);
  if (rc_out) *rc_out = rc;
  if (rc != IDN2_OK || out == nullptr) {
    if (out) idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  return text::ascii_lowercase(result);
}

constexpr int kIdnaFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

std::optional<std::string> idna_to_ascii(const std::string& input) {
  return idna_to_ascii(input, kIdnaFlags);
}

// One label that did not convert with the rest of the domain. A Punycode
// label (what browsers send for every internationalised host) is checked by
// re-encoding its Unicode form under IDNA2008, which disallows emoji and
// symbols that URL hosts allow ("xn--ls8h" is a valid host). For such a
// label only, the Punycode is decoded and checked without that round trip.
std::optional<std::string> idna_label_to_ascii(const std::string& label) {
  int rc = IDN2_OK;
  auto ascii = idna_to_ascii(label, kIdnaFlags, &rc);
  if (!ascii && rc == IDN2_DISALLOWED && text::is_ascii(label) && text::starts_with(label, "xn--")) {
    ascii = idna_to_ascii(label, kIdnaFlags | IDN2_NO_ALABEL_ROUNDTRIP);
  }
  return ascii;
}
}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.empty()) return std::nullopt;
  std::string lowered = text::ascii_lowercase(domain);
  // ASCII labels pass unchanged apart from case, except Punycode labels,
  // which must decode.
  if (text::is_ascii(lowered) && lowered.find("xn--") == std::string::npos) return lowered;
  if (lowered.find('\0') != std::string::npos) return std::nullopt;
  if (auto whole = idna_to_ascii(lowered)) {
    if (whole->empty()) return std::nullopt;
    return whole;
  }
  // IDNA2008 refuses labels that begin or end with "-"; URL hosts allow
  // them. Convert label by label so that only the non-ASCII labels go
  // through IDNA. Ideographic full stops separate labels as "." does.
  std::string dotted;
  for (std::size_t i = 0; i < lowered.size();) {
    std::size_t len;
    const char32_t c = text::decode_utf8(lowered, i, len);
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) dotted.push_back('.');
    else dotted.append(lowered, i, len);
    i += len;
  }
  std::string result;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    const std::string label = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (text::is_ascii(label) && !text::starts_with(label, "xn--")) {
      result += label;
    } else {
      auto ascii = idna_label_to_ascii(label);
      if (!ascii) return std::nullopt;
      result += *ascii;
    }
    if (dot == std::string::npos) break;
    result.push_back('.');
    start = dot + 1;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

namespace {

// The public-suffix rules read from the list's text form, for a lookup that
// costs a probe per label instead of a walk of the compiled automaton. It
// answers as the library's psl_is_public_suffix2 does with
// PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE on the same list (a test holds the
// two side by side); without the text form the library is asked.
//
// The rules sit in an open-addressing table keyed by a hash of the name
// taken from its last byte to its first, so that one pass from the end of a
// host gives the key of every suffix that starts after a "." (each key is
// the next one carried on over the label in front). A slot holds the
// rule's text too, and a probe compares it: a hash alone decides nothing.
class SuffixRules {
 public:
  static const SuffixRules* instance() {
    static const SuffixRules* rules = [] {
      auto* r = new SuffixRules();
      if (!r->load("/usr/share/publicsuffix/public_suffix_list.dat")) {
        delete r;
        return static_cast<SuffixRules*>(nullptr);
      }
      return r;
    }();
    return rules;
  }

  // The key of `text` carried on from `key`, the key of what follows it.
  static std::uint64_t extend_key(std::uint64_t key, std::string_view text) {
    for (std::size_t i = text.size(); i-- > 0;) key = (key ^ static_cast<unsigned char>(text[i])) * kPrime;
    return key;
  }
  static std::uint64_t key_of(std::string_view name) { return extend_key(kBasis, name); }

  bool is_public_suffix(std::string_view name) const {
    const std::size_t dot = name.find('.');
    const std::string_view parent = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    const std::uint64_t parent_key = key_of(parent);
    const std::uint64_t key = dot == std::string_view::npos ? key_of(name) : extend_key(parent_key, name.substr(0, dot + 1));
    return is_public_suffix(name, key, parent, parent_key);
  }

  // Whether `name` (with key `key`) is a public suffix; `parent` is what
  // follows its first "." (empty when it has none), with key `parent_key`.
  bool is_public_suffix(std::string_view name, std::uint64_t key, std::string_view parent,
                        std::uint64_t parent_key) const {
    if (const std::uint8_t flags = find(name, key)) {
      if (flags & kException) return false;
      // The base of a wildcard rule ("ck" of "*.ck") counts as a suffix too.
      if (flags & (kNormal | kWildcard)) return true;
    }
    return !parent.empty() && (find(parent, parent_key) & kWildcard) != 0;
  }

  // Byte offset of the registrable domain of `host` (see
  // registrable_domain_start): the longest suffix that is public. Suffixes
  // are tried from the shortest, each key carried on from the one before,
  // and the walk stops at the first suffix that no rule ends with: no
  // longer suffix can then be a rule, nor sit under a wildcard rule. Most
  // hosts take two probes.
  std::size_t registrable_domain_start(std::string_view host) const {
    constexpr std::size_t kMaxLabels = 128;  // a 253-byte name has at most 127
    if (static_cast<std::size_t>(std::count(host.begin(), host.end(), '.')) + 1 >= kMaxLabels) return 0;
    std::uint64_t key = kBasis;
    std::uint8_t parent_flags = 0;  // of the suffix one label shorter (0: none)
    std::size_t end = host.size();  // end of the label in front of the last suffix
    std::size_t best = host.size();  // start of the longest public suffix; host.size(): none yet
    for (std::size_t i = host.size() + 1; i-- > 0;) {
      if (i > 0 && host[i - 1] != '.') continue;
      // The suffix that starts at label start i.
      key = extend_key(key, host.substr(i, end - i));
      const std::string_view name = host.substr(i);
      const std::uint8_t flags = find(name, key);
      const bool public_suffix = (flags & kException) == 0 &&
                                 ((flags & (kNormal | kWildcard)) != 0 || (parent_flags & kWildcard) != 0);
      if (public_suffix) best = i;
      if ((flags & kNode) == 0 || i == 0) break;
      parent_flags = flags;
      key = extend_key(key, ".");
      end = i - 1;
    }
    if (best == host.size() || best < 2) return 0;  // no known suffix, or nothing in front of it
    const std::size_t dot = host.rfind('.', best - 2);
    return dot == std::string_view::npos ? 0 : dot + 1;
  }

 private:
  // kNode: some rule ends with this name (every rule is a node too).
  static constexpr std::uint8_t kNormal = 1, kWildcard = 2, kException = 4, kNode = 8;
  static constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;  // FNV-1a's
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;

  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t text_offset = 0;
    std::uint16_t text_size = 0;  // 0: a free slot (no rule is empty)
    std::uint8_t flags = 0;
  };

  std::size_t slot_of(std::uint64_t key) const { return static_cast<std::size_t>(key ^ (key >> 29)) & slot_mask_; }

  // The flags of the rule `name`, 0 when there is none.
  std::uint8_t find(std::string_view name, std::uint64_t key) const {
    for (std::size_t slot = slot_of(key);; slot = (slot + 1) & slot_mask_) {
      const Slot& s = slots_[slot];
      if (s.text_size == 0) return 0;
      if (s.key == key && std::string_view(texts_).substr(s.text_offset, s.text_size) == name) return s.flags;
    }
  }

  bool load(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::string text;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
    std::unordered_map<std::string, std::uint8_t> rules;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line = std::string_view(text).substr(start, end - start);
      start = end + 1;
      // A rule is the first word of a line; "//" starts a comment.
      const std::size_t word_end = line.find_first_of(" \t\r");
      line = line.substr(0, word_end);
      if (line.empty() || line.starts_with("//")) continue;
      std::uint8_t flag = kNormal;
      if (line.front() == '!') {
        flag = kException;
        line.remove_prefix(1);
      } else if (line.starts_with("*.")) {
        flag = kWildcard;
        line.remove_prefix(2);
      }
      add(rules, line, flag);
    }
    if (rules.empty()) return false;
    {
      std::vector<std::string> names;
      names.reserve(rules.size());
      for (const auto& [name, flags] : rules) names.push_back(name);
      for (const std::string& name : names) {
        rules[name] |= kNode;
        for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
          rules[name.substr(dot + 1)] |= kNode;
      }
    }
    std::size_t slots = 1;
    while (slots < 2 * rules.size()) slots <<= 1;
    slots_.assign(slots, Slot{});
    slot_mask_ = slots - 1;
    for (const auto& [name, flags] : rules) {
      if (name.empty() || name.size() > UINT16_MAX) continue;
      const std::uint64_t key = key_of(name);
      std::size_t slot = slot_of(key);
      while (slots_[slot].text_size != 0) slot = (slot + 1) & slot_mask_;
      slots_[slot] = Slot{key, static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint16_t>(name.size()), flags};
      texts_ += name;
    }
    return true;
  }

  static void add(std::unordered_map<std::string, std::uint8_t>& rules, std::string_view rule, std::uint8_t flag) {
    std::string lowered = text::ascii_lowercase(rule);
    if (!text::is_ascii(lowered)) {
      // Hosts arrive in their ASCII form; keep both.
      if (auto ascii = idna_rule(lowered)) rules[*ascii] |= flag;
    }
    rules[std::move(lowered)] |= flag;
  }

  static std::optional<std::string> idna_rule(const std::string& rule) {
    char* out = nullptr;
    if (idn2_to_ascii_8z(rule.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK || out == nullptr) {
      if (out) idn2_free(out);
      return std::nullopt;
    }
    std::string ascii(out);
    idn2_free(out);
    return text::ascii_lowercase(ascii);
  }

  std::vector<Slot> slots_;
  std::size_t slot_mask_ = 0;
  std::string texts_;  // the rules' names, one after another
};

}  // namespace

bool is_public_suffix(std::string_view name) {
  if (const SuffixRules* rules = SuffixRules::instance()) return rules->is_public_suffix(name);
  const psl_ctx_t* psl = suffix_list();
  if (psl == nullptr) return false;
  const std::string n(name);
  return psl_is_public_suffix2(psl, n.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool library_is_public_suffix(std::string_view name) {
  const psl_ctx_t* psl = suffix_list();
  if (psl == nullptr) return false;
  const std::string n(name);
  return psl_is_public_suffix2(psl, n.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

namespace {

std::size_t registrable_domain_start_uncached(std::string_view host) {
  if (const SuffixRules* rules = SuffixRules::instance()) return rules->registrable_domain_start(host);
  if (suffix_list() == nullptr) return 0;
  const std::string_view h = host;
  // Longest public suffix first: walk label starts from the left.
  std::size_t prev_label = std::string::npos;
  std::size_t label = 0;
  while (true) {
    if (is_public_suffix(h.substr(label))) {
      if (label == 0) return 0;  // the host is itself a public suffix
      return prev_label;
    }
    const std::size_t dot = h.find('.', label);
    if (dot == std::string::npos) return 0;  // no known suffix: the whole host
    prev_label = label;
    label = dot + 1;
  }
}

// The suffix lookup walks the list once per label and was the largest part
// of making a request; pages ask for the same few hosts over and over. A
// small direct-mapped cache per thread (no lock) keeps the latest answers.
struct DomainCache {
  static constexpr std::size_t kSlots = 1024;
  struct Slot {
    std::string host;
    std::size_t domain_start = 0;
    bool used = false;
  };
  std::array<Slot, kSlots> slots;

  static std::size_t slot_of(std::string_view host) { return static_cast<std::size_t>(text::slot_hash(host)) % kSlots; }
};

}  // namespace

std::size_t registrable_domain_start(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '[') return 0;
  thread_local DomainCache cache;
  DomainCache::Slot& slot = cache.slots[DomainCache::slot_of(host)];
  if (slot.used && slot.host == host) return slot.domain_start;
  const std::size_t start = registrable_domain_start_uncached(host);
  slot.host.assign(host);
  slot.domain_start = start;
  slot.used = true;
  return start;
}

std::optional<ParsedRequestUrl> hostname_and_domain(std::string_view raw, bool host_only) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are ignored.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string_view input = raw.substr(b, e - b);
  std::string cleaned;  // only made when there is something to drop
  // (One pass over the bytes; find_first_of asks memchr once per byte.)
  if (find_any(input, 0, '\t', '\n', '\r', '\r') < input.size()) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    input = cleaned;
  }

  // Scheme.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  std::size_t p = 0;
  while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.')) {
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  const std::string scheme = text::ascii_lowercase(input.substr(0, p));
  if (scheme == "file") return std::nullopt;
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                       scheme == "ftp" || scheme == "gopher";
  std::string_view rest = input.substr(p + 1);

  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    return std::nullopt;  // opaque path: no host
  }

  // Authority.
  const std::size_t auth_end = find_any(rest, 0, '/', '?', '#', special ? '\\' : '#');
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = rest.substr(auth_end);

  std::string userinfo;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    const std::size_t colon = cred.find(':');
    std::string user, pass;
    percent_encode_into(user, cred.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) percent_encode_into(pass, cred.substr(colon + 1), EncodeSet::Userinfo);
    if (!user.empty() || !pass.empty()) {
      userinfo = user;
      if (!pass.empty()) userinfo += ":" + pass;
      userinfo.push_back('@');
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;  // credentials without a host
  }

  // Host and port: a ":" outside brackets starts the port.
  std::size_t host_end = find_any(authority, 0, ':', '[', ']', ']');
  if (host_end < authority.size() && authority[host_end] != ':') {
    // Brackets (an IPv6 host): the port's ":" is the first one outside them.
    bool in_brackets = false;
    for (host_end = 0; host_end < authority.size(); ++host_end) {
      const char c = authority[host_end];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) break;
    }
  }
  const std::string_view host_text = authority.substr(0, host_end);
  std::string port_text;
  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
    if (!port.empty()) {
      std::size_t i = 0;
      while (i + 1 < port.size() && port[i] == '0') ++i;
      const std::string_view digits = port.substr(i);
      if (digits.size() > 5) return std::nullopt;
      const int value = std::atoi(std::string(digits).c_str());
      if (value > 65535) return std::nullopt;
      if (value != default_port(scheme)) port_text = ":" + std::to_string(value);
    }
  }
  if (special && host_text.empty()) return std::nullopt;

  ParsedRequestUrl out;
  out.url.reserve(input.size() + 8);
  out.url = scheme;
  out.scheme_end = scheme.size();
  out.url += "://";
  out.url += userinfo;
  out.host_start = out.url.size();
  const PlainHost plain = special ? append_plain_host(out.url, host_text) : PlainHost::NotPlain;
  if (plain == PlainHost::Invalid) return std::nullopt;
  if (plain == PlainHost::NotPlain) {
    auto host = parse_host(host_text, special);
    if (!host || host->empty()) return std::nullopt;
    out.url += *host;
  }
  out.host_end = out.url.size();
  out.host_len = out.host_end - out.host_start;
  out.url += port_text;
  if (host_only) {
    out.domain_start = registrable_domain_start(out.hostname());
    return out;
  }

  // Path, query, fragment.
  std::string_view path = after, query, fragment;
  bool has_query = false, has_fragment = false;
  const std::size_t hash = after.find('#');
  if (hash != std::string_view::npos) {
    fragment = after.substr(hash + 1);
    has_fragment = true;
    path = after.substr(0, hash);
  }
  const std::size_t q = path.find('?');
  if (q != std::string_view::npos) {
    query = path.substr(q + 1);
    has_query = true;
    path = path.substr(0, q);
  }
  serialise_path(out.url, path, special);
  if (has_query) {
    out.url.push_back('?');
    percent_encode_into(out.url, query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (has_fragment) {
    out.url.push_back('#');
    percent_encode_into(out.url, fragment, EncodeSet::Fragment);
  }

  out.domain_start = registrable_domain_start(out.hostname());
  return out;
}

}  // namespace filter_engine
