/*
 * Turns a request's words into one of the Request variants, or into a refusal with its reason in
 * `why`. parse dispatches on the first word. The words of a `run` request go by tool name to
 * ip_request, resolvectl_request or nft_request, which accept only fixed shapes and rebuild argv
 * from checked fields. Addresses pass through canonical, so the text that reaches a command line
 * is exactly what inet_ntop prints. The public helpers that follow either read a checked RunTool
 * back, to record its effect or to point it at the adapter's index, or judge a tool's output: a
 * route lookup, an nft JSON listing, the machine's addresses.
 */
#include "platform/linux/net_admin_broker/request.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvel::platform::net_admin_request {
namespace {

using Words = std::vector<std::string>;

// The canonical text of an address literal of `family`, when `text` is one
// written canonically (what the program sends); nothing otherwise.
std::optional<std::string> canonical(int family, std::string_view text) {
  // A text of INET6_ADDRSTRLEN (46) characters or more cannot be a literal of either family, so it
  // is refused before any copy.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  unsigned char bytes[16];
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (::inet_pton(family, copy.c_str(), bytes) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  // Only a round trip that reproduces the text is accepted: "2001:db8::1" passes, while
  // "2001:DB8::1" and "2001:db8:0:0::1" are refused because inet_ntop prints them as
  // "2001:db8::1".
  if (::inet_ntop(family, bytes, out, sizeof out) == nullptr || copy != out) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> ipv4(std::string_view text) { return canonical(AF_INET, text); }

std::optional<std::string> ip_any(std::string_view text) {
  // IPv4 is tried first, so a dotted quad comes back in IPv4 form.
  if (auto v4 = canonical(AF_INET, text)) return v4;
  return canonical(AF_INET6, text);
}

std::optional<std::array<std::uint8_t, 4>> ipv4_bytes(std::string_view text) {
  if (!ipv4(text)) return std::nullopt;
  std::array<std::uint8_t, 4> bytes{};
  const std::string copy(text);
  ::inet_pton(AF_INET, copy.c_str(), bytes.data());
  return bytes;
}

std::optional<unsigned> number(std::string_view text, unsigned low, unsigned high) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts plain decimal within [low, high] only: "576" passes for an MTU, while "0576" (leading
  // zero), "-1", "5x6" and a value past unsigned (out of range) are refused.
  if (text.empty() || (text.front() == '0' && text.size() > 1) || ec != std::errc() ||
      end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Returns nothing, so a check can end with `return refuse(...)`.
std::optional<Request> refuse(std::string& why, std::string reason) {
  why = std::move(reason);
  return std::nullopt;
}

std::string joined(const Words& words, std::size_t from) {
  std::string out;
  // Joins the words from index `from` on, separated by single spaces, for the text of a refusal.
  for (std::size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

bool is(const Words& w, std::initializer_list<std::string_view> expected) {
  // A match needs the same number of words and each one equal in order.
  if (w.size() != expected.size()) return false;
  std::size_t i = 0;
  for (auto word : expected) {
    if (w[i++] != word) return false;
  }
  return true;
}

// The protocol words every route of the program carries.
Words protocol_words() { return {"proto", std::to_string(kRouteProtocol)}; }

// `ip -4 route add|del` tails: the relay's host route or a split half,
// with or without the program's protocol number (an earlier version sent
// none); rebuilt with it always.
std::optional<Request> route_change(const Words& w, std::string& why) {
  // `w` starts "ip -4 route", so w[3] is "add" or "del" and the tail holds the route's own words.
  const std::string& verb = w[3];
  Words tail(w.begin() + 4, w.end());
  // A trailing "proto N" is accepted only with the program's own number and is then dropped, so
  // the shape checks below see the same tail either way; both rebuilt argvs append it again.
  if (tail.size() >= 2 && tail[tail.size() - 2] == "proto") {
    if (tail.back() != std::to_string(kRouteProtocol)) {
      return refuse(why, "a route of the program carries its protocol number " + std::to_string(kRouteProtocol));
    }
    tail.resize(tail.size() - 2);
  }
  if (tail.size() == 5 && (tail[0] == "0.0.0.0/1" || tail[0] == "128.0.0.0/1")) {
    if (tail[1] == "dev" && tail[2] == kAdapter && tail[3] == "metric" && tail[4] == "5") {
      Words argv{"ip", "-4", "route", verb, tail[0], "dev", kAdapter, "metric", "5"};
      for (auto& word : protocol_words()) argv.push_back(word);
      return RunTool{std::move(argv), std::nullopt};
    }
    return refuse(why, "a split route goes only through the adapter Quorvel at metric 5");
  }
  // A host route is three words (<host>/32 dev <if>) or five (<host>/32 via <gateway> dev <if>).
  if (tail.size() != 3 && tail.size() != 5) return refuse(why, "not a route the program makes: " + joined(tail, 0));
  const auto slash = tail[0].find('/');
  const auto host = slash == std::string::npos ? std::nullopt : ipv4(std::string_view(tail[0]).substr(0, slash));
  if (!host || tail[0].substr(slash) != "/32") return refuse(why, "only a host route (/32) to the relay: " + tail[0]);
  PinnedRoute route{*host, "", ""};
  std::size_t at = 1;
  // In the five-word form, tail[1] must be "via" and tail[2] the gateway, which moves the device
  // words to positions 3 and 4.
  if (tail.size() == 5) {
    const auto via = tail[1] == "via" ? ipv4(tail[2]) : std::nullopt;
    if (!via) return refuse(why, "not a route the program makes: " + joined(tail, 0));
    route.via = *via;
    at = 3;
  }
  // interface_name keeps a device word that a command line would read as an option, such as "-x",
  // out of argv.
  if (tail[at] != "dev" || !interface_name(tail[at + 1])) return refuse(why, "not a route the program makes: " + joined(tail, 0));
  if (tail[at + 1] == kAdapter) return refuse(why, "the relay's host route never goes into the tunnel");
  route.dev = tail[at + 1];
  Words argv{"ip", "-4", "route", verb, route.host + "/32"};
  if (!route.via.empty()) argv.insert(argv.end(), {"via", route.via});
  argv.insert(argv.end(), {"dev", route.dev});
  for (auto& word : protocol_words()) argv.push_back(word);
  // Only an add carries the pinned route, which the broker compares with the kernel's current
  // route; a delete carries none.
  return RunTool{std::move(argv), verb == "add" ? std::optional<PinnedRoute>(route) : std::nullopt};
}

std::optional<Request> ip_request(const Words& w, std::string& why) {
  // These shapes must match word for word and are passed on unchanged.
  if (is(w, {"ip", "-o", "link", "show", "dev", kAdapter}) || is(w, {"ip", "-d", "-o", "link", "show", "dev", kAdapter}) ||
      is(w, {"ip", "link", "delete", "dev", kAdapter})) {
    return RunTool{w, std::nullopt};
  }
  if (w.size() == 5 && w[1] == "-4" && w[2] == "route" && w[3] == "get") {
    const auto host = ipv4(w[4]);
    if (!host) return refuse(why, "not an IPv4 address: " + w[4]);
    // The argv is rebuilt with the canonical form of the address rather than the request's own
    // word.
    return RunTool{{"ip", "-4", "route", "get", *host}, std::nullopt};
  }
  // Routes need at least the verb; route_change reads w[3] and whatever follows it.
  if (w.size() >= 4 && w[1] == "-4" && w[2] == "route" && (w[3] == "add" || w[3] == "del")) return route_change(w, why);
  return refuse(why, "an ip command the program does not use: " + joined(w, 1));
}

std::optional<Request> resolvectl_request(const Words& w, std::string& why) {
  // The adapter word is checked for every resolvectl shape, which also guarantees that w[1] and
  // w[2] exist.
  if (w.size() < 3 || w[2] != kAdapter) return refuse(why, "resolvectl only for the adapter Quorvel");
  if (is(w, {"resolvectl", "revert", kAdapter}) || is(w, {"resolvectl", "domain", kAdapter, "~."})) {
    return RunTool{w, std::nullopt};
  }
  // One to eight servers (4 to 11 words), each of which must be a canonical IPv4 or IPv6 address;
  // one bad word refuses the whole request.
  if (w[1] == "dns" && w.size() >= 4 && w.size() <= 3 + 8) {
    Words argv{"resolvectl", "dns", kAdapter};
    for (std::size_t i = 3; i < w.size(); ++i) {
      const auto server = ip_any(w[i]);
      if (!server) return refuse(why, "not an IP address: " + w[i]);
      argv.push_back(*server);
    }
    return RunTool{std::move(argv), std::nullopt};
  }
  return refuse(why, "a resolvectl command the program does not use: " + joined(w, 1));
}

std::optional<Request> nft_request(const Words& w, std::string& why, unsigned user) {
  // The five-word shapes are "nft delete|list table inet <table>", and only this user's table name
  // passes.
  if (w.size() == 5 && (w[1] == "delete" || w[1] == "list")) {
    if (w[2] != "table" || w[3] != "inet") return refuse(why, "an nft command the program does not use: " + joined(w, 1));
    // Another user's table is theirs, even when it bears our name.
    if (w[4] != quic_table(user)) return refuse(why, "not a table of this user's Quorvel: " + w[4]);
    return RunTool{{"nft", w[1], "table", "inet", w[4]}, std::nullopt};
  }
  // A two-word run carries the whole script as one word, which must equal the text
  // quic_block_script builds for this user and port 443.
  if (w.size() == 2) {
    // Exactly the ad blocker's script: its user's table, UDP port 443.
    if (w[1] != quic_block_script(user, kQuicPort)) return refuse(why, "an nft script the program does not use");
    return RunTool{w, std::nullopt};
  }
  return refuse(why, "an nft command the program does not use: " + joined(w, 1));
}

std::optional<Request> run_request(const Words& w, std::string& why, unsigned user) {
  // w[0] is "run"; the tool follows.
  const Words argv(w.begin() + 1, w.end());
  // A request of "run" alone names no tool.
  if (argv.empty()) return refuse(why, "no tool named");
  const std::string& tool = argv[0];
  if (tool == "ip") return ip_request(argv, why);
  if (tool == "resolvectl") return resolvectl_request(argv, why);
  if (tool == "nft") return nft_request(argv, why, user);
  return refuse(why, "not a tool the broker runs: " + tool + " (only ip, nft and resolvectl, by name)");
}

std::optional<Request> tun_request(const Words& w, std::string& why) {
  // The five words are "tun", the address, the netmask, the MTU and the offload choice.
  if (w.size() != 5) return refuse(why, "tun needs an address, a netmask, an MTU and the offload choice");
  const auto address = ipv4_bytes(w[1]);
  const auto netmask = ipv4_bytes(w[2]);
  if (!address) return refuse(why, "not an IPv4 address: " + w[1]);
  if (!netmask) return refuse(why, "not an IPv4 netmask: " + w[2]);
  // The adapter's own address only: a wider mask would give it a prefix
  // route, which could take other traffic of the machine.
  if (*netmask != std::array<std::uint8_t, 4>{255, 255, 255, 255}) {
    return refuse(why, "the adapter's netmask is 255.255.255.255, not " + w[2]);
  }
  // Addresses no one can own as a tunnel's: this network, loopback, link
  // local, multicast and the reserved block (the limited broadcast in it).
  const auto& a = *address;
  if (a[0] == 0 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || a[0] >= 224) {
    return refuse(why, "not an address for the adapter: " + w[1]);
  }
  const auto mtu = number(w[3], 576, 65535);
  if (!mtu) return refuse(why, "not an MTU between 576 and 65535: " + w[3]);
  if (w[4] != "0" && w[4] != "1") return refuse(why, "the offload choice is 0 or 1");
  // The cast cannot lose bits, since number capped the MTU at 65535.
  return OpenTun{*address, *netmask, static_cast<std::uint16_t>(*mtu), w[4] == "1"};
}

}  // namespace

bool own_table(std::string_view name) {
  constexpr std::string_view kPrefix = "Quorvel-";
  // The name needs the 8-character prefix and then 1 to 56 more characters, so the prefix alone or
  // a name of 65 or more characters is refused.
  if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 56 || name.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  for (char c : name.substr(kPrefix.size())) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!fine) return false;
  }
  return true;
}

bool interface_name(std::string_view name) {
  // At most 15 bytes, which leaves room for the kernel's NUL in its 16-byte name. A leading '-',
  // "." and ".." are refused, as is every character that is a control character, a space, '/', ':'
  // or outside printable ASCII.
  if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") return false;
  for (char c : name) {
    if (c <= ' ' || c == '/' || c == ':' || c > '~') return false;
  }
  return true;
}

// For user 1000 this is the prefix followed by "1000".
std::string quic_table(unsigned user) { return kQuicTablePrefix + std::to_string(user); }

std::optional<std::uint64_t> legacy_quic_table_handle(std::string_view nft_json) {
  using nlohmann::json;
  // With exceptions off, malformed JSON yields a discarded value, which fails the is_object test
  // below.
  const json listing = json::parse(nft_json, nullptr, /*allow_exceptions=*/false);
  if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array()) return std::nullopt;
  const std::string table = kLegacyQuicTable;
  // What the earlier version's script made, in nft's JSON, without the
  // handles the kernel gave.
  const json expected_table = {{"family", "inet"}, {"name", table}};
  const json expected_chain = {{"family", "inet"}, {"table", table}, {"name", "output"}, {"type", "filter"},
                               {"hook", "output"}, {"prio", 0},       {"policy", "accept"}};
  const json expected_rules = json::array({
      {{"family", "inet"}, {"table", table}, {"chain", "output"},
       {"expr", json::array({{{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "mark"}}}}}, {"right", kTunnelMark}}}},
                             {{"accept", nullptr}}})}},
      {{"family", "inet"}, {"table", table}, {"chain", "output"},
       {"expr", json::array({{{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "udp"}, {"field", "dport"}}}}},
                                          {"right", kQuicPort}}}},
                             {{"drop", nullptr}}})}},
  });
  std::optional<std::uint64_t> handle;
  int tables = 0, chains = 0;
  json rules = json::array();
  for (const auto& item : listing["nftables"]) {
    // Each entry of the listing must be an object with a single key, the kind, whose value is the
    // body.
    if (!item.is_object() || item.size() != 1) return std::nullopt;
    const auto& [kind, body] = *item.items().begin();
    if (kind == "metainfo") continue;
    // Every entry other than metainfo needs an unsigned handle. The handle is removed before
    // comparing, so the numbers the kernel assigned do not matter.
    if (!body.is_object() || !body.contains("handle") || !body["handle"].is_number_unsigned()) return std::nullopt;
    json without_handle = body;
    without_handle.erase("handle");
    if (kind == "table" && without_handle == expected_table) {
      ++tables;
      handle = body["handle"].get<std::uint64_t>();
    } else if (kind == "chain" && without_handle == expected_chain) {
      ++chains;
    } else if (kind == "rule") {
      // Rules are collected in listing order and compared below as one array: the same two rules,
      // in the same order, and nothing more.
      rules.push_back(std::move(without_handle));
    } else {
      return std::nullopt;  // a set, a map, another chain: not the earlier version's
    }
  }
  // Exactly one matching table and one matching chain are required, and the handle returned is the
  // table's.
  if (tables != 1 || chains != 1 || rules != expected_rules) return std::nullopt;
  return handle;
}

std::optional<unsigned> quic_table_user(std::string_view name) {
  const std::string_view prefix = kQuicTablePrefix;
  // substr on a name shorter than the prefix gives a shorter view, which does not match.
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  // number forbids leading zeros, so each user has one name: prefix+"1000" gives 1000, while
  // prefix+"01000" and prefix+"" give nothing.
  const auto user = number(name.substr(prefix.size()), 0, 0xffffffffu);
  if (!user) return std::nullopt;
  return *user;
}

std::string quic_block_script(unsigned user, std::uint16_t port) {
  char mark[16];
  // "%#x" prints the mark as "0x" followed by lowercase hex digits, as nft reads it.
  std::snprintf(mark, sizeof mark, "%#x", kTunnelMark);
  const std::string t = quic_table(user);
  // Adding, deleting and re-adding the table leaves it empty whether or not it existed before. The
  // mark rule comes before the user's drop rule, so packets carrying the tunnel's mark are
  // accepted before port 443 is dropped.
  return "add table inet " + t + "; delete table inet " + t + "; add table inet " + t + "; add chain inet " + t +
         " output { type filter hook output priority 0; policy accept; }; add rule inet " + t + " output meta mark " +
         mark + " accept; add rule inet " + t + " output meta skuid " + std::to_string(user) + " udp dport " +
         std::to_string(port) + " drop";
}

std::optional<PinnedRoute> parse_route_get(std::string_view output) {
  // Only the first line of the output is read.
  std::istringstream in{std::string(output.substr(0, output.find('\n')))};
  Words w;
  for (std::string word; in >> word;) w.push_back(word);
  // The first word must be an IPv4 address, so a route that begins with a type such as "local" or
  // "broadcast" is refused.
  if (w.empty() || !ipv4(w[0])) return std::nullopt;
  PinnedRoute route{w[0], "", ""};
  // `i + 1 < size` keeps w[i + 1] in range, and a later "via" or "dev" overwrites an earlier one.
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "via") {
      auto via = ipv4(w[i + 1]);
      if (!via) return std::nullopt;
      route.via = *via;
    }
    if (w[i] == "dev") route.dev = w[i + 1];
  }
  // Output with no "dev" word leaves dev empty, which interface_name refuses.
  if (!interface_name(route.dev)) return std::nullopt;
  return route;
}

Effect effect_of(const RunTool& run) {
  const Words& a = run.argv;
  // The argv is taken as already checked by parse: any "ip -4 route" with add or del is a route
  // change.
  if (a.size() >= 4 && a[0] == "ip" && a[1] == "-4" && a[2] == "route") {
    if (a[3] == "add") return Effect::RouteAdded;
    if (a[3] == "del") return Effect::RouteDeleted;
  }
  if (a.size() == 5 && a[0] == "ip" && a[1] == "link" && a[2] == "delete") return Effect::AdapterDeleted;
  // The only two-word nft run that passes the checks is the block script.
  if (a.size() == 2 && a[0] == "nft") return Effect::QuicTableAdded;
  // A checked deletion is of the user's own QUIC table.
  if (a.size() == 5 && a[0] == "nft" && a[1] == "delete") return Effect::QuicTableDeleted;
  return Effect::None;
}

bool acts_on_adapter(const Words& argv) {
  if (argv.empty()) return false;
  if (argv[0] == "resolvectl") return argv.size() >= 3 && argv[2] == kAdapter;
  // Any ip argv containing "show" only reads, so it does not count as acting on the adapter.
  if (argv[0] != "ip" || std::find(argv.begin(), argv.end(), "show") != argv.end()) return false;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "dev" && argv[i + 1] == kAdapter) return true;
  }
  return false;
}

std::optional<SplitRoute> split_route_of(const Words& argv) {
  if (argv.size() < 5 || argv[0] != "ip" || argv[1] != "-4" || argv[2] != "route") return std::nullopt;
  if (argv[3] != "add" && argv[3] != "del") return std::nullopt;
  if (argv[4] != "0.0.0.0/1" && argv[4] != "128.0.0.0/1") return std::nullopt;
  return SplitRoute{argv[3] == "add", argv[4] == "0.0.0.0/1" ? 0u : 0x80000000u, 1};
}

Words resolvectl_on_index(Words argv, unsigned index) {
  // The adapter word becomes the decimal index: with index 7, "resolvectl dns <adapter> ..."
  // becomes "resolvectl dns 7 ...".
  if (argv.size() >= 3 && argv[0] == "resolvectl" && argv[2] == kAdapter) argv[2] = std::to_string(index);
  return argv;
}

Words listing_of_deletion(const Words& argv) {
  Words listing{"ip", "-4", "route", "show", "exact"};
  listing.insert(listing.end(), argv.begin() + 4, argv.end());
  return listing;
}

namespace {

std::uint32_t to_host(const std::array<std::uint8_t, 4>& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

// "A" or "A/P" as an address and a prefix length (32 without one).
std::optional<std::pair<std::uint32_t, unsigned>> prefix_of(std::string_view text) {
  // Without a slash, find gives npos, substr takes the whole text and the length stays 32.
  const auto slash = text.find('/');
  const auto bytes = ipv4_bytes(text.substr(0, slash));
  if (!bytes) return std::nullopt;
  unsigned length = 32;
  if (slash != std::string_view::npos) {
    const auto parsed = number(text.substr(slash + 1), 0, 32);
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  return std::pair{to_host(*bytes), length};
}

bool inside(std::uint32_t address, std::uint32_t network, unsigned length) {
  // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined; a length of
  // 24 gives the mask 0xFFFFFF00.
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return (address & mask) == (network & mask);
}

}  // namespace

std::optional<std::string> adapter_address_refusal(const std::array<std::uint8_t, 4>& address,
                                                   std::string_view addr_show, int fibmatch_exit,
                                                   std::string_view fibmatch_output) {
  char text[INET_ADDRSTRLEN];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  const std::uint32_t host = to_host(address);
  std::istringstream lines{std::string(addr_show)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    Words w;
    for (std::string word; in >> word;) w.push_back(word);
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] != "inet" && w[i] != "peer") continue;
      const auto network = prefix_of(w[i + 1]);
      if (network && inside(host, network->first, network->second)) {
        return std::string(text) + " is on a network of this machine (" + w[i + 1] + ")";
      }
    }
  }
  if (fibmatch_exit != 0) {
    // No route at all covers it: nothing of the machine's can be taken.
    if (fibmatch_output.find("Network is unreachable") != std::string_view::npos) return std::nullopt;
    return std::string(text) + ": the system's route to it cannot be read";
  }
  std::istringstream first{std::string(fibmatch_output.substr(0, fibmatch_output.find('\n')))};
  std::string destination;
  first >> destination;
  // An address reached only by the default route takes nothing of the machine's.
  if (destination == "default") return std::nullopt;
  const auto route = prefix_of(destination);
  // A first word that is not a prefix is a route type such as "local", "broadcast" or
  // "unreachable", and is refused.
  if (!route) return std::string(text) + " is an address the system treats as " + destination;
  if (route->second > 1) return std::string(text) + " is routed by this machine already (" + destination + ")";
  return std::nullopt;
}

std::optional<Request> parse(const std::vector<std::string>& words, std::string& why) {
  return parse(words, why, static_cast<unsigned>(::getuid()));
}

std::optional<Request> parse(const std::vector<std::string>& words, std::string& why, unsigned user) {
  if (words.empty()) return refuse(why, "an empty request");
  const std::string& op = words[0];
  // run and guard take `user` for the table name they require, while tun and mark do not depend on
  // it.
  if (op == "run") return run_request(words, why, user);
  if (op == "tun") return tun_request(words, why);
  if (op == "mark") {
    // mark takes no words of its own.
    if (words.size() != 1) return refuse(why, "mark takes only the socket");
    return MarkSocket{};
  }
  if (op == "guard") {
    // One to four tables, each of which must be this user's table name, so the same name may
    // appear more than once.
    if (words.size() < 2 || words.size() > 5) return refuse(why, "guard takes one to four nft tables");
    GuardTables guard;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] != quic_table(user)) return refuse(why, "not a table of this user's Quorvel: " + words[i]);
      guard.tables.push_back(words[i]);
    }
    return guard;
  }
  return refuse(why, "not a request the broker serves: " + op);
}

}  // namespace quorvel::platform::net_admin_request
