/*
 * Tests probe_servers against loopback ports that accept, refuse or lie outside the port range,
 * and locate_user against local HTTP servers sending canned replies. The checks cover which
 * servers answer, in what order and in what time, which service is asked with which request line,
 * how fields are read, and when the error comes. run drives each coroutine to its end on a
 * test-owned io_context. OpenPort and closed_port give ports whose connects complete or are
 * refused. CannedHttp serves one reply per accepted connection on its own thread and records each
 * request line for the assertions.
 */
#include "commands/location_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <thread>

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Spawns the task and runs io until it finishes, keeping the value in a shared optional that the
// spawned body fills. restart() is needed because a test reuses one io_context, which stays
// stopped after run() returns. done.get() rethrows anything the task threw.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  auto body = [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
    o->emplace(co_await std::move(t));
  };
  auto done = asio::co_spawn(io, body(std::move(task), out), asio::use_future);
  io.restart();
  io.run();
  done.get();
  return std::move(**out);
}

// The id differs only in its last byte, n, which tests read back to tell rows apart. The port is
// stored as given, so values such as 70000 or -1 reach the probe unchanged.
backend::RelayServer relay(std::uint8_t n, std::int32_t port) {
  backend::RelayServer s;
  s.id.bytes[15] = n;
  s.public_ip = "127.0.0.1";
  s.wireguard_port = port;
  return s;
}

// A listening port that completes connects from its backlog.
struct OpenPort {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and nothing ever accepts, so completed connects just
  // wait in the backlog.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::int32_t port() const { return acceptor.local_endpoint().port(); }
};

std::int32_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port is bound and then closed on return, so a later connect to it is refused.
  return a.local_endpoint().port();  // closed when `a` goes
}

TEST(ProbeServers, ReachableServersOnlySortedByLatency) {
  asio::io_context io;
  OpenPort a, b;
  const std::int32_t closed = closed_port();
  // Ids 2, 4 and 5 must give no row: a refused port, and 70000 and -1, which lie outside the
  // 16-bit port range.
  std::vector<backend::RelayServer> servers{relay(1, a.port()), relay(2, closed), relay(3, b.port()),
                                            relay(4, 70000), relay(5, -1)};
  auto rows = run(io, probe_servers(servers));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].latency_ms <= rows[1].latency_ms);
  std::set<int> ids{rows[0].server_id.bytes[15], rows[1].server_id.bytes[15]};
  EXPECT_EQ(ids, (std::set<int>{1, 3}));
  // An empty list gives an empty result; it reuses io, which works only through run's restart().
  EXPECT_TRUE(run(io, probe_servers({})).empty());
}

TEST(ProbeServers, ManyServersThroughFewSlotsAllAnswerInTime) {
  asio::io_context io;
  OpenPort open;
  std::vector<backend::RelayServer> servers;
  for (std::uint8_t i = 0; i < 200; ++i) servers.push_back(relay(i, open.port()));
  const auto start = std::chrono::steady_clock::now();
  // 200 probes share 4 slots under a 3000 ms limit; the 3500 ms bound leaves 500 ms beyond it.
  auto rows = run(io, probe_servers(servers, 4, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  ASSERT_EQ(rows.size(), 200u);
  // Equal latencies keep the list order.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Servers were pushed with ascending last bytes, so a stable sort shows ties with ascending
    // bytes.
    if (rows[i - 1].latency_ms == rows[i].latency_ms) {
      EXPECT_LT(rows[i - 1].server_id.bytes[15], rows[i].server_id.bytes[15]);
    }
  }
}

// Answers each connection with the next canned reply and records the
// request line.
class CannedHttp {
 public:
  explicit CannedHttp(std::vector<std::string> replies) : replies_(std::move(replies)) {
    // Replies are served in order, one connection each; a failed accept, as when the destructor
    // closes the acceptor, ends the thread early.
    thread_ = std::thread([this] {
      for (const auto& reply : replies_) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::string request;
        char buf[1024];
        // Reads up to the blank line that ends the headers; no body is awaited, and a read error
        // leaves the partial request to be recorded.
        while (request.find("\r\n\r\n") == std::string::npos) {
          auto n = socket.read_some(asio::buffer(buf), ec);
          if (ec) break;
          request.append(buf, n);
        }
        {
          std::lock_guard lock(mutex_);
          // Locked because lines() reads this vector from the test thread while the server thread
          // appends.
          lines_.push_back(request.substr(0, request.find("\r\n")));
        }
        asio::write(socket, asio::buffer(reply), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  // The acceptor is closed before the join so that a blocked accept fails and the thread returns
  // even when fewer connections came than replies.
  ~CannedHttp() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  static std::string reply(int status, const std::string& body) {
    // Content-Length and Connection: close tell the client where the body ends.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::string> replies_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(LocateUser, FirstServiceAnswersWithItsKeysAndDefaults) {
  const struct {
    std::string body;
    UserLocation expected;
  } rows[] = {
      {R"({"lat":52.5,"lon":13.4,"city":"Berlin","countryCode":"DE"})", {52.5, 13.4, "Berlin", "DE"}},
      {R"({"lat":52,"lon":"13.4","city":7})", {52.0, 0.0, "Unknown", "??"}},
      {R"([1,2])", {}},
      {R"({"latitude":1,"country_code":"NL"})", {}},
  };
  for (const auto& row : rows) {
    CannedHttp first({CannedHttp::reply(200, row.body)});
    HttpClient http(HttpClientOptions{});
    asio::io_context io;
    // The second address is empty because a successful first service means the second is never
    // asked.
    auto location = run(io, locate_user(http, {.first = first.base(), .second = ""}));
    ASSERT_TRUE(location) << row.body;
    EXPECT_EQ(*location, row.expected) << row.body;
    EXPECT_EQ(first.lines(), (std::vector<std::string>{"GET /json/?fields=lat,lon,city,countryCode HTTP/1.1"}));
  }
}

TEST(LocateUser, SecondServiceWhenTheFirstFailsAndAnErrorWhenBothDo) {
  // A 429 status and a 200 body that is not JSON both make the first service count as failed.
  for (const std::string& failing : {CannedHttp::reply(429, "{}"), CannedHttp::reply(200, "not json")}) {
    CannedHttp first({failing});
    CannedHttp second({CannedHttp::reply(200, R"({"latitude":1.5,"longitude":2,"city":"X","country_code":"NL"})")});
    HttpClient http(HttpClientOptions{});
    asio::io_context io;
    auto location = run(io, locate_user(http, {.first = first.base(), .second = second.base()}));
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, (UserLocation{1.5, 2.0, "X", "NL"}));
    EXPECT_EQ(second.lines(), (std::vector<std::string>{"GET /json/ HTTP/1.1"}));
    // Keys follow the field order, and the integer longitude 2 is written as 2.0.
    EXPECT_EQ(to_json(*location).dump(), R"({"latitude":1.5,"longitude":2.0,"city":"X","country_code":"NL"})");
  }
  CannedHttp first({CannedHttp::reply(503, "")});
  HttpClient http(HttpClientOptions{});
  asio::io_context io;
  // The first answers 503 and the second is a refused port, so both fail and the combined network
  // error comes back.
  auto none = run(io, locate_user(http, {.first = first.base(), .second = "http://127.0.0.1:" + std::to_string(closed_port())}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Network error: Failed to get user location from all providers");
}

}  // namespace
}  // namespace quorvel::commands
