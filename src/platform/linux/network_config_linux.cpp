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

std::vector<std::string> with_prefix(std::vector<std::string> prefix, const std::vector<std::string>& tail) {
  prefix.insert(prefix.end(), tail.begin(), tail.end());
  return prefix;
}

}  // namespace

std::optional<LinuxGateway> parse_linux_default_gateway(std::string_view output) {
  std::optional<LinuxGateway> best;
  std::uint64_t best_metric = std::numeric_limits<std::uint64_t>::max();
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    const auto w = words(line);
    if (w.empty() || w[0] != "default") continue;
    LinuxGateway gateway;
    std::uint64_t metric = 0;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "via") gateway.via = w[i + 1];
      if (w[i] == "dev") gateway.dev = w[i + 1];
      if (w[i] == "metric") {
        const auto& text = w[i + 1];
        if (std::from_chars(text.data(), text.data() + text.size(), metric).ec != std::errc{}) metric = 0;
      }
    }
    const auto literal = canonical_ip_literal(gateway.via);
    if (!literal || literal->find(':') != std::string::npos || !plausible_link_name(gateway.dev)) continue;
    gateway.via = *literal;
    if (!best || metric < best_metric) {
      best = gateway;
      best_metric = metric;
    }
  }
  return best;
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
  auto set = runner_->run(argv);
  if (!set) {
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
  // Collected here and stored at the end: the lock is never held while a
  // command runs.
  std::vector<std::vector<std::string>> added;
  auto link = runner_->run({"ip", "-o", "link", "show", "dev", adapter_});
  if (!link) return link.error();
  const auto index = link->exit_code == 0 ? parse_linux_link_index(link->stdout_text) : std::nullopt;
  if (!index) {
    kLog.error("Cannot find tunnel interface, VPN routing will not work", {{"adapter", adapter_}});
    return AppError::other("Tunnel interface " + adapter_ + " not found; no route added");
  }
  kLog.info("Tunnel interface index found", {{"if_index", *index}});

  auto routes = runner_->run({"ip", "-4", "route", "show", "default"});
  if (!routes) return routes.error();
  const auto gateway = parse_linux_default_gateway(routes->stdout_text);
  if (!gateway) {
    kLog.warn("Could not determine default gateway");
    return AppError::other("No default gateway; VPN routes not added, routing unchanged");
  }
  kLog.info("Original default gateway detected", {{"gateway", gateway->via}, {"dev", gateway->dev}});

  const std::vector<std::string> host{server_ip.to_string() + "/32", "via", gateway->via, "dev", gateway->dev};
  auto host_added = runner_->run(with_prefix({"ip", "-4", "route", "add"}, host));
  if (!host_added) return host_added.error();
  if (host_added->exit_code == 0) {
    added.push_back(host);
  } else if (host_added->stderr_text.find("File exists") == std::string::npos) {
    const std::string cause = trim(host_added->stderr_text);
    kLog.error("Host route to the relay could not be added, VPN routes not added", {{"error", cause}});
    return AppError::other("Host route to " + server_ip.to_string() + " not added (" + cause +
                           "); routing unchanged");
  }
  // A host route to the relay that is already there (left by a run that
  // ended without disconnecting, or made by someone else) carries the
  // relay's datagrams just as well; it is not ours, so it stays on disconnect.

  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    const std::vector<std::string> split{half, "dev", adapter_, "metric", "5"};
    auto result = runner_->run(with_prefix({"ip", "-4", "route", "add"}, split));
    if (result && result->exit_code == 0) {
      added.push_back(split);
    } else {
      kLog.warn("Split route could not be added",
                {{"route", half}, {"error", result ? trim(result->stderr_text) : result.error().text()}});
    }
  }
  {
    std::lock_guard lock(mutex_);
    added_routes_.insert(added_routes_.end(), added.begin(), added.end());
  }
  kLog.info("VPN routes configured", {{"server_ip", server_ip.to_string()}, {"assigned_ip", assigned_ip.to_string()}});
  return ok();
}

void LinuxNetworkConfig::restore_routes(boost::asio::ip::address_v4 server_ip) {
  std::vector<std::vector<std::string>> routes;
  {
    std::lock_guard lock(mutex_);
    routes.swap(added_routes_);
  }
  // Split routes first, so traffic never flows into the tunnel without the
  // relay's host route.
  for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
    auto result = runner_->run(with_prefix({"ip", "-4", "route", "del"}, *route));
    (void)result;  // the adapter may already be gone, taking its routes along
  }
  kLog.info("VPN routes removed", {{"server_ip", server_ip.to_string()}});
}

Status LinuxNetworkConfig::restore_dns() {
  auto revert = runner_->run({"resolvectl", "revert", adapter_});
  if (!revert) {
    return AppError::other("systemd-resolved is not available (resolvectl: " + revert.error().text() +
                           "); nothing to restore");
  }
  if (revert->exit_code != 0) kLog.warn("DNS restore failed: " + trim(revert->stderr_text));
  kLog.info("DNS settings restored");
  return ok();
}

std::shared_ptr<NetworkConfig> make_network_config(std::shared_ptr<CommandRunner> runner, std::string adapter_name) {
  return std::make_shared<LinuxNetworkConfig>(std::move(runner), std::move(adapter_name));
}

}  // namespace quorvel::platform
