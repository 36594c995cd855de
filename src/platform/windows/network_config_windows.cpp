#include "platform/windows/network_config_windows.h"

#include "platform/windows/command_runner_windows.h"

#include <cctype>
#include <limits>

#include "util/log.h"

namespace quorvel::platform {

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// What route.exe said, for the error text: its words are in the system's
// language and are never judged.
std::string route_output(const CommandOutput& output) {
  std::string said = trim(output.stdout_text + " " + output.stderr_text);
  return said.empty() ? "exit status " + std::to_string(output.exit_code) : said;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A unicast IPv4 address in canonical form: the only gateways route.exe is
// given (never 0.0.0.0, a broadcast or a multicast address).
bool unicast_ipv4(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(text, error);
  return !error && address.to_string() == text && !address.is_unspecified() && !address.is_multicast() &&
         address != boost::asio::ip::address_v4::broadcast();
}

bool ipv4_text(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(text, error);
  return !error && address.to_string() == text;
}

bool decimal(const std::string& text) {
  return !text.empty() && text.size() <= 10 && parse_windows_interface_index(text).has_value() && text[0] != '+';
}

// The `route delete` arguments configure_routes records: "<relay> mask
// 255.255.255.255 <gateway> IF <n>" and "<half> mask 128.0.0.0 <tunnel
// address> IF <n>". A record is a file in the user's folder; nothing else
// from it reaches a command line.
bool route_we_make(const std::vector<std::string>& w) {
  if (w.size() != 6 || w[1] != "mask" || w[4] != "IF" || !decimal(w[5]) || !unicast_ipv4(w[3])) return false;
  if (w[2] == "255.255.255.255") return ipv4_text(w[0]);
  return w[2] == "128.0.0.0" && (w[0] == "0.0.0.0" || w[0] == "128.0.0.0");
}

}  // namespace

std::optional<std::uint32_t> parse_windows_interface_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<WindowsRoute> parse_windows_best_route(std::string_view text) {
  const auto w = split_words(text);
  if (w.size() < 2 || w.size() > 3) return std::nullopt;
  const auto index = parse_windows_interface_index(w[0]);
  if (!index || *index == 0) return std::nullopt;
  std::string gateway = w[1];
  if (gateway == "0.0.0.0") {
    // On-link: the relay is on the interface's own network (or a
    // point-to-point link); route.exe takes the interface's address.
    if (w.size() != 3) return std::nullopt;
    gateway = w[2];
  }
  if (!unicast_ipv4(gateway)) return std::nullopt;
  return WindowsRoute{*index, gateway};
}

std::string windows_route_query_script(const std::string& prefix, const std::string& if_index) {
  return "Get-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix '" + prefix +
         "' -InterfaceIndex " + if_index +
         " -ErrorAction SilentlyContinue | Select-Object -First 1 -ExpandProperty DestinationPrefix";
}

std::string windows_best_route_script(const std::string& server) {
  // Find-NetRoute gives the source address and the route the system would
  // take; both printed on one line.
  return "$r = Find-NetRoute -RemoteIPAddress '" + server +
         "' -ErrorAction SilentlyContinue; "
         "$n = $r | Where-Object { $_.NextHop } | Select-Object -First 1; "
         "$a = $r | Where-Object { $_.IPAddress } | Select-Object -First 1; "
         "'' + $n.InterfaceIndex + ' ' + $n.NextHop + ' ' + $a.IPAddress";
}

WindowsNetworkConfig::WindowsNetworkConfig(std::shared_ptr<CommandRunner> runner, std::string adapter_name)
    : runner_(std::move(runner)), adapter_(std::move(adapter_name)) {}

Result<CommandOutput> WindowsNetworkConfig::cmd(const std::string& text) { return runner_->run({"cmd", "/C", text}); }

Result<CommandOutput> WindowsNetworkConfig::powershell(const std::string& script) {
  return runner_->run({"powershell", "-Command", script});
}

Status WindowsNetworkConfig::set_dns_servers(const std::vector<std::string>& dns_servers) {
  // The name goes into cmd's text: only a name that cannot change it.
  if (!windows::safe_in_cmd_quotes(adapter_)) return AppError::other("Unsafe adapter name: " + adapter_);
  std::vector<std::string> kept;
  for (const std::string& entry : dns_servers) {
    if (auto literal = canonical_ip_literal(entry)) {
      kept.push_back(*literal);
    } else {
      kLog.warn("Ignoring DNS server that is not an IP address", {{"dns", entry}});
    }
  }
  std::string joined;
  if (!kept.empty()) journal_recording({NetworkChange::Kind::Dns, {adapter_}});
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string text =
        k == 0 ? "netsh interface ip set dns name=\"" + adapter_ + "\" static " + kept[k] + " primary"
               : "netsh interface ip add dns name=\"" + adapter_ + "\" " + kept[k] + " index=" + std::to_string(k + 1);
    auto result = cmd(text);
    if (!result) {
      // Nothing was changed when the first command could not run.
      if (k == 0) journal_removed({NetworkChange::Kind::Dns, {adapter_}});
      return result.error();
    }
    if (result->exit_code != 0) kLog.warn("DNS set command failed: " + result->stderr_text);
    joined += (k == 0 ? "" : ",") + kept[k];
  }
  kLog.info("DNS servers configured", {{"dns", joined}});
  return ok();
}

Status WindowsNetworkConfig::configure_routes(boost::asio::ip::address_v4 server_ip,
                                              boost::asio::ip::address_v4 assigned_ip) {
  // Collected here and stored on every way out, so that restore_routes
  // removes whatever was added before a failure; the lock is never held
  // while a command runs. Each entry is the `route delete` argument list.
  std::vector<std::vector<std::string>> added;
  struct Keep {
    WindowsNetworkConfig& self;
    std::vector<std::vector<std::string>>& added;
    ~Keep() {
      std::lock_guard lock(self.mutex_);
      // Removal runs newest first: split routes before the host route.
      self.deletions_.insert(self.deletions_.end(), added.begin(), added.end());
    }
  } keep{*this, added};
  // Whether the route table holds `route` (its destination, mask and
  // interface): route.exe's exit status misses some refusals and its
  // messages are in the system's language, so the table is what counts.
  auto in_table = [&](const std::vector<std::string>& route) -> Result<bool> {
    const std::string prefix = route[0] + (route[2] == "255.255.255.255" ? "/32" : "/1");
    auto found = powershell(windows_route_query_script(prefix, route[5]));
    if (!found) return found.error();
    return found->exit_code == 0 && trim(found->stdout_text) == prefix;
  };
  // Puts `route` into the table unless it is there already; a route that
  // was there stays someone else's unless `existing_is_ours`. Records the
  // route before adding it and takes the record back when it did not go
  // in. The text is empty on success, else why it failed.
  auto place = [&](const std::vector<std::string>& route, const std::string& extra,
                   bool existing_is_ours) -> Result<std::string> {
    const NetworkChange change{NetworkChange::Kind::Route, route};
    auto before = in_table(route);
    if (!before) return before.error();
    if (*before) {
      if (existing_is_ours) {
        journal_recording(change);
        added.push_back(route);
      }
      return std::string();
    }
    journal_recording(change);
    // "route add D mask M G [metric 5] IF n"; the deletion names D, M, G and IF n.
    auto result = cmd("route add " + route[0] + " mask " + route[2] + " " + route[3] + extra + " IF " + route[5]);
    if (!result) {
      journal_removed(change);
      return result.error();
    }
    auto after = in_table(route);
    if (!after) {
      // Not known whether it went in: the record stays, and so does the
      // deletion, which is harmless for a route that is not there.
      added.push_back(route);
      return after.error();
    }
    if (*after) {
      added.push_back(route);
    } else {
      journal_removed(change);
    }
    if (*after && result->exit_code == 0) return std::string();
    return *after ? route_output(*result) : "not in the route table: " + route_output(*result);
  };
  const std::string assigned = assigned_ip.to_string();
  const std::string server = server_ip.to_string();

  auto search = cmd("netsh interface ipv4 show addresses | findstr /C:\"" + assigned + "\"");
  if (!search) return search.error();
  kLog.debug("Searching for TUN interface", {{"output", search->stdout_text}});

  auto by_address =
      powershell("Get-NetIPAddress -IPAddress '" + assigned + "' | Select-Object -ExpandProperty InterfaceIndex");
  if (!by_address) return by_address.error();
  std::optional<std::uint32_t> index = parse_windows_interface_index(trim(by_address->stdout_text));
  if (!index) {
    kLog.warn("Could not determine TUN interface index, trying alternative",
              {{"output", trim(by_address->stdout_text)}});
    auto by_driver = powershell("(Get-NetAdapter | Where-Object { $_.InterfaceDescription -match 'Wintun' }).ifIndex");
    if (!by_driver) return by_driver.error();
    index = parse_windows_interface_index(trim(by_driver->stdout_text));
    if (!index) {
      kLog.error("Cannot find Wintun interface index, VPN routing will not work");
      return AppError::other("Tunnel interface " + adapter_ + " not found; no route added");
    }
  }
  kLog.info("Wintun interface index found", {{"if_index", *index}});

  // The route the relay's datagrams take now: the default route's gateway
  // is wrong when a more specific route leads to the relay.
  auto lookup = powershell(windows_best_route_script(server));
  if (!lookup) return lookup.error();
  const std::string lookup_text = trim(lookup->stdout_text);
  const auto route = parse_windows_best_route(lookup_text);
  if (!route || route->if_index == *index) {
    const std::string cause = route ? "it leads into the tunnel itself" : "no usable route: " + lookup_text;
    kLog.error("No route to the relay can be pinned, VPN routes not added", {{"server_ip", server}, {"error", cause}});
    return AppError::other("No route to the relay " + server + " (" + cause + "); routing unchanged");
  }
  kLog.info("Route to the relay detected", {{"gateway", route->gateway}, {"if_index", route->if_index}});

  const std::vector<std::string> host{server, "mask", "255.255.255.255", route->gateway, "IF",
                                      std::to_string(route->if_index)};
  // One that is already there (made by someone else) carries the relay's
  // datagrams just as well; it is not ours, so it stays on disconnect.
  auto host_placed = place(host, "", /*existing_is_ours=*/false);
  if (!host_placed) return host_placed.error();
  if (!host_placed->empty()) {
    const std::string& cause = *host_placed;
    kLog.error("Host route to the relay could not be added, VPN routes not added", {{"error", cause}});
    return AppError::other("Host route to " + server + " not added (" + cause + "); routing unchanged");
  }

  const std::string if_index = std::to_string(*index);
  for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
    // A half already on the tunnel's own adapter is a left-over of this
    // program: it is taken over, so that disconnect removes it.
    auto split = place({half, "mask", "128.0.0.0", assigned, "IF", if_index}, " metric 5", /*existing_is_ours=*/true);
    if (!split) return split.error();
    if (!split->empty()) {
      // Without both halves part of the traffic would go around the tunnel
      // while it reports itself up.
      const std::string& cause = *split;
      kLog.error("Split route could not be added", {{"route", half}, {"error", cause}});
      return AppError::other(std::string("Split route ") + half + "/1 not added (" + cause + ")");
    }
  }
  kLog.info("Windows split routes added with IF parameter", {{"if_index", *index}});
  kLog.info("VPN routes configured", {{"server_ip", server}});
  return ok();
}

Status WindowsNetworkConfig::restore_routes(boost::asio::ip::address_v4 server_ip) {
  std::vector<std::vector<std::string>> deletions;
  {
    std::lock_guard lock(mutex_);
    deletions.swap(deletions_);
  }
  std::optional<AppError> failure;
  // Newest first: the split routes, then the host route, so the relay stays
  // reachable outside the tunnel until no split route is left.
  for (auto route = deletions.rbegin(); route != deletions.rend(); ++route) {
    // A route that is already gone is fine; only a command that did not run
    // leaves the record.
    if (auto deleted = cmd("route delete " + join(*route))) {
      journal_removed({NetworkChange::Kind::Route, *route});
    } else if (!failure) {
      failure = deleted.error();
    }
  }
  if (failure) {
    kLog.warn("VPN routes could not all be removed", {{"server_ip", server_ip.to_string()}, {"error", failure->text()}});
    return *failure;
  }
  kLog.info("VPN routes removed", {{"server_ip", server_ip.to_string()}});
  return ok();
}

Status WindowsNetworkConfig::restore_dns() {
  if (!windows::safe_in_cmd_quotes(adapter_)) return AppError::other("Unsafe adapter name: " + adapter_);
  auto result = cmd("netsh interface ip set dns name=\"" + adapter_ + "\" dhcp");
  if (!result) return result.error();
  if (result->exit_code != 0) kLog.warn("DNS restore failed: " + result->stderr_text);
  journal_removed({NetworkChange::Kind::Dns, {adapter_}});
  kLog.info("DNS settings restored");
  return ok();
}

Status WindowsNetworkConfig::undo(const NetworkChange& change) {
  switch (change.kind) {
    case NetworkChange::Kind::Route: {
      if (!route_we_make(change.words)) break;
      auto result = cmd("route delete " + join(change.words));
      if (!result) return result.error();
      kLog.info("Left-over route removed", {{"route", change.words[0]}});
      return ok();
    }
    case NetworkChange::Kind::Dns: {
      if (change.words != std::vector<std::string>{adapter_}) break;
      auto result = cmd("netsh interface ip set dns name=\"" + adapter_ + "\" dhcp");
      if (!result) return result.error();
      return ok();
    }
    case NetworkChange::Kind::Adapter: {
      if (change.words != std::vector<std::string>{adapter_}) break;
      // The program's own adapter only, by its name.
      auto result = runner_->run({"powershell", "-NoProfile", "-Command",
                                  "Get-NetAdapter -Name '" + adapter_ +
                                      "' -ErrorAction SilentlyContinue | Remove-NetAdapter -Confirm:$false "
                                      "-ErrorAction SilentlyContinue"});
      if (!result) return result.error();
      return ok();
    }
  }
  kLog.warn("Ignoring a recorded network change this program does not make", {{"change", join(change.words)}});
  return ok();
}

}  // namespace quorvel::platform
