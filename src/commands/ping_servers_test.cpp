// ping_servers through the real core and dispatcher over many loopback
// servers: open ones whose connects complete, closed ones that refuse, silent
// ones whose listen queue is full so that their SYNs go unanswered.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "app/app_state.h"
#include "commands/location_commands.h"
#include "commands/testing/command_harness.h"

namespace quorvel::commands {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// The kernel's cap on a listen queue.
std::size_t listen_queue_cap() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  std::size_t cap = 128;
  in >> cap;
  return cap;
}

// Ports on loopback of the three kinds, alive as long as the object. No
// connection is ever accepted: a completed connect waits in the listen queue,
// which holds no descriptor of this process.
class LoopbackServers {
 public:
  // A port whose connects complete, from its listen queue.
  std::int32_t open() {
    auto& listener = held_.emplace_back(io_);
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(kLoopback, 0));
    if (::listen(listener.native_handle(), 4096) != 0) throw std::runtime_error("listen failed");
    return listener.local_endpoint().port();
  }
  // A port bound but not listening: connects are refused at once.
  std::int32_t closed() {
    auto& socket = held_.emplace_back(io_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(kLoopback, 0));
    return socket.local_endpoint().port();
  }
  // A port listening with a queue of one, which one connection fills: later
  // SYNs are dropped and their connects wait until the caller gives up.
  std::int32_t silent() {
    auto& listener = held_.emplace_back(io_);
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(kLoopback, 0));
    if (::listen(listener.native_handle(), 0) != 0) throw std::runtime_error("listen failed");
    auto& filler = held_.emplace_back(io_);
    filler.connect(listener.local_endpoint());
    return listener.local_endpoint().port();
  }

 private:
  asio::io_context io_;
  std::deque<tcp::socket> held_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lowers the soft limit of open descriptors for the life of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

class PingServersTest : public ::testing::Test {
 public:
  enum class Kind { Open, Closed, Silent };

  // So many servers of each kind, interleaved, over a few ports of each
  // kind; returns the ids of the open ones.
  std::set<std::string> seed(std::size_t open, std::size_t closed, std::size_t silent) {
    std::map<Kind, std::vector<std::int32_t>> ports;
    // Enough open ports that no listen queue fills up.
    const std::size_t open_ports = std::max<std::size_t>(8, open / std::max<std::size_t>(listen_queue_cap() / 2, 1) + 1);
    for (std::size_t i = 0; i < open_ports; ++i) ports[Kind::Open].push_back(servers_.open());
    for (int i = 0; i < 4; ++i) ports[Kind::Closed].push_back(servers_.closed());
    for (int i = 0; i < 4; ++i) ports[Kind::Silent].push_back(servers_.silent());
    std::map<Kind, std::size_t> left{{Kind::Open, open}, {Kind::Closed, closed}, {Kind::Silent, silent}};
    std::vector<backend::RelayServer> list;
    std::set<std::string> reachable;
    for (std::size_t n = 0; left[Kind::Open] + left[Kind::Closed] + left[Kind::Silent] > 0; ++n) {
      for (Kind kind : {Kind::Silent, Kind::Open, Kind::Closed}) {
        if (left[kind] == 0) continue;
        --left[kind];
        backend::RelayServer s;
        const std::size_t index = list.size();
        s.id.bytes[13] = static_cast<std::uint8_t>(kind);
        s.id.bytes[14] = static_cast<std::uint8_t>(index >> 8);
        s.id.bytes[15] = static_cast<std::uint8_t>(index);
        s.public_ip = "127.0.0.1";
        s.wireguard_port = ports[kind][n % ports[kind].size()];
        s.status = "online";
        if (kind == Kind::Open) reachable.insert(s.id.to_string());
        list.push_back(std::move(s));
      }
    }
    auto store = [state = harness_.core().app_state(), list]() -> asio::awaitable<void> {
      auto app = co_await state->write();
      app->server_cache = list;
    };
    harness_.on_runtime(store());
    return reachable;
  }

  struct Answer {
    std::chrono::steady_clock::duration took;
    nlohmann::json rows;
  };
  Answer ping() {
    const auto start = std::chrono::steady_clock::now();
    auto answer = harness_.call("ping_servers");
    const auto took = std::chrono::steady_clock::now() - start;
    if (!answer) throw std::runtime_error(answer.error().display());
    return {took, nlohmann::json::parse(*answer)};
  }

  // The rows' ids, checking the shape and the order on the way.
  static std::set<std::string> ids_in_latency_order(const nlohmann::json& rows) {
    std::set<std::string> ids;
    std::uint64_t last = 0;
    for (const auto& row : rows) {
      EXPECT_EQ(row.size(), 2u) << row.dump();
      const std::uint64_t ms = row.at("latency_ms").get<std::uint64_t>();
      EXPECT_GE(ms, last) << "rows out of order at " << row.dump();
      last = ms;
      EXPECT_TRUE(ids.insert(row.at("server_id").get<std::string>()).second) << "twice: " << row.dump();
    }
    return ids;
  }

  LoopbackServers servers_;
  testing::CommandHarness harness_{"http://127.0.0.1:9"};
};

TEST_F(PingServersTest, TwoHundredServersGiveTheOpenOnesSortedWithinTheProbeLimit) {
  const auto reachable = seed(150, 30, 20);
  const Answer answer = ping();
  EXPECT_EQ(ids_in_latency_order(answer.rows), reachable);
  // The silent ones are given up at the probe limit, not later.
  EXPECT_LT(answer.took, backend::kLatencyProbeLimit + 1s);
}

// Room for the probes in flight and a little more: a run that opened a
// socket per server at once would fail most connects for want of
// descriptors, and those servers would be missing.
rlim_t descriptors_for_the_slots() { return open_descriptors() + kMaxProbesInFlight + 48; }

// How fast a machine makes thousands of connects is not what this shows: the
// run gets a limit no busy machine reaches, and no silent server keeps it
// waiting that long, so it ends once every probe has.
TEST_F(PingServersTest, FiveThousandServersKeepToTheSlots) {
  const auto reachable = seed(4800, 200, 0);
  const auto list = harness_.on_runtime([](app::Core& core) -> asio::awaitable<std::vector<backend::RelayServer>> {
    co_return (co_await core.app_state()->read())->server_cache;
  }(harness_.core()));
  DescriptorLimit limit(descriptors_for_the_slots());
  ASSERT_TRUE(limit.ok());
  const auto rows =
      harness_.on_runtime(probe_servers(list, kMaxProbesInFlight, testing::scaled(std::chrono::milliseconds(20s))));
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.server_id.to_string());
  EXPECT_EQ(ids.size(), rows.size()) << "a server answered twice";
  EXPECT_EQ(ids, reachable);
}

// However many servers there are, and with silent ones holding their slots
// to the end, the answer comes at the probe limit: whatever had answered by
// then, open servers only, fastest first.
TEST_F(PingServersTest, FiveThousandServersAnswerWithinTheSameTimeBound) {
  const auto reachable = seed(4800, 100, 100);
  DescriptorLimit limit(descriptors_for_the_slots());
  ASSERT_TRUE(limit.ok());
  const Answer answer = ping();
  const auto ids = ids_in_latency_order(answer.rows);
  EXPECT_TRUE(std::includes(reachable.begin(), reachable.end(), ids.begin(), ids.end()));
  EXPECT_FALSE(ids.empty());
  EXPECT_LT(answer.took, backend::kLatencyProbeLimit + testing::scaled(1s));
  std::printf("figure: %zu of %zu open servers answered within the probe limit\n", ids.size(), reachable.size());
}

TEST_F(PingServersTest, NoServerListAnswersAnEmptyList) {
  EXPECT_EQ(ping().rows, nlohmann::json::array());
}

}  // namespace
}  // namespace quorvel::commands
