/*
 * Measures latency to the cached relay servers and looks up the user's location through two HTTP
 * geolocation services. probe_servers shares one ProbeRun among up to in_flight worker coroutines.
 * The workers claim server indexes through an atomic counter, and all of them are bounded by one
 * deadline. The measured rows are then sorted by latency. locate_user asks the first service and
 * asks the second only if the first gives no usable answer; each service has its own path and JSON
 * key names, and the base URLs come from compile-time defines.
 */
#include "commands/location_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

#ifndef QUORVEL_GEOLOCATION_URL
// These can be overridden at build time; an empty value makes that service skipped, because ask
// returns no answer for an empty base.
#define QUORVEL_GEOLOCATION_URL "http://ip-api.com"
#endif
#ifndef QUORVEL_GEOLOCATION_FALLBACK_URL
#define QUORVEL_GEOLOCATION_FALLBACK_URL "https://ipapi.co"
#endif

namespace quorvel::commands {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

// All workers share this through a shared_ptr; results has one slot per server, so slot i always
// belongs to servers[i].
struct ProbeRun {
  std::vector<backend::RelayServer> servers;
  std::vector<std::optional<backend::LatencyResult>> results;
  std::atomic<std::size_t> next{0};
  std::chrono::steady_clock::time_point deadline;
};

// Takes the next server until none is left or the time is up. Each worker
// writes only the slots of the servers it took.
asio::awaitable<void> probe_worker(std::shared_ptr<ProbeRun> run, std::chrono::milliseconds limit) {
  for (;;) {
    // Each fetch_add hands out a distinct index, so no two workers probe the same server.
    const std::size_t i = run->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= run->servers.size()) co_return;
    // Each probe gets the smaller of limit and the time left; with limit 2000 ms and 300 ms left,
    // the probe gets 300 ms. limit thus serves both as the whole run's budget and as one probe's
    // cap.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run->deadline -
                                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return;
    const auto& server = run->servers[i];
    run->results[i] = co_await backend::measure_latency(server.id, server.public_ip, server.wireguard_port,
                                                        std::min(limit, left));
  }
}

}  // namespace

asio::awaitable<std::vector<backend::LatencyResult>> probe_servers(std::vector<backend::RelayServer> servers,
                                                                   std::size_t in_flight,
                                                                   std::chrono::milliseconds limit) {
  auto run = std::make_shared<ProbeRun>();
  run->deadline = std::chrono::steady_clock::now() + limit;
  run->results.resize(servers.size());
  run->servers = std::move(servers);
  // The worker count is in_flight clamped to at least 1 and at most the server count: 8 for 3
  // servers gives 3 workers, and no servers gives 0, which skips spawning entirely.
  const std::size_t workers = std::min(std::max<std::size_t>(in_flight, 1), run->servers.size());
  if (workers > 0) {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, probe_worker(run, limit), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(workers);
    // Deferred operations do not start until the parallel group launches them together.
    for (std::size_t w = 0; w < workers; ++w) ops.push_back(asio::co_spawn(executor, probe_worker(run, limit), asio::deferred));
    // A worker that ended abnormally only loses the rows it had not written.
    (void)co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  std::vector<backend::LatencyResult> out;
  for (auto& result : run->results) {
    if (result) out.push_back(*result);
  }
  // Slots never filled, such as servers reached after the deadline, were dropped above;
  // stable_sort keeps tied latencies in server order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.latency_ms < b.latency_ms; });
  co_return out;
}

asio::awaitable<app::CommandResult> ping_servers(const CommandServices& services) {
  std::vector<backend::RelayServer> servers;
  {
    auto app = co_await services.app_state->read();
    // The cache is copied, so the read lock is released before the slow probing starts.
    servers = app->server_cache;
  }
  auto rows = co_await probe_servers(std::move(servers));
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(backend::to_json(row));
  co_return out;
}

GeolocationServices GeolocationServices::defaults() {
  return {.first = QUORVEL_GEOLOCATION_URL, .second = QUORVEL_GEOLOCATION_FALLBACK_URL};
}

Json to_json(const UserLocation& location) {
  return Json{{"latitude", location.latitude},
              {"longitude", location.longitude},
              {"city", location.city},
              {"country_code", location.country_code}};
}

namespace {

struct ServiceKeys {
  const char* path;
  const char* latitude;
  const char* longitude;
  const char* city;
  const char* country;
};
constexpr ServiceKeys kFirstKeys{"/json/?fields=lat,lon,city,countryCode", "lat", "lon", "city", "countryCode"};
constexpr ServiceKeys kSecondKeys{"/json/", "latitude", "longitude", "city", "country_code"};

std::string without_trailing_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

asio::awaitable<std::optional<UserLocation>> ask(HttpClient& http, const std::string& base, const ServiceKeys& keys) {
  if (base.empty()) co_return std::nullopt;
  HttpRequest request;
  request.url = without_trailing_slash(base) + keys.path;
  auto response = co_await http.send(std::move(request));
  // A transport failure, a status outside 200–299 or unparsable JSON counts as no answer, which
  // lets locate_user try the next service.
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  Json body = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) co_return std::nullopt;
  UserLocation location;
  // Valid JSON that is not an object still counts as an answer and yields a default UserLocation,
  // so the second service is not tried.
  if (!body.is_object()) co_return location;
  // A key that is missing or has the wrong type leaves its field at the default instead of failing
  // the whole answer.
  auto number = [&](const char* key, double& out) {
    auto found = body.find(key);
    if (found != body.end() && found->is_number()) out = found->get<double>();
  };
  auto text = [&](const char* key, std::string& out) {
    auto found = body.find(key);
    if (found != body.end() && found->is_string()) out = found->get<std::string>();
  };
  number(keys.latitude, location.latitude);
  number(keys.longitude, location.longitude);
  text(keys.city, location.city);
  text(keys.country, location.country_code);
  co_return location;
}

}  // namespace

asio::awaitable<Result<UserLocation>> locate_user(HttpClient& http, const GeolocationServices& services) {
  if (auto first = co_await ask(http, services.first, kFirstKeys)) co_return *first;
  if (auto second = co_await ask(http, services.second, kSecondKeys)) co_return *second;
  // This network error is returned only when both services give no answer.
  co_return AppError::network("Failed to get user location from all providers");
}

asio::awaitable<app::CommandResult> get_user_location(GeolocationServices services) {
  HttpClient http(HttpClientOptions{});
  auto location = co_await locate_user(http, services);
  if (!location) co_return std::move(location).error();
  co_return to_json(*location);
}

}  // namespace quorvel::commands
