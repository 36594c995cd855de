#include "backend/latency.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <memory>

#include "util/blocking.h"
#include "util/watch.h"

namespace quorvel::backend {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using Endpoints = std::vector<tcp::endpoint>;

// "host:port" split at the last colon; the host must not hold another one.
std::optional<std::pair<std::string, std::uint16_t>> split_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.find(':') != std::string::npos) return std::nullopt;
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  return std::make_pair(host, static_cast<std::uint16_t>(port));
}

// Resolves on the blocking pool. The result arrives through a watch so the
// wait can lose to the probe's timer without waiting for getaddrinfo.
asio::awaitable<std::optional<Endpoints>> resolve(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(literal, port)};

  using Slot = std::optional<std::optional<Endpoints>>;
  auto done = std::make_shared<Watch<Slot>>(Slot{});
  // Named, not a temporary: GCC 12 destroys a capturing temporary twice when
  // its full expression also holds a co_await.
  auto lookup = [done, host, port]() -> asio::awaitable<void> {
    // By value: the call may outlive this coroutine when its runtime is torn
    // down first.
    auto blocking_lookup = [host, port]() -> std::optional<Endpoints> {
      asio::io_context lookup_context;
      tcp::resolver resolver(lookup_context);
      boost::system::error_code lookup_error;
      auto results = resolver.resolve(tcp::v4(), host, std::to_string(port), lookup_error);
      if (lookup_error || results.empty()) return std::nullopt;
      Endpoints endpoints;
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      return endpoints;
    };
    auto found = co_await run_blocking(BlockingKind::Network, std::move(blocking_lookup));
    done->set(Slot(std::move(found)));
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(lookup), asio::detached);
  Slot slot = co_await done->wait_until([](const Slot& s) { return s.has_value(); });
  co_return std::move(*slot);
}

asio::awaitable<bool> connect_once(const std::string& host, std::uint16_t port) {
  auto endpoints = co_await resolve(host, port);
  if (!endpoints) co_return false;
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await asio::async_connect(socket, *endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  socket.close(ec);
  co_return true;
}

asio::awaitable<std::optional<LatencyResult>> probe(Uuid server_id, std::string public_address, std::int32_t port,
                                                    std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  if (port < 0 || port > 65535) co_return std::nullopt;
  auto parts = split_address(public_address + ":" + std::to_string(port));
  if (!parts) co_return std::nullopt;

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::variant<bool, std::monostate> outcome;
  try {
    outcome = co_await (connect_once(parts->first, parts->second) || timer.async_wait(asio::use_awaitable));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();  // rounds down
  co_return LatencyResult{server_id, static_cast<std::uint64_t>(ms)};
}

}  // namespace

asio::awaitable<std::optional<LatencyResult>> measure_latency(Uuid server_id, std::string public_address,
                                                              std::int32_t port, std::chrono::milliseconds limit) {
  // The two branches of the probe's `||` and the cancellation one sends the
  // other must not run at the same time on two threads of a multi-threaded
  // runtime: the probe runs on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe(server_id, std::move(public_address), port, limit),
                                    asio::use_awaitable);
}

asio::awaitable<std::vector<std::optional<LatencyResult>>> measure_latencies(std::vector<LatencyTarget> targets,
                                                                              std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  struct Shared {
    std::vector<std::optional<LatencyResult>> results;
    std::atomic<std::size_t> left{0};
    Watch<bool> done{false};
  };
  auto shared = std::make_shared<Shared>();
  shared->results.resize(targets.size());
  shared->left = targets.size();
  if (targets.empty()) co_return std::move(shared->results);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(
        executor,
        [shared, i, target = std::move(targets[i]), limit]() -> asio::awaitable<void> {
          auto r = co_await measure_latency(target.server_id, target.public_address, target.port, limit);
          // Each probe writes its own slot; the last one to finish wakes
          // the caller.
          shared->results[i] = std::move(r);
          if (shared->left.fetch_sub(1, std::memory_order_acq_rel) == 1) shared->done.set(true);
        },
        asio::detached);
  }
  co_await shared->done.wait_until([](bool done) { return done; });
  co_return std::move(shared->results);
}

}  // namespace quorvel::backend
