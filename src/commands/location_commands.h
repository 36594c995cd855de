// The latency and location commands: `ping_servers` times a TCP connect to
// the WireGuard port of every server of the last fetched list and answers
// the reachable ones, fastest first; `get_user_location` asks a first
// IP-geolocation service where this machine's public address is, and a
// second one when the first fails.
//
//   CommandResult rows = co_await ping_servers(services);     // [{"server_id":..,"latency_ms":12}, ...]
//   CommandResult here = co_await get_user_location(GeolocationServices::defaults());
//
// ping_servers keeps at most kMaxProbesInFlight connects open at a time (so
// thousands of servers cannot exhaust the process's descriptors) and answers
// within the probe limit of its start however many servers there are: a
// probe that has not finished by then, or not started, gives no row.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "backend/latency.h"
#include "backend/records.h"
#include "commands/command_services.h"
#include "util/http_client.h"

namespace quorvel::commands {

inline constexpr std::size_t kMaxProbesInFlight = 256;

// Probes the servers in at most `in_flight` connects at a time, all within
// `limit` of the call; the results sorted by latency (stable: equal ones in
// list order), failed probes left out.
boost::asio::awaitable<std::vector<backend::LatencyResult>> probe_servers(
    std::vector<backend::RelayServer> servers, std::size_t in_flight = kMaxProbesInFlight,
    std::chrono::milliseconds limit = backend::kLatencyProbeLimit);

boost::asio::awaitable<app::CommandResult> ping_servers(const CommandServices& services);

// The two services' base addresses (scheme, host, optional port; no path).
struct GeolocationServices {
  std::string first;   // GET {first}/json/?fields=lat,lon,city,countryCode
  std::string second;  // GET {second}/json/
  // The build settings QUORVEL_GEOLOCATION_URL and QUORVEL_GEOLOCATION_FALLBACK_URL.
  static GeolocationServices defaults();
};

struct UserLocation {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string city = "Unknown";
  std::string country_code = "??";
  bool operator==(const UserLocation&) const = default;
};
nlohmann::ordered_json to_json(const UserLocation& location);

// AppError::Network "Failed to get user location from all providers" when
// both fail (transport, status outside 2xx, a body that is not JSON).
boost::asio::awaitable<Result<UserLocation>> locate_user(HttpClient& http, const GeolocationServices& services);

// With an HTTP client of the backend's limits (15 s a request, 10 s to connect).
boost::asio::awaitable<app::CommandResult> get_user_location(GeolocationServices services);

}  // namespace quorvel::commands
