#include "platform/linux/net_admin_broker/request.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace quorvel::platform::net_admin_request {
namespace {

using Words = std::vector<std::string>;

// The canonical text of an address literal of `family`, when `text` is one
// written canonically (what the program sends); nothing otherwise.
std::optional<std::string> canonical(int family, std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  unsigned char bytes[16];
  const std::string copy(text);
  if (::inet_pton(family, copy.c_str(), bytes) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes, out, sizeof out) == nullptr || copy != out) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> ipv4(std::string_view text) { return canonical(AF_INET, text); }

std::optional<std::string> ip_any(std::string_view text) {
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
  if (text.empty() || (text.front() == '0' && text.size() > 1) || ec != std::errc() ||
      end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<Request> refuse(std::string& why, std::string reason) {
  why = std::move(reason);
  return std::nullopt;
}

std::string joined(const Words& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

bool is(const Words& w, std::initializer_list<std::string_view> expected) {
  if (w.size() != expected.size()) return false;
  std::size_t i = 0;
  for (auto word : expected) {
    if (w[i++] != word) return false;
  }
  return true;
}

// `ip -4 route add|del` tails: the relay's host route or a split half.
std::optional<Request> route_change(const Words& w, std::string& why) {
  const std::string& verb = w[3];
  const Words tail(w.begin() + 4, w.end());
  if (tail.size() == 5 && (tail[0] == "0.0.0.0/1" || tail[0] == "128.0.0.0/1")) {
    if (tail[1] == "dev" && tail[2] == kAdapter && tail[3] == "metric" && tail[4] == "5") {
      return RunTool{{"ip", "-4", "route", verb, tail[0], "dev", kAdapter, "metric", "5"}, std::nullopt};
    }
    return refuse(why, "a split route goes only through the adapter Quorvel at metric 5");
  }
  if (tail.size() != 3 && tail.size() != 5) return refuse(why, "not a route the program makes: " + joined(tail, 0));
  const auto slash = tail[0].find('/');
  const auto host = slash == std::string::npos ? std::nullopt : ipv4(std::string_view(tail[0]).substr(0, slash));
  if (!host || tail[0].substr(slash) != "/32") return refuse(why, "only a host route (/32) to the relay: " + tail[0]);
  PinnedRoute route{*host, "", ""};
  std::size_t at = 1;
  if (tail.size() == 5) {
    const auto via = tail[1] == "via" ? ipv4(tail[2]) : std::nullopt;
    if (!via) return refuse(why, "not a route the program makes: " + joined(tail, 0));
    route.via = *via;
    at = 3;
  }
  if (tail[at] != "dev" || !interface_name(tail[at + 1])) return refuse(why, "not a route the program makes: " + joined(tail, 0));
  if (tail[at + 1] == kAdapter) return refuse(why, "the relay's host route never goes into the tunnel");
  route.dev = tail[at + 1];
  Words argv{"ip", "-4", "route", verb, route.host + "/32"};
  if (!route.via.empty()) argv.insert(argv.end(), {"via", route.via});
  argv.insert(argv.end(), {"dev", route.dev});
  return RunTool{std::move(argv), verb == "add" ? std::optional<PinnedRoute>(route) : std::nullopt};
}

std::optional<Request> ip_request(const Words& w, std::string& why) {
  if (is(w, {"ip", "-o", "link", "show", "dev", kAdapter}) || is(w, {"ip", "-d", "-o", "link", "show", "dev", kAdapter}) ||
      is(w, {"ip", "link", "delete", "dev", kAdapter})) {
    return RunTool{w, std::nullopt};
  }
  if (w.size() == 5 && w[1] == "-4" && w[2] == "route" && w[3] == "get") {
    const auto host = ipv4(w[4]);
    if (!host) return refuse(why, "not an IPv4 address: " + w[4]);
    return RunTool{{"ip", "-4", "route", "get", *host}, std::nullopt};
  }
  if (w.size() >= 4 && w[1] == "-4" && w[2] == "route" && (w[3] == "add" || w[3] == "del")) return route_change(w, why);
  return refuse(why, "an ip command the program does not use: " + joined(w, 1));
}

std::optional<Request> resolvectl_request(const Words& w, std::string& why) {
  if (w.size() < 3 || w[2] != kAdapter) return refuse(why, "resolvectl only for the adapter Quorvel");
  if (is(w, {"resolvectl", "revert", kAdapter}) || is(w, {"resolvectl", "domain", kAdapter, "~."})) {
    return RunTool{w, std::nullopt};
  }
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

std::optional<Request> nft_request(const Words& w, std::string& why) {
  if (w.size() == 5 && (w[1] == "delete" || w[1] == "list")) {
    if (w[2] != "table" || w[3] != "inet") return refuse(why, "an nft command the program does not use: " + joined(w, 1));
    if (!own_table(w[4])) return refuse(why, "not a table of Quorvel: " + w[4]);
    return RunTool{{"nft", w[1], "table", "inet", w[4]}, std::nullopt};
  }
  if (w.size() == 2) {
    // The script names its table first and its port last; rebuilt from
    // those two and compared whole, so nothing else can ride along.
    const std::string& script = w[1];
    constexpr std::string_view kHead = "add table inet ";
    constexpr std::string_view kPort = "udp dport ";
    if (script.rfind(kHead, 0) != 0) return refuse(why, "an nft script the program does not use");
    const auto end = script.find(';');
    const std::string table = script.substr(kHead.size(), end == std::string::npos ? 0 : end - kHead.size());
    if (!own_table(table)) return refuse(why, "not a table of Quorvel: " + table);
    const auto at = script.rfind(kPort);
    const auto drop = script.rfind(" drop");
    const auto port = at == std::string::npos || drop == std::string::npos || drop < at
                          ? std::nullopt
                          : number(std::string_view(script).substr(at + kPort.size(), drop - at - kPort.size()), 1, 65535);
    if (!port) return refuse(why, "an nft script the program does not use");
    std::string rebuilt = quic_block_script(table, static_cast<std::uint16_t>(*port));
    if (rebuilt != script) return refuse(why, "an nft script the program does not use");
    return RunTool{{"nft", std::move(rebuilt)}, std::nullopt};
  }
  return refuse(why, "an nft command the program does not use: " + joined(w, 1));
}

std::optional<Request> run_request(const Words& w, std::string& why) {
  // w[0] is "run"; the tool follows.
  const Words argv(w.begin() + 1, w.end());
  if (argv.empty()) return refuse(why, "no tool named");
  const std::string& tool = argv[0];
  if (tool == "ip") return ip_request(argv, why);
  if (tool == "resolvectl") return resolvectl_request(argv, why);
  if (tool == "nft") return nft_request(argv, why);
  return refuse(why, "not a tool the broker runs: " + tool + " (only ip, nft and resolvectl, by name)");
}

std::optional<Request> tun_request(const Words& w, std::string& why) {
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
  const auto mtu = number(w[3], 576, 65535);
  if (!mtu) return refuse(why, "not an MTU between 576 and 65535: " + w[3]);
  if (w[4] != "0" && w[4] != "1") return refuse(why, "the offload choice is 0 or 1");
  return OpenTun{*address, *netmask, static_cast<std::uint16_t>(*mtu), w[4] == "1"};
}

}  // namespace

bool own_table(std::string_view name) {
  constexpr std::string_view kPrefix = "Quorvel-";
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
  if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") return false;
  for (char c : name) {
    if (c <= ' ' || c == '/' || c == ':' || c > '~') return false;
  }
  return true;
}

std::string quic_block_script(std::string_view table, std::uint16_t port) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "%#x", kTunnelMark);
  const std::string t(table);
  return "add table inet " + t + "; delete table inet " + t + "; add table inet " + t + "; add chain inet " + t +
         " output { type filter hook output priority 0; policy accept; }; add rule inet " + t + " output meta mark " +
         mark + " accept; add rule inet " + t + " output udp dport " + std::to_string(port) + " drop";
}

std::optional<PinnedRoute> parse_route_get(std::string_view output) {
  std::istringstream in{std::string(output.substr(0, output.find('\n')))};
  Words w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty() || !ipv4(w[0])) return std::nullopt;
  PinnedRoute route{w[0], "", ""};
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "via") {
      auto via = ipv4(w[i + 1]);
      if (!via) return std::nullopt;
      route.via = *via;
    }
    if (w[i] == "dev") route.dev = w[i + 1];
  }
  if (!interface_name(route.dev)) return std::nullopt;
  return route;
}

std::optional<Request> parse(const std::vector<std::string>& words, std::string& why) {
  if (words.empty()) return refuse(why, "an empty request");
  const std::string& op = words[0];
  if (op == "run") return run_request(words, why);
  if (op == "tun") return tun_request(words, why);
  if (op == "mark") {
    if (words.size() != 1) return refuse(why, "mark takes only the socket");
    return MarkSocket{};
  }
  if (op == "guard") {
    if (words.size() < 2 || words.size() > 5) return refuse(why, "guard takes one to four nft tables");
    GuardTables guard;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (!own_table(words[i])) return refuse(why, "not a table of Quorvel: " + words[i]);
      guard.tables.push_back(words[i]);
    }
    return guard;
  }
  return refuse(why, "not a request the broker serves: " + op);
}

}  // namespace quorvel::platform::net_admin_request
