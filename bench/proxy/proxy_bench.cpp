// Load through the proxy against the same load straight to the origin, on
// loopback, with our own Beast clients (one blocking thread per
// connection). Targets: added p50 at most 1 ms; keep-alive HTTPS through
// the proxy at least 80 % of direct throughput.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "adblock/cert_manager.h"
#include "adblock/proxy/certificate_authority.h"
#include "adblock/proxy/proxy_server.h"
#include "util/log.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace proxy = quorvel::adblock::proxy;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBody(1024, 'o');

template <typename Stream>
asio::awaitable<void> serve(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "text/plain");
    response.body() = kBody;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> origin_connection(tcp::socket socket, ssl::context* tls) {
  socket.set_option(tcp::no_delay(true));
  if (!tls) {
    co_await serve(socket);
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  boost::system::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await serve(stream);
}

asio::awaitable<void> origin_accept(tcp::acceptor& acceptor, ssl::context* tls) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(socket.get_executor(), origin_connection(std::move(socket), tls), asio::detached);
  }
}

struct Figures {
  double rps = 0;
  double p50_ms = 0, p99_ms = 0;
};

Figures summarise(std::vector<double> samples, double seconds) {
  std::sort(samples.begin(), samples.end());
  Figures f;
  f.rps = samples.size() / seconds;
  f.p50_ms = samples[samples.size() / 2];
  f.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return f;
}

struct Target {
  unsigned short port;      // where the client connects
  bool via_proxy;
  bool tls;
  unsigned short origin;    // the origin's port
  std::string trust;        // CA file for TLS
};

// One keep-alive connection sending `count` requests; latencies in ms.
std::vector<double> run_connection(const Target& t, int count) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), t.port});
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  const std::string authority = fmt::format("localhost:{}", t.origin);
  std::vector<double> samples;
  samples.reserve(count);
  auto request_loop = [&](auto& stream, const std::string& target) {
    for (int i = 0; i < count; ++i) {
      http::request<http::empty_body> request{http::verb::get, target, 11};
      request.set(http::field::host, authority);
      const auto start = Clock::now();
      http::write(stream, request);
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  };
  if (!t.tls) {
    request_loop(socket, t.via_proxy ? fmt::format("http://{}/", authority) : std::string("/"));
    return samples;
  }
  if (t.via_proxy) {
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    http::write(socket, connect);
    http::response_parser<http::empty_body> reply;
    reply.skip(true);
    http::read_header(socket, buffer, reply);
  }
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(t.trust);
  context.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket&> stream(socket, context);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(ssl::stream_base::client);
  request_loop(stream, "/");
  return samples;
}

Figures load(const Target& t, int connections, int per_connection) {
  std::vector<std::vector<double>> all(connections);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] { all[c] = run_connection(t, per_connection); });
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> merged;
  for (auto& v : all) merged.insert(merged.end(), v.begin(), v.end());
  return summarise(std::move(merged), seconds);
}

// CONNECT plus the TLS handshake through the proxy, for `host`.
double handshake_ms(unsigned short proxy_port, const std::string& host, unsigned short origin,
                    const std::string& trust) {
  asio::io_context io;
  tcp::socket socket(io);
  const auto start = Clock::now();
  socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
  socket.set_option(tcp::no_delay(true));
  const std::string authority = fmt::format("{}:{}", host, origin);
  http::request<http::empty_body> connect{http::verb::connect, authority, 11};
  connect.set(http::field::host, authority);
  http::write(socket, connect);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> reply;
  reply.skip(true);
  http::read_header(socket, buffer, reply);
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(trust);
  context.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket&> stream(socket, context);
  SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.handshake(ssl::stream_base::client);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int per_connection = argc > 1 ? std::max(50, std::atoi(argv[1])) : 2000;
  const int connections = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 64) : 4;
  setenv("QUORVEL_LOG", "error", 1);
  (void)quorvel::log::install();

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvel-proxy-bench-{}", getpid());
  // The origin's certificates come from a root of their own; the proxy
  // trusts it as an extra upstream CA.
  auto origin_root = quorvel::adblock::CertManager::create(dir / "origin");
  auto proxy_root = quorvel::adblock::CertManager::create(dir / "proxy");
  if (!origin_root || !proxy_root) return 1;
  auto origin_ca = proxy::CertificateAuthority::load(origin_root->ca_cert_path(), origin_root->ca_key_path());
  if (!origin_ca) return 1;
  auto origin_tls = (*origin_ca)->server_context("localhost");
  if (!origin_tls) return 1;

  asio::io_context origin_io;
  tcp::acceptor plain_acceptor(origin_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor tls_acceptor(origin_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(origin_io, origin_accept(plain_acceptor, nullptr), asio::detached);
  asio::co_spawn(origin_io, origin_accept(tls_acceptor, origin_tls->get()), asio::detached);
  std::vector<std::thread> origin_threads;
  for (int i = 0; i < 2; ++i) origin_threads.emplace_back([&] { origin_io.run(); });

  asio::io_context proxy_io;
  auto work = asio::make_work_guard(proxy_io);
  proxy::ProxyServerSettings settings;
  settings.listen_addr = {asio::ip::make_address_v4("127.0.0.1"), 0};
  settings.ca_cert_path = proxy_root->ca_cert_path();
  settings.ca_key_path = proxy_root->ca_key_path();
  settings.extra_upstream_ca = origin_root->ca_cert_path();
  auto engine = std::make_shared<filter_engine::FilterEngineHolder>();
  auto server = proxy::ProxyServer::start(proxy_io.get_executor(), settings, engine,
                                          quorvel::adblock::AdblockStats::create());
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().display());
    return 1;
  }
  std::vector<std::thread> proxy_threads;
  for (int i = 0; i < 2; ++i) proxy_threads.emplace_back([&] { proxy_io.run(); });

  const unsigned short proxy_port = (*server)->local_endpoint().port();
  const unsigned short plain = plain_acceptor.local_endpoint().port();
  const unsigned short tls = tls_acceptor.local_endpoint().port();
  const std::string origin_trust = origin_root->ca_cert_path().string();
  const std::string proxy_trust = proxy_root->ca_cert_path().string();

  fmt::print("{} connections x {} keep-alive requests, 1 KiB bodies, proxy and origin on 2 threads each\n\n",
             connections, per_connection);
  fmt::print("{:<22} {:>10} {:>9} {:>9} {:>11} {:>11} {:>8}\n", "", "req/s", "p50 ms", "p99 ms", "added p50",
             "added p99", "ratio");
  struct Row {
    const char* name;
    Target direct, through;
  };
  const Row rows[] = {
      {"plain HTTP", {plain, false, false, plain, {}}, {proxy_port, true, false, plain, {}}},
      {"keep-alive HTTPS", {tls, false, true, tls, origin_trust}, {proxy_port, true, true, tls, proxy_trust}},
  };
  for (const auto& row : rows) {
    (void)load(row.through, connections, 50);  // warm up: connections, leaf, caches
    const Figures direct = load(row.direct, connections, per_connection);
    const Figures through = load(row.through, connections, per_connection);
    fmt::print("{:<22} {:>10.0f} {:>9.3f} {:>9.3f} {:>11} {:>11} {:>8}\n", std::string(row.name) + " direct",
               direct.rps, direct.p50_ms, direct.p99_ms, "", "", "");
    fmt::print("{:<22} {:>10.0f} {:>9.3f} {:>9.3f} {:>11.3f} {:>11.3f} {:>7.0f}%\n",
               std::string(row.name) + " proxy", through.rps, through.p50_ms, through.p99_ms,
               through.p50_ms - direct.p50_ms, through.p99_ms - direct.p99_ms, 100.0 * through.rps / direct.rps);
  }
  fmt::print("(targets: added p50 <= 1 ms; keep-alive HTTPS through the proxy >= 80% of direct)\n\n");

  std::vector<double> cold, warm;
  for (int i = 0; i < 20; ++i) cold.push_back(handshake_ms(proxy_port, fmt::format("host{}.localhost", i), tls, proxy_trust));
  for (int i = 0; i < 20; ++i) warm.push_back(handshake_ms(proxy_port, "host0.localhost", tls, proxy_trust));
  fmt::print("CONNECT + TLS handshake through the proxy: new host (leaf issued) p50 {:.3f} ms, cached leaf p50 {:.3f} ms\n",
             median(cold), median(warm));

  (*server)->stop();
  work.reset();
  proxy_io.stop();
  origin_io.stop();
  for (auto& t : proxy_threads) t.join();
  for (auto& t : origin_threads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
