#include "platform/linux/network_config_linux.h"

#include <charconv>
#include <limits>
#include <sstream>

#include "util/log.h"

namespace quorvel::platform {

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Interface names as the kernel allows them, without anything a command
// line could read as an option.
bool plausible_link_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  for (char c : name) {
    if (c <= ' ' || c == '/' || c == ':' || c > '~') return false;
  }
  return true;
}

// The words that give a route our protocol number.
std::vector<std::string> protocol_words() { return {"proto", std::to_string(kTunnelRouteProtocol)}; }

std::vector<std::string> with_prefix(std::vector<std::string> prefix, const std::vector<std::string>& tail) {
  prefix.insert(prefix.end(), tail.begin(), tail.end());
  return prefix;
}

}  // namespace

std::optional<LinuxRoute> parse_linux_route_get(std::string_view output) {
  // The first line describes the route; "cache" lines follow.
  const std::string first_line(output.substr(0, output.find('\n')));
  const auto w = words(first_line);
  // A unicast route starts with the destination itself; other types (local,
  // broadcast, unreachable, blackhole, ...) start with the type's name.
  if (w.empty()) return std::nullopt;
  const auto destination = canonical_ip_literal(w[0]);
  if (!destination || destination->find(':') != std::string::npos) return std::nullopt;
  LinuxRoute route;
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    if (w[i] == "via") {
      const auto literal = canonical_ip_literal(w[i + 1]);
      // "via inet6 fe80::1": an IPv6 next hop, which `ip -4 route add` cannot take.
      if (!literal || literal->find(':') != std::string::npos) return std::nullopt;
      route.via = *literal;
    }
    if (w[i] == "dev") route.dev = w[i + 1];
  }
  if (!plausible_link_name(route.dev)) return std::nullopt;
  return route;
}

std::optional<std::uint32_t> parse_linux_link_index(std::string_view output) {
  const std::string text = trim(output);
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::uint32_t index = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + colon, index);
  if (ec != std::errc{} || end != text.data() + colon || index == 0) return std::nullopt;
  return index;
}

LinuxNetworkConfig::LinuxNetworkConfig(std::shared_ptr<CommandRunner> runner, std::string adapter_name)
    : runner_(std::move(runner)), adapter_(std::move(adapter_name)) {}

Status LinuxNetworkConfig::set_dns_servers(const std::vector<std::string>& dns_servers) {
  std::vector<std::string> argv{"resolvectl", "dns", adapter_};
  std::string joined;
  for (const std::string& entry : dns_servers) {
    const auto literal = canonical_ip_literal(entry);
    if (!literal) {
      kLog.warn("Ignoring DNS server that is not an IP address", {{"dns", entry}});
      continue;
    }
    argv.push_back(*literal);
    joined += (joined.empty() ? "" : ",") + *literal;
  }
  if (argv.size() == 3) return ok();
  const NetworkChange dns{NetworkChange::Kind::Dns, {adapter_}};
  journal_recording(dns);
  auto set = runner_->run(argv);
  if (!set) {
    journal_removed(dns);  // nothing was changed
    return AppError::other("systemd-resolved is not available (resolvectl: " + set.error().text() +
                           "); the tunnel's DNS servers are not applied");
  }
  if (set->exit_code != 0) {
    kLog.warn("DNS set command failed: " + trim(set->stderr_text));
    return ok();
  }
  // Send every lookup to the tunnel's servers, not only names of this link.
  auto route_all = runner_->run({"resolvectl", "domain", adapter_, "~."});
  if (route_all && route_all->exit_code != 0) kLog.warn("DNS set command failed: " + trim(route_all->stderr_text));
  kLog.info("DNS servers configured", {{"dns", joined}});
  return ok();
}

Status LinuxNetworkConfig::configure_routes(boost::asio::ip::address_v4 server_ip,
                                            boost::asio::ip::address_v4 assigned_ip) {
  // Collected here and stored on every way out, so that restore_routes
  // removes whatever was added before a failure; the lock is never held
  // while a command runs.
  std::vector<std::vector<std::string>> added;
  struct Keep {
    LinuxNetworkConfig& self;
    std::vector<std::vector<std::string>>& added;
    ~Keep() {
      std::lock_guard lock(self.mutex_);
      self.added_routes_.insert(self.added_routes_.end(), added.begin(), added.end());
    }
  } keep{*this, added};
  // Records the route before adding it; takes the record back when the add fails.
  auto add = [&](const std::vector<std::string>& route) -> Result<CommandOutput> {
    const NetworkChange change{NetworkChange::Kind::Route, route};
    journal_recording(change);
    auto result = runner_->run(with_prefix({"ip", "-4", "route", "add"}, route));
    if (result && result->exit_code == 0) {
      added.push_back(route);
    } else {
      journal_removed(change);
    }
    return result;
  };

  auto link = runner_->run({"ip", "-o", "link", "show", "dev", adapter_});
  if (!link) return link.error();
  const auto index = link->exit_code == 0 ? parse_linux_link_index(link->stdout_text) : std::nullopt;
  if (!index) {
    kLog.error("Cannot find tunnel interface, VPN routing will not work", {{"adapter", adapter_}});
    return AppError::other("Tunnel interface " + adapter_ + " not found; no route added");
  }
  kLog.info("Tunnel interface index found", {{"if_index", *index}});

  // The route the relay's datagrams take now: the default route's gateway
  // is wrong when a more specific route leads to the relay, and a PPP
  // default route has no gateway at all.
  const std::string server = server_ip.to_string();
  auto lookup = runner_->run({"ip", "-4", "route", "get", server});
  if (!lookup) return lookup.error();
  const auto route = lookup->exit_code == 0 ? parse_linux_route_get(lookup->stdout_text) : std::nullopt;
  if (!route || route->dev == adapter_) {
    const std::string cause = lookup->exit_code != 0 ? trim(lookup->stderr_text)
                              : route ? "it leads into the tunnel itself"
                                      : "no usable route: " + trim(lookup->stdout_text.substr(
                                                                      0, lookup->stdout_text.find('\n')));
    kLog.error("No route to the relay can be pinned, VPN routes not added", {{"server_ip", server}, {"error", cause}});
    return AppError::other("No route to the relay " + server + " (" + cause + "); routing unchanged");
  }
  kLog.info("Route to the relay detected", {{"gateway", route->via.empty() ? "none" : route->via}, {"dev", route->dev}});

  std::vector<std::string> host{server + "/32"};
  if (!route->via.empty()) host.insert(host.end(), {"via", route->via});
  host.insert(host.end(), {"dev", route->dev});
  for (auto& word : protocol_words()) host.push_back(word);
  auto host_added = add(host);
  if (!host_added) return host_added.error();
  if (host_added->exit_code != 0 && host_added->stderr_text.find("File exists") == std::string::npos) {
    const std::string cause = trim(host_added->stderr_text);
    kLog.error("Host route to the relay could not be added, VPN routes not added", {{"error", cause}});
    return AppError::other("Host route to " + server + " not added (" + cause + "); routing unchanged");
  }
  // A host route to the relay that is already there (made by someone else)
  // carries the relay's datagrams just as well; it is not ours, so it stays
  // on disconnect.

  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    std::vector<std::string> split{half, "dev", adapter_, "metric", "5"};
    for (auto& word : protocol_words()) split.push_back(word);
    auto result = add(split);
    if (!result) return result.error();
    if (result->exit_code != 0) {
      // Without both halves part of the traffic would go around the tunnel
      // while it reports itself up.
      const std::string cause = trim(result->stderr_text);
      kLog.error("Split route could not be added", {{"route", half}, {"error", cause}});
      return AppError::other(std::string("Split route ") + half + " not added (" + cause + ")");
    }
  }
  kLog.info("VPN routes configured", {{"server_ip", server}, {"assigned_ip", assigned_ip.to_string()}});
  return ok();
}

Status LinuxNetworkConfig::restore_routes(boost::asio::ip::address_v4 server_ip) {
  std::vector<std::vector<std::string>> routes;
  {
    std::lock_guard lock(mutex_);
    routes.swap(added_routes_);
  }
  std::optional<AppError> failure;
  // Split routes first, so traffic never flows into the tunnel without the
  // relay's host route.
  for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
    // An error exit is fine: the adapter may already be gone, taking its
    // routes along. A command that did not run (the broker is gone) leaves
    // the route in the record, for the next start to remove.
    if (auto deleted = runner_->run(with_prefix({"ip", "-4", "route", "del"}, *route))) {
      journal_removed({NetworkChange::Kind::Route, *route});
    } else if (!failure) {
      failure = deleted.error();
    }
  }
  if (failure) {
    kLog.warn("VPN routes could not all be removed", {{"server_ip", server_ip.to_string()}, {"error", failure->text()}});
    return AppError::other("The tunnel's routes could not all be removed (" + failure->text() +
                           "); they are removed at the next start");
  }
  kLog.info("VPN routes removed", {{"server_ip", server_ip.to_string()}});
  return ok();
}

Status LinuxNetworkConfig::restore_dns() {
  auto revert = runner_->run({"resolvectl", "revert", adapter_});
  if (!revert) {
    return AppError::other("systemd-resolved is not available (resolvectl: " + revert.error().text() +
                           "); nothing to restore");
  }
  if (revert->exit_code != 0) kLog.warn("DNS restore failed: " + trim(revert->stderr_text));
  journal_removed({NetworkChange::Kind::Dns, {adapter_}});
  kLog.info("DNS settings restored");
  return ok();
}

namespace {

bool ipv4_literal(const std::string& text) {
  const auto literal = canonical_ip_literal(text);
  return literal && *literal == text && text.find(':') == std::string::npos;
}

// Only the shapes configure_routes adds: "<relay>/32 [via <gw>] dev <dev>"
// and "<half>/1 dev <adapter> metric 5", each with our protocol number (an
// earlier version recorded them without). A record is a file in the user's
// folder; nothing else from it reaches a command line.
bool route_we_make(std::vector<std::string> w, const std::string& adapter) {
  if (w.size() >= 2 && w[w.size() - 2] == "proto") {
    if (w.back() != std::to_string(kTunnelRouteProtocol)) return false;
    w.resize(w.size() - 2);
  }
  if (w.size() == 5 && (w[0] == "0.0.0.0/1" || w[0] == "128.0.0.0/1")) {
    return w[1] == "dev" && w[2] == adapter && w[3] == "metric" && w[4] == "5";
  }
  if (w.size() != 3 && w.size() != 5) return false;
  const auto slash = w[0].find('/');
  if (slash == std::string::npos || w[0].substr(slash) != "/32" || !ipv4_literal(w[0].substr(0, slash))) return false;
  std::size_t i = 1;
  if (w.size() == 5) {
    if (w[1] != "via" || !ipv4_literal(w[2])) return false;
    i = 3;
  }
  return w[i] == "dev" && plausible_link_name(w[i + 1]) && w[i + 1] != adapter;
}

}  // namespace

Status LinuxNetworkConfig::undo(const NetworkChange& change) {
  switch (change.kind) {
    case NetworkChange::Kind::Route: {
      if (!route_we_make(change.words, adapter_)) break;
      auto result = runner_->run(with_prefix({"ip", "-4", "route", "del"}, change.words));
      if (!result) return result.error();
      // "No such process": gone already (with its device, or by hand).
      kLog.info("Left-over route removed", {{"route", change.words[0]}});
      return ok();
    }
    case NetworkChange::Kind::Dns: {
      if (change.words != std::vector<std::string>{adapter_}) break;
      // The link's settings go with the link; a link still there gets its
      // defaults back. Without systemd-resolved nothing was ever set.
      auto revert = runner_->run({"resolvectl", "revert", adapter_});
      (void)revert;
      return ok();
    }
    case NetworkChange::Kind::Adapter: {
      if (change.words != std::vector<std::string>{adapter_}) break;
      // The kernel removes the program's TUN device with its last
      // descriptor; only a TUN device of that name still there is removed.
      auto shown = runner_->run({"ip", "-d", "-o", "link", "show", "dev", adapter_});
      if (!shown) return shown.error();
      if (shown->exit_code == 0 && shown->stdout_text.find(" tun type tun ") != std::string::npos) {
        auto removed = runner_->run({"ip", "link", "delete", "dev", adapter_});
        if (!removed) return removed.error();
        kLog.info("Left-over tunnel adapter removed", {{"adapter", adapter_}});
      }
      return ok();
    }
  }
  std::string joined;
  for (const auto& w : change.words) joined += (joined.empty() ? "" : " ") + w;
  kLog.warn("Ignoring a recorded network change this program does not make", {{"change", joined}});
  return ok();
}

std::shared_ptr<NetworkConfig> make_network_config(std::shared_ptr<CommandRunner> runner, std::string adapter_name) {
  return std::make_shared<LinuxNetworkConfig>(std::move(runner), std::move(adapter_name));
}

}  // namespace quorvel::platform
