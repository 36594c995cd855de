/*
 * Tests TunnelManager on a scripted platform. FakePlatform hands out a FakeTun adapter, a
 * FakeNetwork that journals each DNS and route call, optional TempFolders for the change record,
 * and ScriptedPathWatch watches fed from a ScriptedPath; all of them write their steps into one
 * shared Journal. Each test drives the manager through run(), which runs the runtime dry, or
 * through pump() and pump_until(), which run it in bounded slices for tasks that leave a path
 * watch or clock sleeper behind. It then compares the journal's steps, the captured tunnel log
 * lines and the PacketLoopArgs the platform kept. The loops are never started: tests call their
 * on_failure and on_first_handshake callbacks by hand to play a loop that ended or a relay that
 * answered.
 */
#include "tunnel/tunnel_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "tunnel/change_record.h"
#include "tunnel/bonding/bonded_transport.h"
#include "tunnel/tunnel_platform.h"
#include "util/async_rw_lock.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/watch.h"
#include "util/testing/time_scale.h"

namespace quorvel::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

// Every step the manager takes on the OS, in order, as one list of texts.
struct Journal {
  // Taken by add and by the fixture's steps(), so steps are not appended while another thread
  // copies the list.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

// An adapter that never yields a packet: read fails with "idle", try_read reports nothing ready,
// and both writes take every byte they are given. Its destructor journals "adapter released",
// which is how tests see the moment the adapter was dropped.
class FakeTun final : public platform::TunDevice {
 public:
  FakeTun(std::shared_ptr<Journal> journal, bool offloads = false)
      : journal_(std::move(journal)), offloads_(offloads) {}
  // FailedConnectReleasesWhatItMadeAndChangesNothing expects this step second, right after the
  // open, whenever a failed connect had already made the adapter.
  ~FakeTun() override { journal_->add("adapter released"); }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override { co_return AppError::tunnel("idle"); }
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t>) override { return std::optional<std::size_t>{}; }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> p) override { co_return p.size(); }
  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> p) override {
    return std::optional<std::size_t>{p.size()};
  }
  void cancel() override {}
  const std::string& name() const override { return name_; }
  // Reported as given to the constructor; ThePacketLoopRunsWithoutCryptoWorkers runs once with
  // each value.
  bool offloads() const override { return offloads_; }

 private:
  std::shared_ptr<Journal> journal_;
  bool offloads_ = false;
  // The adapter name the manager sees; the change record entry and the bonding exclusions in later
  // tests both carry this same "Quorvel".
  std::string name_ = "Quorvel";
};

// Journals each call with its arguments before answering. fail_dns makes both set_dns_servers and
// restore_dns fail after journaling, and fail_routes makes configure_routes fail. restore_routes
// and undo always succeed.
class FakeNetwork final : public platform::NetworkConfig {
 public:
  explicit FakeNetwork(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Status set_dns_servers(const std::vector<std::string>& servers) override {
    std::string joined;
    for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;
    journal_->add("set dns " + joined);
    return fail_dns ? Status(AppError::other("netsh could not start")) : ok();
  }
  Status configure_routes(asio::ip::address_v4 server, asio::ip::address_v4 assigned) override {
    journal_->add("configure routes " + server.to_string() + " " + assigned.to_string());
    return fail_routes ? Status(AppError::other("No default gateway")) : ok();
  }
  Status restore_routes(asio::ip::address_v4 server) override {
    journal_->add("restore routes " + server.to_string());
    return ok();
  }
  Status restore_dns() override {
    journal_->add("restore dns");
    return fail_dns ? Status(AppError::other("netsh could not start")) : ok();
  }
  Status undo(const platform::NetworkChange& change) override {
    std::string text = "undo";
    for (const auto& w : change.words) text += " " + w;
    journal_->add(text);
    return ok();
  }
  bool fail_dns = false;
  bool fail_routes = false;

 private:
  std::shared_ptr<Journal> journal_;
};

// Known folders below a private temporary folder.
class TempFolders final : public platform::KnownFolders {
 public:
  // Two random numbers in the folder name give each instance its own folder under the system temp
  // path.
  TempFolders() {
    std::random_device r;
    root_ = std::filesystem::temp_directory_path() /
            ("quorvel-manager-test-" + std::to_string(r()) + std::to_string(r()));
    std::filesystem::create_directories(root_);
  }
  // Removes the whole tree, with the error_code overload so a failure to delete never throws from
  // the destructor.
  ~TempFolders() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // All three known folders answer the same root, so everything the manager records lands below
  // it; file() names the place the tests expect the change record at.
  Result<std::filesystem::path> roaming_app_data() override { return root_; }
  Result<std::filesystem::path> local_app_data() override { return root_; }
  Result<std::filesystem::path> temp_dir() override { return root_; }
  Status create_directories(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ok();
  }
  Status hand_to_user(const std::filesystem::path&) override { return ok(); }
  // The record file the tests write by hand, read back, or expect gone.
  std::filesystem::path file() const { return root_ / "quorvel" / kChangeRecordFile; }

 private:
  std::filesystem::path root_;
};

// Losses of the tunnel's path, handed out by the watches made over it.
struct ScriptedPath {
  std::mutex mutex;
  std::deque<platform::PathLoss> losses;
  std::shared_ptr<Watch<int>> pushed = std::make_shared<Watch<int>>(0);
  std::atomic<int> dropped{0};  // watches gone
  void push(platform::PathLoss loss) {
    {
      std::lock_guard lock(mutex);
      losses.push_back(loss);
    }
    // Bumped after the lock is released, so a watch woken by the new version finds the loss
    // already queued.
    pushed->set(pushed->get() + 1);
  }
};

class ScriptedPathWatch final : public platform::TunnelPathWatch {
 public:
  explicit ScriptedPathWatch(std::shared_ptr<ScriptedPath> path) : path_(std::move(path)) {}
  // Counted when the manager lets go of the watch, whether it ended on a loss or because the
  // tunnel went down.
  ~ScriptedPathWatch() override { ++path_->dropped; }
  asio::awaitable<std::optional<platform::PathLoss>> next_loss() override {
    for (;;) {
      // The version is read before the queue is checked: a push between the check and the wait
      // moves the version past `seen`, so changed_since(seen) does not sleep through it.
      const std::uint64_t seen = path_->pushed->version();
      {
        std::lock_guard lock(path_->mutex);
        if (!path_->losses.empty()) {
          const auto loss = path_->losses.front();
          path_->losses.pop_front();
          // Each loss is handed to exactly one watch, the first to look after it was pushed.
          co_return loss;
        }
      }
      co_await path_->pushed->changed_since(seen);
    }
  }

 private:
  std::shared_ptr<ScriptedPath> path_;
};

// Records what the manager asks of the platform instead of touching the machine: every call is
// journaled, the loop arguments, bonding configurations and watched flows are kept for inspection,
// and the public fields script the answers.
class FakePlatform final : public TunnelPlatform {
 public:
  FakePlatform() : network_(journal) {}
  Result<std::unique_ptr<platform::TunDevice>> open_adapter(const asio::any_io_executor&,
                                                           std::array<std::uint8_t, 4> address,
                                                           std::uint16_t mtu) override {
    journal->add("open adapter " + asio::ip::address_v4(address).to_string() + " mtu " + std::to_string(mtu));
    // The step is journaled before the failure, so a connect whose adapter cannot be made shows
    // exactly one step.
    if (adapter_error) return AppError::tunnel(*adapter_error);
    return std::unique_ptr<platform::TunDevice>(std::make_unique<FakeTun>(journal, adapter_offloads));
  }
  platform::NetworkConfig& network() override { return network_; }
  // No loop runs: the args are kept so tests can read stop, stats and transport, and call
  // on_failure or on_first_handshake themselves.
  void spawn_packet_loop(const asio::any_io_executor&, PacketLoopArgs args) override {
    journal->add("spawn packet loop");
    loops.push_back(std::move(args));
  }
  std::chrono::system_clock::time_point system_now() const override { return now; }
  std::shared_ptr<platform::KnownFolders> known_folders() override { return folders; }
  bonding::BondedConnection start_bonding(const asio::any_io_executor&, bonding::BondedConnectionConfig config) override {
    journal->add("start bonding " + config.aggregator.address().to_string() + ":" +
                 std::to_string(config.aggregator.port()));
    bondings.push_back(config);
    return bonding::make_bonded_connection(config);  // no tasks: nothing of this machine is touched
  }
  // Null unless a test sets loop_ended, so most disconnects do not wait for a loop to end.
  std::shared_ptr<Watch<bool>> packet_loop_ended() override { return loop_ended; }
  std::unique_ptr<platform::TunnelPathWatch> watch_path(const asio::any_io_executor&, asio::ip::address_v4 address,
                                                        asio::ip::address_v4 relay, const platform::TunnelFlow& flow,
                                                        platform::ChannelFlows channel_flows) override {
    // Without a scripted path there is no watch and no "watch path" step, which keeps most tests'
    // step lists short.
    if (!path) return nullptr;
    journal->add("watch path " + address.to_string() + " " + relay.to_string());
    flows.push_back(flow);
    channel_flow_sources.push_back(std::move(channel_flows));
    return std::make_unique<ScriptedPathWatch>(path);
  }
  // A test that sets manual_clock decides when the handshake wait's limit passes.
  std::shared_ptr<Clock> clock() override { return manual_clock ? manual_clock : system_clock(); }

  std::shared_ptr<platform::KnownFolders> folders;  // none: nothing recorded
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::vector<bonding::BondedConnectionConfig> bondings;
  std::vector<platform::TunnelFlow> flows;  // handed to each watch_path
  std::vector<platform::ChannelFlows> channel_flow_sources;  // likewise
  // What packet_loop_ended answers (null: the platform cannot tell).
  std::shared_ptr<Watch<bool>> loop_ended;
  FakeNetwork network_;
  std::optional<std::string> adapter_error;
  bool adapter_offloads = false;
  std::vector<PacketLoopArgs> loops;
  // A fixed system time; tests move it by hand to check duration_secs.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'800'000'000s);
  std::shared_ptr<ScriptedPath> path;         // none: the path is not watched
  std::shared_ptr<ManualClock> manual_clock;  // none: the system clock
};


ConnectRequest request() {
  ConnectRequest r;
  r.assigned_ip = make_address_v4("10.66.0.2");
  r.private_key.fill(7);
  r.server_public_key.fill(9);
  r.endpoint_address = make_address("127.0.0.1");
  r.endpoint_port = 51820;
  r.dns_servers = {"1.1.1.1", "8.8.8.8"};
  return r;
}

// Owns the runtime, the platform and a manager built on it; tests that need another platform
// replace both platform_ and manager_.
class TunnelManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A blocking call's callable holds on to the platform until its pool
    // thread lets go of it, which may come after the caller resumed. The
    // platform (and the sockets of the loops it kept) must go here, before
    // the runtime, not on a pool thread after it.
    manager_.reset();
    // Polls for up to about 2 s, in 1 ms steps, until the fixture holds the only reference to
    // platform_.
    for (int i = 0; i < 2000 && platform_.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // co_spawn with use_future hands back the task's result. restart is needed because io_ stays
    // stopped after an earlier run drained it, and run returns only once no work is left, so the
    // task must not leave a wait behind.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  // Declared first, so it outlives the sockets the fake packet loop keeps.
  asio::io_context io_;
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::unique_ptr<TunnelManager> manager_ = std::make_unique<TunnelManager>(platform_);
  log::ScopedCapture logs_;

  // Runs the runtime until `done`, at most 20 s (times the run's time
  // scale): for tasks that leave work behind (a path watch waiting), where
  // run() would never return.
  template <typename Done>
  bool pump_until(Done done) {
    // testing::scaled stretches the 20 s limit by the run's time scale.
    const auto give_up = std::chrono::steady_clock::now() + testing::scaled(20s);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io_.restart();
      // Short slices let done() be checked between them, even while a path watch or clock sleeper
      // keeps the runtime from running dry.
      io_.run_for(2ms);
    }
    return true;
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <typename T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }
  // For commands that leave a watch waiting: runs until the task's future is ready, and marks the
  // test failed if that never happens within the limit.
  Status pump(asio::awaitable<Status> task) {
    auto done = start(std::move(task));
    EXPECT_TRUE(pump_until([&] { return ready(done); }));
    return done.get();
  }

  Status connect(ConnectRequest r = request()) { return run(manager_->connect(std::move(r))); }
  Status disconnect() { return run(manager_->disconnect()); }
  TrafficStats stats() { return run(manager_->get_stats()); }
  std::vector<std::string> steps() {
    std::lock_guard lock(platform_->journal->mutex);
    return platform_->journal->steps;
  }
  // Writes the manager's shared counters under their write lock, so a test can see whether a
  // connect kept them (failed connects) or replaced them (successful ones).
  void set_live_stats(TrafficStats value) {
    run([&]() -> asio::awaitable<void> {
      auto live = co_await manager_->traffic_stats()->write();
      *live = value;
    }());
  }
  // Keeps only lines logged under the tunnel target, so other targets' lines do not disturb exact
  // comparisons.
  std::vector<std::string> tunnel_log() {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines()) {
      if (line.find(" quorvel_client_lib::tunnel: ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(TunnelManagerTest, ConnectAndDisconnectTakeTheirStepsInOrder) {
  // Set before the connect so the check below shows a successful connect replaces 5, 6 and 7 with
  // a fresh record holding only connected_since.
  set_live_stats({.bytes_tx = 5, .bytes_rx = 6, .duration_secs = 7});
  ASSERT_TRUE(connect());
  EXPECT_TRUE(manager_->connected());
  ASSERT_EQ(platform_->loops.size(), 1u);
  const PacketLoopArgs& loop = platform_->loops[0];
  EXPECT_FALSE(loop.stop->get());
  EXPECT_EQ(loop.stats, manager_->traffic_stats());  // the shared record, not a copy
  // The manager made the WireGuard state; no copy of the private key is
  // handed on.
  EXPECT_TRUE(loop.tunnel);
  // All zero: the copy handed to the loop was wiped, while the peer's key came through with its
  // 9s.
  EXPECT_EQ(loop.private_key, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(loop.peer_public_key[0], 9);
  EXPECT_TRUE(loop.on_failure);
  EXPECT_FALSE(loop.dns_step);  // the running system answers no DNS query locally
  EXPECT_EQ(loop.transport->kind(), TunnelTransport::Kind::Udp);
  EXPECT_EQ(stats(), (TrafficStats{.connected_since = platform_->now}));

  ASSERT_TRUE(disconnect());
  EXPECT_FALSE(manager_->connected());
  EXPECT_TRUE(loop.stop->get());
  // Disconnect undoes in reverse of connect, routes before DNS. No "adapter released" appears,
  // since the adapter is not dropped while platform_->loops still holds the loop's args.
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "open adapter 10.66.0.2 mtu 1420",
                         "spawn packet loop",
                         "set dns 1.1.1.1,8.8.8.8",
                         "configure routes 127.0.0.1 10.66.0.2",
                         "restore routes 127.0.0.1",
                         "restore dns",
                     }));
  EXPECT_EQ(tunnel_log(), (std::vector<std::string>{
                              "INFO quorvel_client_lib::tunnel: Starting WireGuard tunnel endpoint=127.0.0.1:51820 "
                              "assigned_ip=10.66.0.2",
                              "INFO quorvel_client_lib::tunnel: WireGuard tunnel established",
                              "INFO quorvel_client_lib::tunnel: Disconnecting WireGuard tunnel",
                              "INFO quorvel_client_lib::tunnel: WireGuard tunnel disconnected",
                          }));
}

TEST_F(TunnelManagerTest, DisconnectEndsOnlyOnceThePacketLoopHasLetGoOfTheAdapter) {
  // With loop_ended given, a disconnect has to wait until it turns true.
  platform_->loop_ended = std::make_shared<Watch<bool>>(false);
  ASSERT_TRUE(connect());
  auto done = asio::co_spawn(io_, manager_->disconnect(), asio::use_future);
  // Routes and DNS are back, the loop was told to stop, but it has not ended.
  ASSERT_TRUE(pump_until([&] {
    auto now = steps();
    return !now.empty() && now.back() == "restore dns";
  }));
  EXPECT_TRUE(platform_->loops[0].stop->get());
  // Still pending and still connected, even though routes and DNS are already back.
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(manager_->connected());

  platform_->loop_ended->set(true);
  ASSERT_TRUE(pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(manager_->connected());
  EXPECT_EQ(tunnel_log().back(), "INFO quorvel_client_lib::tunnel: WireGuard tunnel disconnected");
}

TEST_F(TunnelManagerTest, ConnectTwiceAndDisconnectTwiceFailWithoutEffect) {
  // On an idle manager: the error and an empty journal show nothing was tried.
  const Status idle_disconnect = disconnect();
  ASSERT_FALSE(idle_disconnect);
  EXPECT_EQ(idle_disconnect.error().display(), "Not connected");
  EXPECT_TRUE(steps().empty());

  ASSERT_TRUE(connect());
  const auto steps_after_connect = steps().size();
  const auto log_after_connect = logs_.lines().size();
  // Rejected before any step or log line, which the two size comparisons check.
  const Status again = connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Already connected");
  EXPECT_EQ(steps().size(), steps_after_connect);  // no second adapter
  EXPECT_EQ(logs_.lines().size(), log_after_connect);
  EXPECT_TRUE(manager_->connected());

  ASSERT_TRUE(disconnect());
  EXPECT_EQ(disconnect().error().kind(), AppError::Kind::NotConnected);
}

TEST_F(TunnelManagerTest, FailedConnectReleasesWhatItMadeAndChangesNothing) {
  // Each case names the expected display prefix and whether the adapter had been made before the
  // failure.
  const struct {
    const char* what;
    std::optional<std::string> adapter_error;
    const char* endpoint;
    std::optional<std::string> mode;
    std::string display_prefix;
    bool adapter_made;
  } cases[] = {
      {"adapter", "Wintun: access denied", "127.0.0.1", std::nullopt,
       "Tunnel error: Failed to create TUN device: Wintun: access denied", false},
      {"IPv6 endpoint", std::nullopt, "::1", std::nullopt, "Tunnel error: Failed to connect UDP socket: ", true},
      {"mode differs in case", std::nullopt, "127.0.0.1", "speed", "Tunnel error: Invalid bonding mode", true},
      {"mode None", std::nullopt, "127.0.0.1", "None", "Tunnel error: Invalid bonding mode", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh platform and manager per case, so the journal holds only that case's connect.
    platform_ = std::make_shared<FakePlatform>();
    manager_ = std::make_unique<TunnelManager>(platform_);
    platform_->adapter_error = c.adapter_error;
    set_live_stats({.bytes_tx = 5});
    ConnectRequest r = request();
    r.endpoint_address = make_address(c.endpoint);
    r.bonding_mode = c.mode;
    const Status status = connect(r);
    ASSERT_FALSE(status);
    // rfind(prefix, 0) == 0 checks that the display starts with the prefix; the IPv6 case checks
    // only the prefix, since the socket's own message follows it.
    EXPECT_EQ(status.error().display().rfind(c.display_prefix, 0), 0u) << status.error().display();
    EXPECT_FALSE(manager_->connected());
    EXPECT_TRUE(platform_->loops.empty());
    const auto s = steps();
    // One step (the failed open) when no adapter was made, otherwise the open followed by its
    // release.
    ASSERT_EQ(s.size(), c.adapter_made ? 2u : 1u);
    if (c.adapter_made) {
      EXPECT_EQ(s[1], "adapter released");
    }
    // A failed connect leaves the counters as they were, 5 bytes sent.
    EXPECT_EQ(stats().bytes_tx, 5u);
    EXPECT_EQ(disconnect().error().kind(), AppError::Kind::NotConnected);
  }
}

TEST_F(TunnelManagerTest, DnsFailuresOnlyWarn) {
  // Both DNS calls fail, yet connect and disconnect succeed and only log warnings.
  platform_->network_.fail_dns = true;
  ASSERT_TRUE(connect());
  EXPECT_TRUE(manager_->connected());
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::tunnel: Failed to set DNS servers error=\"netsh could not start\""));
  ASSERT_TRUE(disconnect());
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::tunnel: Failed to restore DNS settings error=\"netsh could not start\""));
  EXPECT_FALSE(manager_->connected());
}

// Without its routes the tunnel would carry nothing while "connected".
TEST_F(TunnelManagerTest, RoutesThatCannotBeSetFailTheConnectAndEverythingGoesBack) {
  platform_->network_.fail_routes = true;
  // These counters survive the failed connect, as the stats check below shows.
  set_live_stats({.bytes_tx = 5, .bytes_rx = 6});
  const Status status = connect();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "Tunnel error: Failed to set VPN routes: No default gateway");
  EXPECT_EQ(stats(), (TrafficStats{.bytes_tx = 5, .bytes_rx = 6}));
  EXPECT_FALSE(manager_->connected());
  EXPECT_EQ(manager_->connection_state(), ConnectionState::disconnected());
  ASSERT_EQ(platform_->loops.size(), 1u);
  EXPECT_TRUE(platform_->loops[0].stop->get()) << "the packet loop is stopped (and drops the adapter)";
  // The loop was spawned and DNS set before the routes failed, so routes and DNS are put back in
  // the same order as a disconnect.
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "open adapter 10.66.0.2 mtu 1420",
                         "spawn packet loop",
                         "set dns 1.1.1.1,8.8.8.8",
                         "configure routes 127.0.0.1 10.66.0.2",
                         "restore routes 127.0.0.1",
                         "restore dns",
                     }));
  EXPECT_EQ(disconnect().error().kind(), AppError::Kind::NotConnected);
  platform_->network_.fail_routes = false;
  // Succeeds on the same manager: nothing of the failed connect lingers.
  EXPECT_TRUE(connect()) << "a later connect starts afresh";
}

TEST_F(TunnelManagerTest, AnUnusableServerKeyFailsTheConnectAndTouchesNothing) {
  set_live_stats({.bytes_tx = 5});
  ConnectRequest r = request();
  // The expected prefix shows the connect stopped while making the tunnel state, before any
  // adapter or route.
  r.server_public_key = {};  // the all-zero point: no X25519 key at all
  const Status status = connect(r);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display().rfind("Tunnel error: Failed to create WireGuard tunnel state: ", 0), 0u)
      << status.error().display();
  EXPECT_TRUE(steps().empty()) << "no adapter, no route, no DNS";
  EXPECT_FALSE(manager_->connected());
  EXPECT_EQ(stats().bytes_tx, 5u);
  EXPECT_TRUE(connect()) << "not \"Already connected\"";
}

// The adapter deleted from outside: the loop ends and tells the manager.
TEST_F(TunnelManagerTest, ATunnelWhoseLoopFailedIsNotConnectedAndIsPutBackByTheNextCall) {
  ASSERT_TRUE(connect());
  // Called by hand, as a loop that ended would; connected() turns false at once, with no lock
  // taken.
  platform_->loops[0].on_failure(AppError::tunnel("The tunnel adapter failed: File descriptor in bad state"));
  EXPECT_FALSE(manager_->connected());
  EXPECT_EQ(manager_->connection_state(),
            ConnectionState::error("The tunnel adapter failed: File descriptor in bad state"));
  EXPECT_TRUE(logs_.contains("ERROR quorvel_client_lib::tunnel: WireGuard tunnel stopped error=\"The tunnel adapter "
                             "failed: File descriptor in bad state\""));

  // Cleared so the next connect's steps start at index 0.
  platform_->journal->steps.clear();
  ASSERT_TRUE(connect()) << "not \"Already connected\"";
  EXPECT_EQ(manager_->connection_state(), ConnectionState::connected());
  const auto s = steps();
  ASSERT_GE(s.size(), 3u);
  // The next connect first puts back the ended tunnel's routes and DNS, then opens its own
  // adapter.
  EXPECT_EQ(s[0], "restore routes 127.0.0.1");
  EXPECT_EQ(s[1], "restore dns");
  EXPECT_EQ(s[2], "open adapter 10.66.0.2 mtu 1420");

  // A disconnect of a failed tunnel puts it back too and succeeds.
  platform_->loops[1].on_failure(AppError::tunnel("The tunnel adapter failed: gone"));
  platform_->journal->steps.clear();
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(steps(), (std::vector<std::string>{"restore routes 127.0.0.1", "restore dns"}));
  EXPECT_EQ(manager_->connection_state(), ConnectionState::disconnected());
}

// A tunnel counts as carrying once the relay answered its first handshake;
// one whose relay stays silent for the whole limit goes back at once.
TEST_F(TunnelManagerTest, TheFirstHandshakeGatesTheTunnelAndASilentRelayPutsItBack) {
  // With a manual clock the wait's timer moves only when the test advances it.
  platform_->manual_clock = std::make_shared<ManualClock>();
  ASSERT_TRUE(connect());
  auto answered = start(manager_->wait_for_first_handshake(kFirstHandshakeLimit));
  // One sleeper means the wait is asleep on the clock, so acting now cannot race its start.
  ASSERT_TRUE(pump_until([&] { return platform_->manual_clock->sleepers() == 1; }));
  EXPECT_FALSE(ready(answered));
  platform_->loops[0].on_first_handshake();
  ASSERT_TRUE(pump_until([&] { return ready(answered); }));
  EXPECT_TRUE(answered.get());
  EXPECT_TRUE(manager_->connected());
  ASSERT_TRUE(disconnect());

  // Silent: 12 s on the clock, not a moment less.
  ASSERT_TRUE(connect());
  platform_->journal->steps.clear();
  auto silent = start(manager_->wait_for_first_handshake(kFirstHandshakeLimit));
  ASSERT_TRUE(pump_until([&] { return platform_->manual_clock->sleepers() == 1; }));
  // One millisecond short of the limit: after every due handler ran, the wait is still pending;
  // the last millisecond ends it.
  platform_->manual_clock->advance(kFirstHandshakeLimit - 1ms);
  for (int i = 0; i < 50; ++i) {  // every handler that is due runs
    io_.restart();
    io_.poll();
  }
  EXPECT_FALSE(ready(silent));
  platform_->manual_clock->advance(1ms);
  ASSERT_TRUE(pump_until([&] { return ready(silent); }));
  const Status failed = silent.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Tunnel error: The server did not answer. Try another server.");
  // The silent relay's tunnel is put back as a disconnect would, routes and then DNS.
  EXPECT_EQ(steps(), (std::vector<std::string>{"restore routes 127.0.0.1", "restore dns"}));
  EXPECT_TRUE(platform_->loops[1].stop->get()) << "the loop is stopped";
  EXPECT_FALSE(manager_->connected());
  EXPECT_EQ(manager_->connection_state(), ConnectionState::disconnected());
  EXPECT_TRUE(logs_.contains("WARN quorvel_client_lib::tunnel: The relay did not answer the first WireGuard handshake"));
  EXPECT_EQ(disconnect().error(), AppError::not_connected());

  // A tunnel that ends by itself while it waits fails with its own error.
  ASSERT_TRUE(connect());
  auto ended = start(manager_->wait_for_first_handshake(kFirstHandshakeLimit));
  ASSERT_TRUE(pump_until([&] { return platform_->manual_clock->sleepers() == 1; }));
  // The third tunnel ends while its wait sleeps; the wait fails with this loop's error rather than
  // the relay text.
  platform_->loops[2].on_failure(AppError::tunnel("The tunnel adapter was removed"));
  ASSERT_TRUE(pump_until([&] { return ready(ended); }));
  EXPECT_EQ(ended.get().error().display(), "Tunnel error: The tunnel adapter was removed");
  EXPECT_FALSE(manager_->connected());
  EXPECT_TRUE(connect()) << "a later connect starts afresh";
}

// A wait that its caller calls off (a sign-out, from another thread) ends at
// once, not at the limit, with everything put back.
TEST_F(TunnelManagerTest, ACalledOffWaitForTheFirstHandshakeEndsAtOnce) {
  platform_->manual_clock = std::make_shared<ManualClock>();
  ASSERT_TRUE(connect());
  platform_->journal->steps.clear();
  // Passed to the wait; setting it true ends the wait before the 12 s limit.
  auto called_off = std::make_shared<Watch<bool>>(false);
  auto waiting = start(manager_->wait_for_first_handshake(kFirstHandshakeLimit, called_off));
  ASSERT_TRUE(pump_until([&] { return platform_->manual_clock->sleepers() == 1; }));
  // Set from another thread and joined before pumping, as a sign-out would do it.
  std::thread([called_off] { called_off->set(true); }).join();
  ASSERT_TRUE(pump_until([&] { return ready(waiting); }));
  EXPECT_EQ(waiting.get().error().display(), "Tunnel error: The connect was called off");
  EXPECT_EQ(steps(), (std::vector<std::string>{"restore routes 127.0.0.1", "restore dns"}));
  EXPECT_FALSE(manager_->connected());
  EXPECT_TRUE(connect()) << "a later connect starts afresh";
}

// The OS takes a piece of the path away while connected: the tunnel ends as
// if its loop had failed, in words of what happened.
TEST_F(TunnelManagerTest, ALostPieceOfThePathEndsTheTunnelWithWhatHappened) {
  // With a scripted path, each connect makes a watch that stays waiting, so commands are pumped,
  // not run.
  platform_->path = std::make_shared<ScriptedPath>();
  // Counts calls of the ended-by-itself handler, from whichever thread makes them.
  std::atomic<int> told{0};
  manager_->on_ended_by_itself([&] { ++told; });
  // The command is wrapped in a coroutine lambda and started through pump.
  ASSERT_TRUE(pump([&]() -> asio::awaitable<Status> { co_return co_await manager_->connect(request()); }()));
  EXPECT_EQ(steps(), (std::vector<std::string>{"open adapter 10.66.0.2 mtu 1420", "spawn packet loop",
                                               "watch path 10.66.0.2 127.0.0.1", "set dns 1.1.1.1,8.8.8.8",
                                               "configure routes 127.0.0.1 10.66.0.2"}))
      << "watched before the routes are made";
  // The watch asks the question the socket's datagrams ask: from the
  // address and port its connect chose, to the relay's port.
  ASSERT_EQ(platform_->flows.size(), 1u);
  const platform::TunnelFlow& flow = platform_->flows[0];
  EXPECT_EQ(flow.source, asio::ip::make_address_v4("127.0.0.1"));
  EXPECT_NE(flow.source_port, 0);
  EXPECT_EQ(flow.relay_port, 51820);
  // A removed route becomes the state "A route of the tunnel was removed" and the handler is told
  // once.
  platform_->path->push(platform::PathLoss::RouteRemoved);
  ASSERT_TRUE(pump_until([&] { return told == 1; }));
  EXPECT_FALSE(manager_->connected());
  EXPECT_EQ(manager_->connection_state(), ConnectionState::error("A route of the tunnel was removed"));
  EXPECT_TRUE(logs_.contains(
      "ERROR quorvel_client_lib::tunnel: WireGuard tunnel stopped error=\"A route of the tunnel was removed\""));
  platform_->journal->steps.clear();
  // Returns the ended tunnel's error state and puts back its routes and DNS.
  auto settled = start(manager_->settle_ended_tunnel());
  ASSERT_TRUE(pump_until([&] { return ready(settled); }));
  EXPECT_EQ(settled.get(), ConnectionState::error("A route of the tunnel was removed"));
  EXPECT_EQ(steps(), (std::vector<std::string>{"restore routes 127.0.0.1", "restore dns"}));

  // An adapter being deleted shows as switched off first, then its read
  // fails: the more telling of the two is what the user is told.
  ASSERT_TRUE(pump([&]() -> asio::awaitable<Status> { co_return co_await manager_->connect(request()); }()));
  platform_->path->push(platform::PathLoss::AdapterSwitchedOff);
  ASSERT_TRUE(pump_until([&] { return told == 2; }));
  EXPECT_EQ(manager_->connection_state(), ConnectionState::error("The tunnel adapter was switched off"));
  // The loop's failure after the switched-off loss replaces the state's text.
  platform_->loops[1].on_failure(AppError::tunnel("The tunnel adapter was removed"));
  EXPECT_EQ(manager_->connection_state(), ConnectionState::error("The tunnel adapter was removed"));
  // The other way round, a loss seen after the loop's failure tells less.
  ASSERT_TRUE(pump([&]() -> asio::awaitable<Status> { co_return co_await manager_->connect(request()); }()));
  platform_->loops[2].on_failure(AppError::tunnel("The tunnel adapter was removed"));
  // Pushed after the loop failed: the third watch takes the loss and ends without telling again or
  // changing the state.
  platform_->path->push(platform::PathLoss::AddressRemoved);
  // Three watches gone: one per tunnel so far.
  ASSERT_TRUE(pump_until([&] { return platform_->path->dropped == 3; })) << "the watch saw the loss and ended";
  // Four calls in all: two losses, the second tunnel's loop failure, and this tunnel's loop
  // failure.
  EXPECT_EQ(told, 4) << "told once, by the loop";
  EXPECT_EQ(manager_->connection_state(), ConnectionState::error("The tunnel adapter was removed"));

  // After a disconnect nothing the path does is the tunnel's concern: its
  // own route removal least of all.
  ASSERT_TRUE(pump([&]() -> asio::awaitable<Status> { co_return co_await manager_->connect(request()); }()));
  // The fourth tunnel goes down by a disconnect; its watch is dropped with it.
  ASSERT_TRUE(pump([&]() -> asio::awaitable<Status> { co_return co_await manager_->disconnect(); }()));
  ASSERT_TRUE(pump_until([&] { return platform_->path->dropped == 4; })) << "the watch ends with the tunnel";
  // Nobody takes this loss, so neither the count nor the state moves.
  platform_->path->push(platform::PathLoss::RouteRemoved);
  EXPECT_EQ(told, 4);
  EXPECT_EQ(manager_->connection_state(), ConnectionState::disconnected());
}

// The record file written by hand lists a route and a DNS change of a dead owner. Connect undoes
// them in reverse order (DNS first, then the route) before opening its own adapter, and then
// records only that adapter under its own token.
TEST_F(TunnelManagerTest, ConnectUndoesWhatADeadRunLeftAndRecordsItsOwnAdapterUntilItIsDropped) {
  auto folders = std::make_shared<TempFolders>();
  platform_->folders = folders;
  manager_ = std::make_unique<TunnelManager>(platform_);
  std::filesystem::create_directories(folders->file().parent_path());
  std::ofstream(folders->file()) << R"({"changes": [
    {"owner": "77-killed", "kind": "route", "words": ["127.0.0.1/32", "via", "192.0.2.1", "dev", "eth0"]},
    {"owner": "77-killed", "kind": "dns", "words": ["Quorvel"]}]})";

  ASSERT_TRUE(connect());
  const auto s = steps();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], "undo Quorvel");
  EXPECT_EQ(s[1], "undo 127.0.0.1/32 via 192.0.2.1 dev eth0");
  EXPECT_EQ(s[2], "open adapter 10.66.0.2 mtu 1420");
  ChangeRecord record(folders);
  EXPECT_EQ(record.load(), (std::vector<ChangeRecord::Entry>{
                               {ChangeRecord::own_token(), {platform::NetworkChange::Kind::Adapter, {"Quorvel"}}}}));

  ASSERT_TRUE(disconnect());
  // Clearing the kept loop args drops the adapter; with nothing left, the record is empty and its
  // file is removed.
  platform_->loops.clear();  // the loop ends and drops the adapter
  EXPECT_TRUE(record.load().empty());
  EXPECT_FALSE(std::filesystem::exists(folders->file()));

  // An adapter that cannot be made is not left on record either.
  platform_->adapter_error = "Wintun: access denied";
  ASSERT_FALSE(connect());
  EXPECT_FALSE(std::filesystem::exists(folders->file()));
}

// A plain file stands where the record's folder would be, so the record cannot be written.
TEST_F(TunnelManagerTest, AConnectWhoseChangesCannotBeRecordedAnywhereFailsBeforeChangingAnything) {
  auto folders = std::make_shared<TempFolders>();
  platform_->folders = folders;  // no runtime folder: the data folder is the only place
  manager_ = std::make_unique<TunnelManager>(platform_);
  // A file where the data folder should be.
  std::ofstream(folders->file().parent_path()) << "";

  const Status up = connect();
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().display().starts_with("Tunnel error: Cannot record tunnel changes: ")) << up.error().display();
  // Only undo steps of earlier runs may appear; no adapter, route or DNS step.
  for (const auto& step : steps()) EXPECT_TRUE(step.starts_with("undo")) << step;
  EXPECT_FALSE(manager_->connected());
}

TEST_F(TunnelManagerTest, EmptyDnsListRunsNoDnsStep) {
  // No DNS servers: no "set dns" step and no log line about DNS servers.
  ConnectRequest r = request();
  r.dns_servers.clear();
  ASSERT_TRUE(connect(r));
  for (const auto& step : steps()) EXPECT_NE(step.rfind("set dns", 0), 0u);
  EXPECT_FALSE(logs_.contains("DNS servers"));
}

// A bonded connect opens the adapter with MTU 1404 instead of 1420, and logs the aggregator on the
// relay's address: port 51830 without a bonding_port, the given port otherwise.
TEST_F(TunnelManagerTest, BondingModeUsesTheSmallerMtuAndNamesTheAggregator) {
  const struct {
    std::optional<std::uint16_t> port;
    const char* log;
  } cases[] = {
      {std::nullopt, "Bonding: connecting to aggregator bonding_endpoint=127.0.0.1:51830"},
      {6000, "Bonding: connecting to aggregator bonding_endpoint=127.0.0.1:6000"},
  };
  for (const auto& c : cases) {
    platform_ = std::make_shared<FakePlatform>();
    manager_ = std::make_unique<TunnelManager>(platform_);
    ConnectRequest r = request();
    r.bonding_mode = "Redundant";
    r.bonding_port = c.port;
    // A token that is not a UUID does not stop the connect.
    r.bonding_session_token = "not a uuid";
    ASSERT_TRUE(connect(r));
    EXPECT_EQ(steps()[0], "open adapter 10.66.0.2 mtu 1404");
    EXPECT_TRUE(logs_.contains(c.log));
  }
}

TEST_F(TunnelManagerTest, ABondedConnectRunsThePacketLoopOverTheBondedTransport) {
  ConnectRequest r = request();
  r.bonding_mode = "Quality";
  // Filled with 0x5A so a fallback to the session id could be told apart from the parsed token.
  r.session_id.fill(0x5A);
  r.bonding_session_token = "00112233-4455-6677-8899-aabbccddeeff";
  ASSERT_TRUE(connect(r));
  ASSERT_EQ(platform_->bondings.size(), 1u);
  const auto& config = platform_->bondings[0];
  EXPECT_EQ(config.mode, bonding::BondingMode::Quality);
  // The token's first byte 0x00 and last byte 0xFF come from the UUID text's first and last pairs.
  EXPECT_EQ(config.session_token[0], 0x00);
  EXPECT_EQ(config.session_token[15], 0xFF);
  EXPECT_EQ(config.aggregator.port(), 51830);
  EXPECT_EQ(config.exclusions.adapter_name, "Quorvel") << "the tunnel's adapter is never a channel";
  EXPECT_EQ(config.exclusions.assigned_address, make_address_v4("10.66.0.2"));
  ASSERT_EQ(platform_->loops.size(), 1u);
  const PacketLoopArgs& loop = platform_->loops[0];
  EXPECT_EQ(loop.transport->kind(), TunnelTransport::Kind::Bonded);
  // Stopping the loop's signal also stops the bonding tasks, as the disconnect below shows.
  EXPECT_EQ(config.stop, loop.stop) << "the bonding tasks end with the packet loop";
  ASSERT_TRUE(manager_->bonding_channels());
  ASSERT_TRUE(manager_->bonded_transport());
  EXPECT_EQ(manager_->bonded_transport()->channels(), manager_->bonding_channels());
  ASSERT_TRUE(disconnect());
  EXPECT_TRUE(config.stop->get());

  // A token that is not a UUID falls back to the session id; a plain
  // connect afterwards clears the bonding handles.
  r.bonding_session_token = "not a uuid";
  ASSERT_TRUE(connect(r));
  // The token "not a uuid" falls back to the session id, all 0x5A.
  EXPECT_EQ(platform_->bondings.back().session_token, r.session_id);
  ASSERT_TRUE(disconnect());
  ASSERT_TRUE(connect());
  EXPECT_FALSE(manager_->bonding_channels());
  EXPECT_FALSE(manager_->bonded_transport());
}

// The watch asks about the sockets that carry the tunnel: a plain connect's
// one socket; a bonded connect's channels (its plain socket is closed once
// connect returns), each from its own address and port to the aggregator's,
// read afresh at each look as channels come with interfaces.
TEST_F(TunnelManagerTest, TheWatchAsksAboutTheSocketsThatCarryTheTunnelInEachMode) {
  // A watch that waits leaves work on the runtime: pumped, not run dry.
  platform_->path = std::make_shared<ScriptedPath>();
  // The path is scripted, so the watch waits; pump instead of run.
  ASSERT_TRUE(pump(manager_->connect(request())));
  ASSERT_EQ(platform_->channel_flow_sources.size(), 1u);
  // An empty ChannelFlows tests false: a plain tunnel is watched through its one socket's flow.
  EXPECT_FALSE(platform_->channel_flow_sources[0]) << "plain: the tunnel socket's flow alone";
  ASSERT_TRUE(pump(manager_->disconnect()));

  ConnectRequest r = request();
  r.bonding_mode = "Speed";
  ASSERT_TRUE(pump(manager_->connect(r)));
  ASSERT_EQ(platform_->channel_flow_sources.size(), 2u);
  const platform::ChannelFlows& channel_flows = platform_->channel_flow_sources[1];
  ASSERT_TRUE(channel_flows) << "bonded: the channels' flows";
  EXPECT_TRUE(channel_flows().empty()) << "no channel yet";
  auto table = manager_->bonding_channels();
  // A loopback socket connected to the aggregator named in the channel table, to be added as
  // channel 1 on "lo".
  auto socket = std::make_shared<bonding::UdpSocket>(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket->connect(table->try_read().value()->aggregator);
  {
    // try_write does not wait; it fails only if the table is locked elsewhere.
    auto channels = table->try_write();
    ASSERT_TRUE(channels);
    (*channels)->channels.try_emplace(1, "lo", 1, bonding::InterfaceType::Unknown, socket,
                                      std::chrono::steady_clock::now());
  }
  // Calling ChannelFlows again reads the table as it is now, so the channel added after the
  // connect is included.
  const std::vector<platform::TunnelFlow> flows = channel_flows();
  ASSERT_EQ(flows.size(), 1u) << "a channel made after the connect is asked about";
  EXPECT_EQ(flows[0].source, asio::ip::address_v4::loopback());
  EXPECT_EQ(flows[0].source_port, socket->local_endpoint().port());
  EXPECT_EQ(flows[0].relay_port, 51830) << "to the aggregator, not the relay's WireGuard port";
  // Zero: the test socket carries no mark.
  EXPECT_EQ(flows[0].mark, 0u);
#ifdef __linux__
  // On Linux the channel's flow leaves by its own interface, so its index must match the one
  // looked up for "lo".
  EXPECT_EQ(flows[0].interface_index, platform::interface_index_of("lo").value_or(0)) << "out of its own interface";
#endif
  ASSERT_TRUE(pump(manager_->disconnect()));
}

// One worker per direction was slower than none on some machines with
// offloads; the client runs the loop alone on every adapter.
TEST_F(TunnelManagerTest, ThePacketLoopRunsWithoutCryptoWorkers) {
  // Runs once without and once with offloads, on a fresh platform each time; both expect no crypto
  // workers.
  for (bool offloads : {false, true}) {
    platform_ = std::make_shared<FakePlatform>();
    platform_->adapter_offloads = offloads;
    manager_ = std::make_unique<TunnelManager>(platform_);
    ASSERT_TRUE(connect());
    ASSERT_EQ(platform_->loops.size(), 1u);
    EXPECT_EQ(platform_->loops[0].crypto_workers, 0u) << "offloads " << offloads;
    ASSERT_TRUE(disconnect());
  }
}

TEST_F(TunnelManagerTest, StatsKeepCountingTimeAfterDisconnectAndResetOnNextConnect) {
  ASSERT_TRUE(connect());
  const auto since = platform_->now;
  // Counters set during the connection; the clock then moves 90.9 s before the disconnect.
  set_live_stats({.bytes_tx = 100, .bytes_rx = 200, .connected_since = since});
  platform_->now += 90s + 900ms;
  ASSERT_TRUE(disconnect());
  // 90.9 s counts as 90: duration_secs holds whole seconds, rounded down.
  EXPECT_EQ(stats(), (TrafficStats{.bytes_tx = 100, .bytes_rx = 200, .duration_secs = 90, .connected_since = since}));
  // connected_since stays set after the disconnect, so the duration keeps growing: 10 s more gives
  // 100.
  platform_->now += 10s;
  EXPECT_EQ(stats().duration_secs, 100u);

  // connected_since 5 s in the future gives 0, not a negative or wrapped count.
  set_live_stats({.connected_since = platform_->now + 5s});  // clock set back since
  EXPECT_EQ(stats().duration_secs, 0u);

  ASSERT_TRUE(connect());
  // A new connect resets the counters to zero, with connected_since at the current time.
  EXPECT_EQ(stats(), (TrafficStats{.connected_since = platform_->now}));
}

TEST_F(TunnelManagerTest, DroppedWhileConnectedPutsTheOsBack) {
  ASSERT_TRUE(connect());
  auto stop = platform_->loops[0].stop;
  // Destroying the manager while connected stops the loop and puts back routes and DNS, in that
  // order.
  manager_.reset();
  EXPECT_TRUE(stop->get());
  const auto s = steps();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "restore routes 127.0.0.1");
  EXPECT_EQ(s.back(), "restore dns");
}

}  // namespace
}  // namespace quorvel::tunnel
