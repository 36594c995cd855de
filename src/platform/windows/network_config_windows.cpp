#include "platform/windows/network_config_windows.h"

#include "platform/windows/command_runner_windows.h"

#include <algorithm>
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

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// route.exe reports a refused change in its output ("The route addition
// failed: ..."), and not reliably in its exit code.
bool route_command_succeeded(const Result<CommandOutput>& result) {
  if (!result || result->exit_code != 0) return false;
  return lower(result->stdout_text + result->stderr_text).find("failed") == std::string::npos;
}

bool route_already_exists(const Result<CommandOutput>& result) {
  return result && lower(result->stdout_text + result->stderr_text).find("already exists") != std::string::npos;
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
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string text =
        k == 0 ? "netsh interface ip set dns name=\"" + adapter_ + "\" static " + kept[k] + " primary"
               : "netsh interface ip add dns name=\"" + adapter_ + "\" " + kept[k] + " index=" + std::to_string(k + 1);
    auto result = cmd(text);
    if (!result) return result.error();
    if (result->exit_code != 0) kLog.warn("DNS set command failed: " + result->stderr_text);
    joined += (k == 0 ? "" : ",") + kept[k];
  }
  kLog.info("DNS servers configured", {{"dns", joined}});
  return ok();
}

Status WindowsNetworkConfig::configure_routes(boost::asio::ip::address_v4 server_ip,
                                              boost::asio::ip::address_v4 assigned_ip) {
  // Collected here and stored at the end: the lock is never held while a
  // command runs.
  std::vector<std::string> deletions;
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
      return ok();
    }
  }
  kLog.info("Wintun interface index found", {{"if_index", *index}});

  auto gateway_query = powershell(
      "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1).NextHop");
  if (!gateway_query) return gateway_query.error();
  const std::string gateway_text = trim(gateway_query->stdout_text);
  const auto gateway = canonical_ip_literal(gateway_text);
  if (!gateway || gateway->find(':') != std::string::npos) {
    // Without the relay's host route the split routes would send the
    // tunnel's own datagrams into the tunnel.
    kLog.warn("Could not determine default gateway", {{"output", gateway_text}});
    return AppError::other("No default gateway; VPN routes not added, routing unchanged");
  }
  kLog.info("Original default gateway detected", {{"gateway", *gateway}});

  auto host = cmd("route add " + server + " mask 255.255.255.255 " + *gateway);
  if (!host) return host.error();
  std::optional<std::string> host_deletion;
  if (route_command_succeeded(host)) {
    host_deletion = "route delete " + server + " mask 255.255.255.255 " + *gateway;
  } else if (!route_already_exists(host)) {
    const std::string cause = trim(host->stdout_text + " " + host->stderr_text);
    kLog.error("Host route to the relay could not be added, VPN routes not added", {{"error", cause}});
    return AppError::other("Host route to " + server + " not added (" + cause + "); routing unchanged");
  }

  const std::string if_index = std::to_string(*index);
  for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
    const std::string route = std::string(half) + " mask 128.0.0.0 " + assigned;
    auto split = cmd("route add " + route + " metric 5 IF " + if_index);
    if (route_command_succeeded(split)) deletions.push_back("route delete " + route + " IF " + if_index);
  }
  // Lower half, upper half, then the host route: the relay stays reachable
  // outside the tunnel until no split route is left.
  if (host_deletion) deletions.push_back(*host_deletion);
  {
    std::lock_guard lock(mutex_);
    deletions_.insert(deletions_.end(), deletions.begin(), deletions.end());
  }
  kLog.info("Windows split routes added with IF parameter", {{"if_index", *index}});
  kLog.info("VPN routes configured", {{"server_ip", server}});
  return ok();
}

void WindowsNetworkConfig::restore_routes(boost::asio::ip::address_v4 server_ip) {
  std::vector<std::string> deletions;
  {
    std::lock_guard lock(mutex_);
    deletions.swap(deletions_);
  }
  for (const std::string& text : deletions) {
    auto result = cmd(text);
    (void)result;  // nothing to do about a route that is already gone
  }
  kLog.info("VPN routes removed", {{"server_ip", server_ip.to_string()}});
}

Status WindowsNetworkConfig::restore_dns() {
  if (!windows::safe_in_cmd_quotes(adapter_)) return AppError::other("Unsafe adapter name: " + adapter_);
  auto result = cmd("netsh interface ip set dns name=\"" + adapter_ + "\" dhcp");
  if (!result) return result.error();
  if (result->exit_code != 0) kLog.warn("DNS restore failed: " + result->stderr_text);
  kLog.info("DNS settings restored");
  return ok();
}

}  // namespace quorvel::platform
