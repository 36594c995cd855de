// Load through the proxy against the same load straight to the origin, on
// loopback, with our own Beast clients (one blocking thread per
// connection), in two shapes:
//   - a closed loop of a few connections (4 by default): each waits for its
//     reply before it sends again, so this measures latency; the added p50
//     has a target of at most 1 ms;
//   - a saturating load (32 connections by default): more requests in
//     flight than the proxy's and the origin's threads can serve, so this
//     measures throughput and CPU per request; keep-alive HTTPS through the
//     proxy has a target of at least 80 % of direct.
// Direct and proxied runs use the same client, the same origin and the same
// settings; only the path differs. See README.md.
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
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adblock/cert_manager.h"
#include "adblock/proxy/body_codec.h"
#include "adblock/proxy/certificate_authority.h"
#include "adblock/proxy/proxy_server.h"
#include "filter_engine/filter_engine.h"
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

// "/big": an HTML page of 60 MB, gzip-encoded (a few hundred KB on the
// wire), as any site can serve one.
const std::string& big_page_gzip() {
  static const std::string encoded = [] {
    std::string page = "<!doctype html><html><head><title>big</title></head><body>\n";
    const std::string row = "<div class=\"row\">a row of a very long page</div>\n";
    while (page.size() < 60'000'000) page += row;
    page += "</body></html>\n";
    auto gz = proxy::recompress_body(page, "gzip");
    return gz ? std::move(*gz) : std::string();
  }();
  return encoded;
}

template <typename Stream>
asio::awaitable<void> serve(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> response{http::status::ok, 11};
    if (request.target() == "/big") {
      // Sent from the one copy: the process's memory figures are the proxy's.
      http::response<http::span_body<const char>> big{http::status::ok, 11};
      big.set(http::field::content_type, "text/html; charset=utf-8");
      big.set(http::field::content_encoding, "gzip");
      big.body() = {big_page_gzip().data(), big_page_gzip().size()};
      big.keep_alive(request.keep_alive());
      big.prepare_payload();
      co_await http::async_write(stream, big, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
      continue;
    }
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
  // As servers commonly do: a small response goes out as one TLS record.
  beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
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

// CPU time of this process's threads by name, in seconds, from the
// scheduler's own nanosecond count (threads still alive only).
std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm"), sched(task.path() / "schedstat");
    std::string name;
    double ns = 0;
    if (!std::getline(comm, name) || !(sched >> ns)) continue;
    out[name] += ns / 1e9;
  }
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double rps = 0;
  double p50_ms = 0, p99_ms = 0;
  // CPU milliseconds per 1,000 requests.
  double proxy_cpu = 0, origin_cpu = 0, client_cpu = 0;
};

// Runs once every connection is up: the clock and the CPU counters start.
struct StartMark {
  Clock::time_point* started;
  std::map<std::string, double>* cpu;
  void operator()() noexcept {
    *cpu = cpu_by_thread_name();
    *started = Clock::now();
  }
};
using StartBarrier = std::barrier<StartMark>;

struct Target {
  unsigned short port;      // where the client connects
  bool via_proxy;
  bool tls;
  unsigned short origin;    // the origin's port
  std::string trust;        // CA file for TLS
};

// One keep-alive connection: connects (and for HTTPS tunnels and shakes
// hands), waits at `start`, then sends `count` requests one after the
// other. Latencies in ms; `cpu` is this thread's CPU over the requests.
std::vector<double> run_connection(const Target& t, int count, StartBarrier& start,
                                   double& cpu) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), t.port});
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  const std::string authority = fmt::format("localhost:{}", t.origin);
  std::vector<double> samples;
  samples.reserve(count);
  auto request_loop = [&](auto& stream, const std::string& target) {
    start.arrive_and_wait();
    const double cpu_before = thread_cpu_seconds();
    for (int i = 0; i < count; ++i) {
      http::request<http::empty_body> request{http::verb::get, target, 11};
      request.set(http::field::host, authority);
      const auto sent = Clock::now();
      http::write(stream, request);
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    cpu = thread_cpu_seconds() - cpu_before;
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

// `connections` clients at once; the clock and the CPU counters start once
// every connection is up, so handshakes are not part of the figures.
Figures load(const Target& t, int connections, int per_connection) {
  std::vector<std::vector<double>> all(connections);
  std::vector<double> client_cpu(connections);
  Clock::time_point started;
  std::map<std::string, double> cpu_before;
  StartBarrier start(connections, StartMark{&started, &cpu_before});
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      pthread_setname_np(pthread_self(), "client");
      all[c] = run_connection(t, per_connection, start, client_cpu[c]);
    });
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  auto cpu_after = cpu_by_thread_name();
  std::vector<double> merged;
  for (auto& v : all) merged.insert(merged.end(), v.begin(), v.end());
  std::sort(merged.begin(), merged.end());
  Figures f;
  const double thousands = merged.size() / 1000.0;
  f.rps = merged.size() / seconds;
  f.p50_ms = merged[merged.size() / 2];
  f.p99_ms = merged[std::min(merged.size() - 1, merged.size() * 99 / 100)];
  auto used = [&](const char* name) { return (cpu_after[name] - cpu_before[name]) * 1000 / thousands; };
  // The serving threads and the caller's threads (listener, statistics).
  f.proxy_cpu = used("quorvel-proxy") + used("proxy");
  f.origin_cpu = used("origin");
  double client = 0;
  for (double c : client_cpu) client += c;
  f.client_cpu = client * 1000 / thousands;
  return f;
}

// Alternating direct and proxied rounds; each figure is the median over the
// rounds, the ratio the median of the rounds' own ratios.
struct Compared {
  Figures direct, through;
  double ratio = 0;
};

Compared compare(const Target& direct, const Target& through, int connections, int per_round, int rounds) {
  (void)load(through, connections, 50);  // warm up: leaf, caches, allocator
  std::vector<Figures> direct_runs, through_runs;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    direct_runs.push_back(load(direct, connections, per_round));
    through_runs.push_back(load(through, connections, per_round));
    ratios.push_back(through_runs.back().rps / direct_runs.back().rps);
  }
  auto mid = [](const std::vector<Figures>& runs) {
    auto field = [&](double Figures::*member) {
      std::vector<double> v;
      for (const auto& f : runs) v.push_back(f.*member);
      return median(v);
    };
    return Figures{field(&Figures::rps),       field(&Figures::p50_ms),     field(&Figures::p99_ms),
                   field(&Figures::proxy_cpu), field(&Figures::origin_cpu), field(&Figures::client_cpu)};
  };
  return {mid(direct_runs), mid(through_runs), median(ratios)};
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

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// One plain-HTTP GET on a connection of its own to 127.0.0.1:`port` (the
// proxy, `target` then in absolute form, or the origin), its answer read
// to its end, timed from `start` (a direct client's own name lookup before
// it counts). Nagle is off, as for every client here and in browsers; each
// request is one write, so it would delay nothing either way.
// Milliseconds, or a negative value when it was not a 200 within 5 s.
double request_on_new_connection_ms(unsigned short port, const std::string& target, const std::string& authority,
                                    Clock::time_point start = Clock::now()) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
    timeval limit{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, authority);
    request.keep_alive(false);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result_int() != 200) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// p50, p99 and max of samples (sorted here).
struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// The clients of the rewrite storm, in a process of their own so that their
// threads, stacks and buffers are not counted as the proxy's growth: 32
// connections (a browser's cap per proxy) fetch the 60 MB-decoded gzip page
// over and over for `seconds` while one more client sends ordinary requests in a
// closed loop. Prints "<pages> <rewritten>" and then the ordinary requests'
// times in milliseconds, one per line.
int storm_clients(unsigned short proxy_port, unsigned short origin, std::size_t gzip_size, int seconds) {
  std::atomic<bool> done{false};
  std::atomic<int> pages{0};
  std::atomic<int> rewritten{0};  // the rewritten page is no longer the origin's bytes
  std::vector<std::thread> storm;
  for (int c = 0; c < 32; ++c)
    storm.emplace_back([&] {
      pthread_setname_np(pthread_self(), "client");
      try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
        beast::flat_buffer buffer;
        while (!done) {
          http::request<http::empty_body> request{http::verb::get, fmt::format("http://localhost:{}/big", origin), 11};
          request.set(http::field::host, fmt::format("localhost:{}", origin));
          request.set(http::field::accept_encoding, "gzip");
          http::write(socket, request);
          http::response_parser<http::buffer_body> response;
          response.body_limit(boost::none);
          http::read_header(socket, buffer, response);
          char sink[64 * 1024];
          if (response.get()[http::field::content_length] != std::to_string(gzip_size)) ++rewritten;
          while (!response.is_done()) {
            response.get().body().data = sink;
            response.get().body().size = sizeof sink;
            boost::system::error_code ec;
            http::read(socket, buffer, response, ec);
            if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
          }
          ++pages;
        }
      } catch (const std::exception&) {
      }
    });
  std::vector<double> normal;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    while (Clock::now() < until) {
      http::request<http::empty_body> request{http::verb::get, fmt::format("http://localhost:{}/", origin), 11};
      request.set(http::field::host, fmt::format("localhost:{}", origin));
      const auto sent = Clock::now();
      http::write(socket, request);
      http::response<http::string_body> response;
      http::read(socket, buffer, response);
      normal.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "storm clients: the ordinary client failed: {}\n", e.what());
  }
  done = true;
  for (auto& t : storm) t.join();
  fmt::print("{} {}\n", pages.load(), rewritten.load());
  for (double ms : normal) fmt::print("{:.3f}\n", ms);
  return 0;
}

// What one run of the storm clients saw, and how this process's RSS (the
// proxy's, and the origin's, which sends the page from one copy) grew.
struct Storm {
  int pages = 0, rewritten = 0;
  std::vector<double> normal;
  double peak_mib = 0, after_mib = 0;  // at the peak, and 1.5 s after the clients left
};

Storm run_storm(unsigned short proxy_port, unsigned short origin, int seconds) {
  Storm storm;
  const std::size_t gzip_size = big_page_gzip().size();
  const long rss_before = rss_kib();
  int out[2];
  if (pipe(out) != 0) return storm;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string what = fmt::format("{}:{}:{}:{}", proxy_port, origin, gzip_size, seconds);
  std::vector<char*> args{const_cast<char*>(exe.c_str()), const_cast<char*>("--storm-clients"),
                          const_cast<char*>(what.c_str()), nullptr};
  // Made before the fork: the child of a threaded process must not allocate.
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::atomic<bool> done{false};
  std::atomic<long> rss_peak{rss_before};
  std::thread sampler([&] {
    while (!done) {
      rss_peak = std::max(rss_peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string text;
  char data[4096];
  for (ssize_t n; (n = read(out[0], data, sizeof data)) > 0;) text.append(data, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  done = true;
  sampler.join();
  std::istringstream lines(text);
  lines >> storm.pages >> storm.rewritten;
  for (double ms; lines >> ms;) storm.normal.push_back(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the trim interval
  storm.peak_mib = (rss_peak - rss_before) / 1024.0;
  storm.after_mib = (rss_kib() - rss_before) / 1024.0;
  return storm;
}

// The rewrite storm. The same load first goes for 5 s through `warm_port`,
// a proxy on the same threads that rewrites nothing: what the 33
// connections themselves cost (buffers, the threads' allocator arenas)
// stays with the process and is printed; the storm's growth from there is
// what the rewrites take, beside the budget that bounds them.
void rewrite_storm_row(unsigned short warm_port, unsigned short proxy_port, unsigned short origin,
                       const proxy::RewriteBudget& budget) {
  const Storm warm = run_storm(warm_port, origin, 5);
  const Storm storm = run_storm(proxy_port, origin, 10);
  const Spread s = spread(storm.normal);
  const double budget_mib = static_cast<double>(budget.limit()) / (1 << 20);
  const double counted_mib = static_cast<double>(budget.peak_held()) / (1 << 20);
  fmt::print("32 connections of a 60 MB-decoded gzip page ({} KB on the wire; {} pages in 10 s, {} rewritten) "
             "beside a normal client:\n  normal client p50 {:.2f} ms, p99 {:.2f} ms, max {:.1f} ms over {} requests"
             "   target p99 < 50 ms: {}\n  the same load with nothing rewritten first: process RSS {:+.0f} MiB at "
             "peak, {:+.0f} MiB after (the connections' own)\n  then with the rewrites: process RSS {:+.0f} MiB at "
             "peak, {:+.0f} MiB 1.5 s after; the rewrites counted {:.0f} MiB at most   limit: the rewrite budget, "
             "{:.0f} MiB: {}\n",
             big_page_gzip().size() / 1000, storm.pages, storm.rewritten, s.p50, s.p99, s.max, storm.normal.size(),
             !storm.normal.empty() && s.p99 < 50 ? "met" : "MISSED", warm.peak_mib, warm.after_mib, storm.peak_mib,
             storm.after_mib, counted_mib, budget_mib, storm.peak_mib <= budget_mib ? "met" : "MISSED");
}

// A process of its own (with its own descriptor limit) holds `count` idle
// connections with half-sent heads and opens a new one for each that the
// proxy closes, while this one, at a soft limit of 1,024, sends ordinary
// requests on fresh connections.
void idle_flood_row(unsigned short proxy_port, unsigned short origin, std::size_t cap, bool reopen) {
  constexpr int kIdle = 1100;
  // Made before the fork: the child of a threaded process must not allocate.
  std::vector<pollfd> fds(kIdle);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    auto open_one = [&]() {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(proxy_port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
      }
      static const char kHalf[] = "GET http://localhost/ HTTP/1.1\r\nHost: loc";
      (void)!write(fd, kHalf, sizeof kHalf - 1);
      return fd;
    };
    for (auto& p : fds) p = {open_one(), POLLIN, 0};
    for (;;) {
      poll(fds.data(), fds.size(), 100);
      for (auto& p : fds) {
        if (p.fd < 0 && !reopen) continue;
        if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (p.fd >= 0) close(p.fd);
        p.fd = reopen ? open_one() : -1;
        p.revents = 0;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> served;
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    const double ms = request_on_new_connection_ms(proxy_port, fmt::format("http://localhost:{}/", origin),
                                                   fmt::format("localhost:{}", origin));
    if (ms < 0)
      ++failed;
    else
      served.push_back(ms);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const Spread s = spread(served);
  fmt::print("{} idle connections with half-sent heads{}, proxy at a soft limit of 1,024 "
             "(cap {} connections):\n  normal client on fresh connections: {} of 100 served, p50 {:.2f} ms, p99 "
             "{:.2f} ms   target all served: {}\n",
             kIdle, reopen ? " (each reopened at once when closed)" : "", cap, served.size(), s.p50, s.p99,
             failed == 0 ? "met" : "MISSED");
}

// A name server of the bench's own on 127.0.0.1: live-N.bench.test is
// 127.0.0.1 (AAAA: an empty answer), every question for dead-N.bench.test
// is dropped, anything else is NXDOMAIN. Counts the dead names asked.
class BenchNameServer {
 public:
  BenchNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t size = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BenchNameServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  unsigned short port() const { return port_; }
  std::size_t dead_asked() const { return dead_asked_.load(); }

  // The question for `name` (type A), as a client sends it.
  static std::string query(const std::string& name, std::uint16_t id) {
    std::string q{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (std::size_t start = 0; start <= name.size();) {
      const auto dot = std::min(name.find('.', start), name.size());
      q += static_cast<char>(dot - start);
      q += name.substr(start, dot - start);
      start = dot + 1;
    }
    q += std::string("\0\0\1\0\1", 5);
    return q;
  }

 private:
  void serve() {
    std::set<std::string> dead;
    while (!stopping_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      unsigned char q[1500];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 12) continue;
      std::string name;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && q[at] != 0 && at + q[at] < static_cast<std::size_t>(n)) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
        at += q[at] + 1u;
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      const bool type_a = q[at + 1] == 0 && q[at + 2] == 1;
      const std::size_t end = at + 5;
      if (name.rfind("dead-", 0) == 0) {
        if (type_a && dead.insert(name).second) dead_asked_.fetch_add(1);
        continue;
      }
      const bool live = name.rfind("live-", 0) == 0;
      std::string answer(reinterpret_cast<const char*>(q), end);
      answer[2] = static_cast<char>(0x80 | (q[2] & 1));
      answer[3] = static_cast<char>(live ? 0x80 : 0x83);
      answer[6] = 0;
      answer[7] = live && type_a ? 1 : 0;
      for (int i = 8; i < 12; ++i) answer[i] = 0;
      if (live && type_a) answer += std::string("\xC0\x0C\0\1\0\1\0\0\0\x3C\0\4\x7F\0\0\1", 16);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  }
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> dead_asked_{0};
  std::thread thread_;
};

// One request for `host` on a connection of its own, directly (the client
// asks the name server itself, as a browser does, then connects to the
// address) or through the proxy (which looks the name up). Milliseconds, or
// a negative value when it was not answered within 5 s.
double named_request_ms(const std::string& host, unsigned short origin, unsigned short proxy_port,
                        unsigned short dns_port) {
  const auto start = Clock::now();
  const std::string authority = fmt::format("{}:{}", host, origin);
  if (proxy_port != 0) return request_on_new_connection_ms(proxy_port, "http://" + authority + "/", authority, start);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(dns_port);
  const std::string q = BenchNameServer::query(host, 7);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  pollfd wait{fd, POLLIN, 0};
  unsigned char answer[1500];
  const bool answered = ::poll(&wait, 1, 5000) == 1 && ::recv(fd, answer, sizeof answer, 0) >= 16;
  ::close(fd);
  if (!answered) return -1;
  return request_on_new_connection_ms(origin, "/", authority, start);
}

// With `dead` names whose DNS never answers in flight through the proxy,
// `count` requests for names that resolve, each on a new connection,
// directly and through the proxy, alternating. The proxy asks only the
// bench's name server.
void silent_names_row(const proxy::ProxyServerSettings& base, asio::any_io_executor executor, unsigned short origin,
                      int dead, int count) {
  BenchNameServer names;
  auto settings = base;
  settings.name_servers = names.address();
  auto server = proxy::ProxyServer::start(executor, settings, std::make_shared<filter_engine::FilterEngineHolder>(),
                                          quorvel::adblock::AdblockStats::create());
  if (!server) return;
  const unsigned short port = (*server)->local_endpoint().port();
  asio::io_context io;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < dead; ++i) {
    auto& socket = waiting.emplace_back(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    const std::string authority = fmt::format("dead-{}.bench.test:{}", i, origin);
    asio::write(socket, asio::buffer(fmt::format("GET http://{}/ HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority)),
                ec);
  }
  const auto asked_by = Clock::now() + std::chrono::seconds(10);
  while (names.dead_asked() < static_cast<std::size_t>(dead) && Clock::now() < asked_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t asked = names.dead_asked();
  std::vector<double> direct, through;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    const std::string host = fmt::format("live-{}.bench.test", i);
    const double d = named_request_ms(host, origin, 0, names.port());
    const double t = named_request_ms(host, origin, port, names.port());
    if (d >= 0) direct.push_back(d);
    if (t >= 0) through.push_back(t); else ++lost;
  }
  const Spread a = spread(direct), b = spread(through);
  const double added = b.p99 - a.p99;
  fmt::print("\nname lookups: {} names whose DNS never answers in flight through the proxy ({} asked), {} requests "
             "for names that resolve, each on a new connection\n"
             "  direct p50 {:.3f} ms p99 {:.3f} ms; through the proxy p50 {:.3f} ms p99 {:.3f} ms, max {:.3f} ms\n"
             "  added p99 {:.3f} ms (limit 50 ms): {}; lost {} of {} (limit 0): {}\n",
             dead, asked, count, a.p50, a.p99, b.p50, b.p99, b.max, added, added <= 50 ? "met" : "MISSED", lost,
             count, lost == 0 ? "met" : "MISSED");
  (*server)->stop();
}

struct Options {
  int requests = 2000;        // per connection, closed loop, over all rounds
  int connections = 4;        // closed loop
  int saturate = 32;          // connections of the saturating load
  int saturate_requests = 500;  // per connection and round, saturating load
  unsigned threads = proxy::default_serving_threads();  // the proxy's serving threads
  int rounds = 5;
  std::string profile;        // "plain" or "https": proxied saturating load only, for perf
  bool hostile = false;       // only the rows of hostile load (rewrite storm, idle flood)
  bool lookups = false;       // only the row of name lookups that never answer
  int origin_cpus = 0;        // > 0: the origin alone on the last N CPUs, everything else on the others
};

// The CPUs [first, first + count) as a set.
cpu_set_t cpu_range(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
  return set;
}

int usage() {
  fmt::print(stderr,
             "usage: proxy_bench [--requests N] [--connections N] [--saturate N] [--saturate-requests N]\n"
             "                   [--threads N] [--rounds N] [--profile plain|https] [--origin-cpus N]\n"
             "                   [--hostile 1] [--lookups 1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--storm-clients") {
    unsigned proxy_port = 0, origin = 0;
    unsigned long long gzip_size = 0;
    int seconds = 0;
    if (std::sscanf(argv[2], "%u:%u:%llu:%d", &proxy_port, &origin, &gzip_size, &seconds) != 4) return usage();
    return storm_clients(static_cast<unsigned short>(proxy_port), static_cast<unsigned short>(origin),
                         static_cast<std::size_t>(gzip_size), seconds);
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (flag == "--requests") o.requests = std::max(50, std::atoi(value));
    else if (flag == "--connections") o.connections = std::clamp(std::atoi(value), 1, 64);
    else if (flag == "--saturate") o.saturate = std::clamp(std::atoi(value), 1, 256);
    else if (flag == "--saturate-requests") o.saturate_requests = std::clamp(std::atoi(value), 10, 100000);
    else if (flag == "--threads") o.threads = static_cast<unsigned>(std::clamp(std::atoi(value), 0, 16));
    else if (flag == "--rounds") o.rounds = std::clamp(std::atoi(value), 1, 50);
    else if (flag == "--profile" && (std::string_view(value) == "plain" || std::string_view(value) == "https"))
      o.profile = value;
    else if (flag == "--origin-cpus") o.origin_cpus = std::max(0, std::atoi(value));
    else if (flag == "--hostile") o.hostile = std::string_view(value) == "1";
    else if (flag == "--lookups") o.lookups = std::string_view(value) == "1";
    else return usage();
  }
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (o.origin_cpus >= cpus) return usage();
  // A real origin runs on another machine: with --origin-cpus it gets CPUs
  // of its own, and the client and the proxy (threads made from here on
  // inherit this thread's set) share the rest, as a browser and the proxy
  // share a desktop.
  cpu_set_t local_cpus = cpu_range(0, cpus - o.origin_cpus);
  cpu_set_t origin_cpus = cpu_range(cpus - o.origin_cpus, o.origin_cpus);
  if (o.origin_cpus > 0 && pthread_setaffinity_np(pthread_self(), sizeof local_cpus, &local_cpus) != 0) {
    fmt::print(stderr, "cannot pin the benchmark's threads\n");
    return 1;
  }
  setenv("QUORVEL_LOG", "error", 1);
  (void)quorvel::log::install();
  pthread_setname_np(pthread_self(), "bench");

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
  for (int i = 0; i < 2; ++i) origin_threads.emplace_back([&] {
    pthread_setname_np(pthread_self(), "origin");
    if (o.origin_cpus > 0) pthread_setaffinity_np(pthread_self(), sizeof origin_cpus, &origin_cpus);
    origin_io.run();
  });

  asio::io_context proxy_io;
  auto work = asio::make_work_guard(proxy_io);
  proxy::ProxyServerSettings settings;
  settings.listen_addr = {asio::ip::make_address_v4("127.0.0.1"), 0};
  settings.ca_cert_path = proxy_root->ca_cert_path();
  settings.ca_key_path = proxy_root->ca_key_path();
  settings.extra_upstream_ca = origin_root->ca_cert_path();
  settings.serving_threads = o.threads;
  auto engine = std::make_shared<filter_engine::FilterEngineHolder>();
  auto server = proxy::ProxyServer::start(proxy_io.get_executor(), settings, engine,
                                          quorvel::adblock::AdblockStats::create());
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().display());
    return 1;
  }
  std::vector<std::thread> proxy_threads;
  for (int i = 0; i < 2; ++i) proxy_threads.emplace_back([&] {
    pthread_setname_np(pthread_self(), "proxy");
    proxy_io.run();
  });

  const unsigned short proxy_port = (*server)->local_endpoint().port();
  const unsigned short plain = plain_acceptor.local_endpoint().port();
  const unsigned short tls = tls_acceptor.local_endpoint().port();
  const std::string origin_trust = origin_root->ca_cert_path().string();
  const std::string proxy_trust = proxy_root->ca_cert_path().string();

  struct Row {
    const char* name;
    Target direct, through;
  };
  const Row rows[] = {
      {"plain HTTP", {plain, false, false, plain, {}}, {proxy_port, true, false, plain, {}}},
      {"keep-alive HTTPS", {tls, false, true, tls, origin_trust}, {proxy_port, true, true, tls, proxy_trust}},
  };

  double loads[3] = {};
  const auto load_average = [&] {
    getloadavg(loads, 3);
    return loads[0];
  };
  const double load_before = load_average();

  auto finish = [&] {
    (*server)->stop();
    work.reset();
    proxy_io.stop();
    origin_io.stop();
    for (auto& t : proxy_threads) t.join();
    for (auto& t : origin_threads) t.join();
    std::filesystem::remove_all(dir);
  };

  // The hostile rows, on a proxy of their own that has a cosmetic rule
  // for every page (so pages are rewritten), at the usual soft descriptor
  // limit of 1,024.
  auto hostile_rows = [&] {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit usual{std::min<rlim_t>(1024, limit.rlim_max), limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &usual);
    filter_engine::FilterSet set(/*debug=*/false);
    // A hiding rule for every site (a bare class would not be applied).
    const std::vector<std::string> rules{"##div.ad-banner"};
    set.add_filters(rules, {});
    auto built = filter_engine::FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
    if (!built) return;
    auto cosmetic = std::make_shared<filter_engine::FilterEngineHolder>(
        std::make_shared<const filter_engine::FilterEngine>(std::move(built.value())));
    auto hostile_settings = settings;
    hostile_settings.max_connections = 0;  // from the descriptor limit, as in the product
    auto hostile = proxy::ProxyServer::start(proxy_io.get_executor(), hostile_settings, cosmetic,
                                             quorvel::adblock::AdblockStats::create());
    if (!hostile) return;
    const unsigned short port = (*hostile)->local_endpoint().port();
    auto warm_settings = hostile_settings;
    warm_settings.rewrite_budget = std::make_shared<proxy::RewriteBudget>(0);  // every page passes through
    auto warm = proxy::ProxyServer::start(proxy_io.get_executor(), warm_settings, cosmetic,
                                          quorvel::adblock::AdblockStats::create());
    if (!warm) return;
    fmt::print("\nhostile load (proxy on {} serving threads, {} rewrite threads):\n", o.threads,
               hostile_settings.rewrite_threads);
    rewrite_storm_row((*warm)->local_endpoint().port(), port, plain, *proxy::RewriteBudget::process());
    (*warm)->stop();
    idle_flood_row(port, plain, (*hostile)->max_connections(), /*reopen=*/false);
    idle_flood_row(port, plain, (*hostile)->max_connections(), /*reopen=*/true);
    (*hostile)->stop();
    setrlimit(RLIMIT_NOFILE, &limit);
  };
  if (o.lookups) {
    silent_names_row(settings, proxy_io.get_executor(), plain, 16, 200);
    finish();
    return 0;
  }
  if (o.hostile) {
    hostile_rows();
    finish();
    return 0;
  }

  if (!o.profile.empty()) {
    const Row& row = rows[o.profile == "plain" ? 0 : 1];
    for (int r = 0; r < o.rounds; ++r) {
      const Figures f = load(row.through, o.saturate, o.saturate_requests);
      fmt::print("{} proxy, {} connections: {:.0f} req/s, proxy CPU {:.1f} ms per 1,000 requests\n", row.name,
                 o.saturate, f.rps, f.proxy_cpu);
    }
    finish();
    return 0;
  }

  fmt::print("{} CPUs, load average {:.2f} at the start; origin on 2 threads, proxy on {} serving threads{}; "
             "1 KiB bodies\n",
             std::thread::hardware_concurrency(), load_before, o.threads,
             o.threads ? "" : " (0: on the 2 threads of its caller)");
  if (o.origin_cpus > 0)
    fmt::print("origin alone on CPUs {}-{}, client and proxy on CPUs 0-{}\n", cpus - o.origin_cpus, cpus - 1,
               cpus - o.origin_cpus - 1);
  else
    fmt::print("origin, client and proxy share all CPUs\n");
  fmt::print("figures: medians over {} alternating direct/proxied rounds; CPU in ms per 1,000 requests\n\n",
             o.rounds);

  auto header = [](const std::string& title) {
    fmt::print("{}\n{:<24} {:>8} {:>8} {:>8} {:>9} {:>9} {:>7} {:>7} {:>7} {:>7}\n", title, "", "req/s", "p50 ms",
               "p99 ms", "+p50 ms", "+p99 ms", "proxy", "origin", "client", "ratio");
  };
  auto print = [](const Row& row, const Compared& c) {
    fmt::print("{:<24} {:>8.0f} {:>8.3f} {:>8.3f} {:>9} {:>9} {:>7} {:>7.1f} {:>7.1f} {:>7}\n",
               std::string(row.name) + " direct", c.direct.rps, c.direct.p50_ms, c.direct.p99_ms, "", "", "",
               c.direct.origin_cpu, c.direct.client_cpu, "");
    fmt::print("{:<24} {:>8.0f} {:>8.3f} {:>8.3f} {:>9.3f} {:>9.3f} {:>7.1f} {:>7.1f} {:>7.1f} {:>6.0f}%\n",
               std::string(row.name) + " proxy", c.through.rps, c.through.p50_ms, c.through.p99_ms,
               c.through.p50_ms - c.direct.p50_ms, c.through.p99_ms - c.direct.p99_ms, c.through.proxy_cpu,
               c.through.origin_cpu, c.through.client_cpu, 100.0 * c.ratio);
  };

  header(fmt::format("closed loop (latency): {} connections x {} keep-alive requests", o.connections, o.requests));
  Compared latency[2];
  for (int i = 0; i < 2; ++i) {
    latency[i] = compare(rows[i].direct, rows[i].through, o.connections, o.requests / o.rounds, o.rounds);
    print(rows[i], latency[i]);
  }
  fmt::print("\n");
  header(fmt::format("saturating (throughput): {} connections x {} keep-alive requests per round", o.saturate,
                     o.saturate_requests));
  Compared saturated[2];
  for (int i = 0; i < 2; ++i) {
    saturated[i] = compare(rows[i].direct, rows[i].through, o.saturate, o.saturate_requests, o.rounds);
    print(rows[i], saturated[i]);
  }
  const double added_p50 = latency[1].through.p50_ms - latency[1].direct.p50_ms;
  fmt::print("\ntargets: added p50 <= 1 ms (keep-alive HTTPS, closed loop): {:.3f} ms, {}\n", added_p50,
             added_p50 <= 1.0 ? "met" : "MISSED");
  const char* cpus_shared = o.origin_cpus > 0 ? "origin on CPUs of its own" : "all CPUs shared";
  fmt::print("         keep-alive HTTPS through the proxy >= 80% of direct, saturating ({}): {:.0f}%, {}\n", cpus_shared,
             100.0 * saturated[1].ratio, saturated[1].ratio >= 0.8 ? "met" : "MISSED");
  // No target: a closed loop is latency-bound, and through the proxy each
  // request crosses four sockets and wakes three threads instead of two
  // (README.md).
  fmt::print("figure:  keep-alive HTTPS through the proxy, closed loop ({}): {:.0f}% of direct\n", cpus_shared,
             100.0 * latency[1].ratio);

  std::vector<double> cold, warm;
  for (int i = 0; i < 20; ++i) cold.push_back(handshake_ms(proxy_port, fmt::format("host{}.localhost", i), tls, proxy_trust));
  for (int i = 0; i < 20; ++i) warm.push_back(handshake_ms(proxy_port, "host0.localhost", tls, proxy_trust));
  fmt::print("\nCONNECT + TLS handshake through the proxy: new host (leaf issued) p50 {:.3f} ms, cached leaf p50 {:.3f} ms\n",
             median(cold), median(warm));
  silent_names_row(settings, proxy_io.get_executor(), plain, 16, 200);
  hostile_rows();
  fmt::print("load average {:.2f} at the start, {:.2f} at the end\n", load_before, load_average());

  finish();
  return 0;
}
