#include "tunnel/tunnel_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>

#include "platform/command_runner.h"
#include "platform/network_helper.h"
#include "platform/tunnel_path_watch.h"
#include "platform/tunnel_socket_mark.h"
#include "platform/socket_ours_alone.h"
#include "tunnel/change_record.h"
#include "tunnel/tunnel_platform.h"
#include "tunnel/wireguard/crypto.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/async_rw_lock.h"
#include "util/blocking.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/uuid.h"
#include "util/watch.h"

namespace quorvel::tunnel {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

const log::Logger kLog{"quorvel_client_lib::tunnel"};

constexpr std::uint16_t kMtu = 1420;
// 16 bytes less: the bonding header travels inside the same datagram.
constexpr std::uint16_t kBondedMtu = 1404;
constexpr std::uint16_t kDefaultAggregatorPort = 51830;

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  return address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(port)
                         : address.to_string() + ":" + std::to_string(port);
}

std::string failure_text(const AppError& error) { return error.text().empty() ? error.display() : error.text(); }

// The checked bonding parameters of a connect that asks for bonding.
struct BondingSetup {
  std::string mode;
  std::array<std::uint8_t, 16> session_token{};
  udp::endpoint aggregator;
};

std::optional<BondingSetup> check_bonding(const ConnectRequest& request) {
  static constexpr std::string_view kModes[] = {"Speed", "Redundant", "Quality"};
  const std::string& mode = *request.bonding_mode;
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) return std::nullopt;
  BondingSetup setup{.mode = mode, .session_token = request.session_id};
  if (request.bonding_session_token) {
    if (auto token = Uuid::parse(*request.bonding_session_token)) setup.session_token = token->bytes;
  }
  setup.aggregator = udp::endpoint(request.endpoint_address, request.bonding_port.value_or(kDefaultAggregatorPort));
  return setup;
}

// Wipes a key when it goes out of scope, whatever way the scope is left.
class KeyWipe {
 public:
  explicit KeyWipe(std::array<std::uint8_t, 32>& key) : key_(key) {}
  ~KeyWipe() { wireguard::secure_zero(key_); }
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;

 private:
  std::array<std::uint8_t, 32>& key_;
};

// The adapter as the packet loop sees it: the device itself, whose removal
// (when the loop drops it) is taken out of the record of OS changes.
class RecordedAdapter final : public platform::TunDevice {
 public:
  RecordedAdapter(std::unique_ptr<platform::TunDevice> device, std::shared_ptr<ChangeRecord> record,
                  platform::NetworkChange change)
      : device_(std::move(device)), record_(std::move(record)), change_(std::move(change)) {}
  ~RecordedAdapter() override {
    device_.reset();
    record_->removed(change_);
  }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override { return device_->read(buffer); }
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buffer) override {
    return device_->try_read(buffer);
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> packet) override {
    return device_->write(packet);
  }
  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> packet) override {
    return device_->try_write(packet);
  }
  void cancel() override { device_->cancel(); }
  const std::string& name() const override { return device_->name(); }
  bool offloads() const override { return device_->offloads(); }

 private:
  std::unique_ptr<platform::TunDevice> device_;
  std::shared_ptr<ChangeRecord> record_;
  platform::NetworkChange change_;
};

// How the running tunnel ended by itself, if it did; written by the loop's
// task and the path watch, read by the manager. The first failure counts,
// except that a more telling one seen before the tunnel is put back
// replaces it: an adapter being deleted first shows as switched off to the
// path watch, and then fails the loop's read.
class LoopHealth {
 public:
  // Lower `rank`, more telling: the loop's own failures are 0. Whether
  // `error` is now the tunnel's failure.
  bool failed(const AppError& error, int rank = 0) {
    {
      std::lock_guard lock(mutex_);
      if (failure_ && rank >= rank_) return false;
      failure_ = error;
      rank_ = rank;
    }
    ended_->set(true);
    return true;
  }
  std::optional<AppError> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // Turns true at the first failure.
  const std::shared_ptr<Watch<bool>>& ended() const { return ended_; }

 private:
  mutable std::mutex mutex_;
  std::optional<AppError> failure_;
  int rank_ = 0;
  std::shared_ptr<Watch<bool>> ended_ = std::make_shared<Watch<bool>>(false);
};

// The rank of a path loss beside the loop's own failures (LoopHealth).
int loss_rank(platform::PathLoss loss) { return 1 + static_cast<int>(loss); }

// How long a loss of the path waits for a more telling one (see LoopHealth).
constexpr std::chrono::milliseconds kLossSettle{250};

// Follows the tunnel's path until the stop watch turns true; the first loss
// ends the tunnel as its loop's failure would. Run on a strand: `||`.
asio::awaitable<void> follow_path(std::unique_ptr<platform::TunnelPathWatch> watch, std::shared_ptr<Watch<bool>> stop,
                                  std::shared_ptr<LoopHealth> health,
                                  std::shared_ptr<std::function<void()>> handler) {
  auto stopped = [](bool value) { return value; };
  auto first = co_await (stop->wait_until(stopped) || watch->next_loss());
  if (first.index() == 0) co_return;
  const std::optional<platform::PathLoss> lost = std::get<1>(first);
  if (!lost) co_return;  // no longer watched; logged
  platform::PathLoss loss = *lost;
  if (loss != platform::PathLoss::AdapterRemoved) {
    asio::steady_timer settle(co_await asio::this_coro::executor, kLossSettle);
    auto more = co_await (watch->next_loss() || settle.async_wait(asio::use_awaitable));
    if (more.index() == 0) {
      const auto& next = std::get<0>(more);
      if (next && platform::tells_more(*next, loss)) loss = *next;
    }
  }
  // A disconnect under way removes the routes itself.
  if (stop->get()) co_return;
  const std::string message(platform::path_loss_message(loss));
  // Told once: a loop that failed first has said it.
  if (!health->failed(AppError::tunnel(message), loss_rank(loss))) co_return;
  kLog.error("WireGuard tunnel stopped", {{"error", message}});
  if (*handler) (*handler)();
}

enum class FirstHandshake { Completed, Ended, TimedOut, CalledOff };

// Run on a strand: `||`.
asio::awaitable<FirstHandshake> wait_first_handshake(std::shared_ptr<Watch<bool>> completed,
                                                     std::shared_ptr<Watch<bool>> ended,
                                                     std::shared_ptr<Watch<bool>> called_off,
                                                     std::shared_ptr<Clock> clock,
                                                     std::chrono::steady_clock::duration limit) {
  auto set = [](bool value) { return value; };
  auto outcome = co_await (completed->wait_until(set) || ended->wait_until(set) || called_off->wait_until(set) ||
                           clock->sleep_for(limit));
  if (outcome.index() == 0) co_return FirstHandshake::Completed;
  if (outcome.index() == 1) co_return FirstHandshake::Ended;
  if (outcome.index() == 2) co_return FirstHandshake::CalledOff;
  co_return FirstHandshake::TimedOut;
}

class SystemTunnelPlatform final : public TunnelPlatform {
 public:
  SystemTunnelPlatform()
      : network_(platform::make_network_config(platform::make_command_runner(), platform::kTunAdapterName)) {}

  Result<std::unique_ptr<platform::TunDevice>> open_adapter(const asio::any_io_executor& executor,
                                                           std::array<std::uint8_t, 4> address,
                                                           std::uint16_t mtu) override {
    return platform::open_tun_adapter(executor, address, mtu);
  }
  platform::NetworkConfig& network() override { return *network_; }
  // Called under the manager's write lock, like packet_loop_ended.
  void spawn_packet_loop(const asio::any_io_executor& executor, PacketLoopArgs args) override {
    auto ended = std::make_shared<Watch<bool>>(false);
    loop_ended_ = ended;
    asio::co_spawn(executor, run_packet_loop(std::move(args)), [ended](std::exception_ptr) { ended->set(true); });
  }
  std::shared_ptr<Watch<bool>> packet_loop_ended() override { return loop_ended_; }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<platform::KnownFolders> known_folders() override { return platform::make_known_folders(); }
  bool network_helper_stopped() override { return platform::network_helper_stopped(); }
  bonding::BondedConnection start_bonding(const asio::any_io_executor& executor,
                                          bonding::BondedConnectionConfig config) override {
    return bonding::start_bonded_connection(executor, std::move(config));
  }
  std::unique_ptr<platform::TunnelPathWatch> watch_path(const asio::any_io_executor& executor,
                                                        asio::ip::address_v4 adapter_address,
                                                        asio::ip::address_v4 relay, const platform::TunnelFlow& flow,
                                                        platform::ChannelFlows channel_flows) override {
    const auto index = platform::interface_index_of(platform::kTunAdapterName);
    if (!index) {
      kLog.warn("The tunnel's path cannot be watched", {{"error", "no interface index for the adapter"}});
      return nullptr;
    }
    auto watch = platform::watch_tunnel_path(
        executor, {.adapter_index = *index,
                   .adapter_address = adapter_address,
                   .relay = relay,
                   .flow = flow,
                   .channel_flows = std::move(channel_flows)});
    if (!watch) {
      kLog.warn("The tunnel's path cannot be watched", {{"error", failure_text(watch.error())}});
      return nullptr;
    }
    return std::move(*watch);
  }

 private:
  std::shared_ptr<platform::NetworkConfig> network_;
  std::shared_ptr<Watch<bool>> loop_ended_;
};

// How long disconnect waits for the packet loop to let go of the adapter.
constexpr std::chrono::seconds kLoopEndLimit{5};

// True when `ended` turned true within `limit`. Run on a strand: the two
// branches of `||` and the cancellation one sends the other must not run at
// once on two threads.
asio::awaitable<bool> wait_for_loop_end(std::shared_ptr<Watch<bool>> ended, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto has_ended = [](bool value) { return value; };
  auto outcome = co_await (ended->wait_until(has_ended) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

}  // namespace

std::shared_ptr<TunnelPlatform> make_system_tunnel_platform() { return std::make_shared<SystemTunnelPlatform>(); }

struct TunnelManager::State {
  std::shared_ptr<TunnelPlatform> platform;
  std::shared_ptr<Watch<bool>> shutdown_tx;
  std::shared_ptr<bonding::ChannelTable> bonding_channels;
  std::shared_ptr<bonding::BondedTransport> bonded_transport;
  std::shared_ptr<SharedTrafficStats> traffic_stats = std::make_shared<SharedTrafficStats>();
  std::optional<asio::ip::address_v4> server_ip;
  bool connected = false;
  std::shared_ptr<LoopHealth> health;     // of the running tunnel
  // Turns true once the running tunnel's first handshake completed.
  std::shared_ptr<Watch<bool>> first_handshake;
  std::shared_ptr<ChangeRecord> record;  // absent: OS changes are not recorded
  // Told when a loop ends by itself; shared with each loop's failure hook.
  std::shared_ptr<std::function<void()>> ended_handler = std::make_shared<std::function<void()>>();
  // The error of the last tunnel that ended by itself and was put back.
  std::optional<AppError> ended_error;
  // Whether the current tunnel's relay answers, written by its loop.
  std::shared_ptr<std::atomic<bool>> relay_answering = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::function<void()>> answering_handler = std::make_shared<std::function<void()>>();

  bool loop_failed() const { return health && health->failure(); }
};

// Disconnect, and the left-overs of a tunnel whose loop ended by itself.
asio::awaitable<Status> TunnelManager::put_back() {
  State& s = *state_;
  if (auto shutdown = std::exchange(s.shutdown_tx, nullptr)) shutdown->set(true);
  auto platform = s.platform;
  Status routes = ok();
  if (auto server = std::exchange(s.server_ip, std::nullopt)) {
    auto restore = [platform, server = *server] { return platform->network().restore_routes(server); };
    routes = co_await run_blocking(BlockingKind::System, std::move(restore));
  }
  auto restore_dns = [platform] { return platform->network().restore_dns(); };
  const Status dns = co_await run_blocking(BlockingKind::System, std::move(restore_dns));
  if (!dns) kLog.warn("Failed to restore DNS settings", {{"error", failure_text(dns.error())}});

  // The loop drops the adapter off the runtime's threads; putting back is
  // over when it has, so a quit right after cannot tear the runtime down
  // under it, and a reconnect never meets the old adapter of the same name.
  if (auto ended = platform->packet_loop_ended()) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const bool in_time = co_await asio::co_spawn(strand, wait_for_loop_end(ended, kLoopEndLimit), asio::use_awaitable);
    if (!in_time) kLog.warn("Packet loop did not end in time");
  }
  co_return routes;
}

TunnelManager::TunnelManager() : TunnelManager(make_system_tunnel_platform()) {}

TunnelManager::TunnelManager(std::shared_ptr<TunnelPlatform> platform) : state_(std::make_unique<State>()) {
  state_->platform = std::move(platform);
  if (auto folders = state_->platform->known_folders()) {
    state_->record = std::make_shared<ChangeRecord>(std::move(folders));
    state_->platform->network().set_journal(state_->record);
  }
}

TunnelManager::~TunnelManager() {
  if (!state_ || !state_->connected) return;
  // Going away with a tunnel up: nothing may stay routed into an adapter
  // that nobody serves any more.
  if (state_->shutdown_tx) state_->shutdown_tx->set(true);
  if (state_->server_ip) (void)state_->platform->network().restore_routes(*state_->server_ip);
  if (Status dns = state_->platform->network().restore_dns(); !dns) {
    kLog.warn("Failed to restore DNS settings", {{"error", failure_text(dns.error())}});
  }
}

asio::awaitable<Status> TunnelManager::connect(ConnectRequest request) {
  State& s = *state_;
  // This copy of the key is wiped however connect ends; the WireGuard state
  // keeps what the tunnel needs of it.
  KeyWipe wipe_key(request.private_key);
  if (s.connected && !s.loop_failed()) co_return AppError::already_connected();
  s.ended_error.reset();
  if (s.connected) {
    // The last tunnel ended by itself: its routes and DNS go first.
    (void)co_await put_back();
    s.connected = false;
  }
  // Nothing could be made, nor put back: the user is told what to do.
  if (s.platform->network_helper_stopped()) co_return AppError::tunnel(platform::network_helper_stopped_text());
  kLog.info("Starting WireGuard tunnel", {{"endpoint", endpoint_text(request.endpoint_address, request.endpoint_port)},
                                          {"assigned_ip", request.assigned_ip.to_string()}});

  // Keys that cannot make a WireGuard state fail here, before anything on
  // the OS is touched.
  auto wireguard_state =
      wireguard::Tunnel::create(request.private_key, request.server_public_key, 0, system_clock());
  wireguard::secure_zero(request.private_key);
  if (!wireguard_state) {
    co_return AppError::tunnel("Failed to create WireGuard tunnel state: " + wireguard_state.error().text());
  }

  const std::uint16_t mtu = request.bonding_mode ? kBondedMtu : kMtu;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto platform = s.platform;
  auto record = s.record;
  // What an earlier run left behind when it died while connected.
  if (record) {
    auto undo = [platform, record] { return undo_recorded_changes(platform->network(), *record); };
    co_await run_blocking(BlockingKind::System, std::move(undo));
  }

  const auto address = request.assigned_ip.to_bytes();
  const platform::NetworkChange adapter_change{platform::NetworkChange::Kind::Adapter, {platform::kTunAdapterName}};
  // Lambdas are named before co_await: GCC 12 destroys the temporaries of a
  // co_await operand twice when they own memory.
  // Nothing is changed that a kill would leave behind for good: without a
  // record of the adapter in any place, connect ends here.
  if (record) {
    auto note = [record, adapter_change] { return record->record(adapter_change); };
    if (Status noted = co_await run_blocking(BlockingKind::System, std::move(note)); !noted) co_return noted.error();
  }
  auto open = [platform, record, adapter_change, executor, address, mtu] {
    auto made = platform->open_adapter(executor, address, mtu);
    if (record && !made) record->removed(adapter_change);
    return made;
  };
  auto adapter = co_await run_blocking(BlockingKind::System, std::move(open));
  if (!adapter) co_return AppError::tunnel("Failed to create TUN device: " + failure_text(adapter.error()));
  std::unique_ptr<platform::TunDevice> device = std::move(*adapter);
  if (record) device = std::make_unique<RecordedAdapter>(std::move(device), record, adapter_change);

  // The socket and the adapter are released by their destructors on every
  // failure below.
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  bool marked = false;
  if (!error) {
    // Marked so that the ad blocker's QUIC block never drops a relay on 443.
    auto mark = platform::mark_tunnel_socket(static_cast<std::intptr_t>(socket.native_handle()));
    marked = mark.has_value();
    if (!marked) kLog.warn("Failed to mark the tunnel socket", {{"error", failure_text(mark.error())}});
    // Ours alone: no account binds its port beside it and takes the relay's replies.
    if (auto alone = platform::make_socket_ours_alone(static_cast<std::intptr_t>(socket.native_handle()),
                                                      platform::BoundSocket::udp);
        !alone) {
      co_return AppError::tunnel("Failed to bind UDP socket: " + alone.error().text());
    }
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  }
  if (error) co_return AppError::tunnel("Failed to bind UDP socket: " + error.message());
  socket.connect(udp::endpoint(request.endpoint_address, request.endpoint_port), error);
  if (error) co_return AppError::tunnel("Failed to connect UDP socket: " + error.message());
  // What the OS routes the socket's datagrams by: the source address and
  // port connect chose, read back from the socket.
  platform::TunnelFlow flow{.relay_port = request.endpoint_port,
                            .mark = marked ? platform::kTunnelSocketMark : 0};
  if (const auto local = socket.local_endpoint(error); !error && local.address().is_v4()) {
    flow.source = local.address().to_v4();
    flow.source_port = local.port();
  } else {
    kLog.warn("The tunnel socket's own address cannot be read; its route is asked without it",
              {{"error", error ? error.message() : std::string("not IPv4")}});
  }

  auto shutdown = std::make_shared<Watch<bool>>(false);
  std::optional<TunnelTransport> bonded_transport;
  if (request.bonding_mode) {
    const auto bonding = check_bonding(request);
    if (!bonding) co_return AppError::tunnel("Invalid bonding mode");
    kLog.info("Bonding: connecting to aggregator",
              {{"bonding_endpoint", endpoint_text(bonding->aggregator.address(), bonding->aggregator.port())}});
    // The tunnel's own adapter and address never carry a channel.
    auto bonded = s.platform->start_bonding(
        executor, {.mode = *bonding::parse_bonding_mode(bonding->mode),
                   .session_token = bonding->session_token,
                   .aggregator = bonding->aggregator,
                   .exclusions = {platform::kTunAdapterName, request.assigned_ip},
                   .stop = shutdown});
    s.bonding_channels = bonded.table;
    s.bonded_transport = bonded.transport;
    bonded_transport = TunnelTransport::bonded(executor, std::move(bonded.transport));
  } else {
    s.bonding_channels.reset();
    s.bonded_transport.reset();
  }

  TrafficStats previous_stats;
  {
    auto stats = co_await s.traffic_stats->write();
    previous_stats = *stats;
    stats->bytes_tx = 0;
    stats->bytes_rx = 0;
    stats->duration_secs = 0;
    stats->connected_since = s.platform->system_now();
  }

  auto health = std::make_shared<LoopHealth>();
  // No crypto workers: one per direction, gated to a saturated loop, still
  // carried less than the loop alone on some 8-core machines with offloads
  // (its hand-offs and wake-ups against a single cipher thread's gain), and
  // the client must never be slower for having them. Without offloads the
  // hand-offs always cost more than they spread.
  const std::size_t crypto_workers = 0;
  PacketLoopArgs loop{.device = std::move(device),
                      .stop = shutdown,
                      .tunnel = std::move(*wireguard_state),
                      .peer_public_key = request.server_public_key,
                      .transport = bonded_transport ? std::move(*bonded_transport)
                                                    : TunnelTransport::udp(std::move(socket)),
                      .stats = s.traffic_stats,
                      .crypto_workers = crypto_workers};
  loop.on_failure = [health, handler = s.ended_handler](const AppError& failure) {
    kLog.error("WireGuard tunnel stopped", {{"error", failure_text(failure)}});
    health->failed(failure);
    if (*handler) (*handler)();
  };
  auto answering = std::make_shared<std::atomic<bool>>(true);
  loop.on_relay_answering = [answering, handler = s.answering_handler](bool now) {
    answering->store(now);
    if (*handler) (*handler)();
  };
  auto first_handshake = std::make_shared<Watch<bool>>(false);
  loop.on_first_handshake = [first_handshake] { first_handshake->set(true); };
  s.platform->spawn_packet_loop(executor, std::move(loop));

  // connect() above refused every endpoint that is not IPv4.
  const asio::ip::address_v4 server = request.endpoint_address.to_v4();
  // Subscribed before the routes are made, so that nothing done to them
  // from then on goes unseen.
  // Bonded, the tunnel is carried by its channels, not by the plain socket
  // (closed when connect returns): the watch asks about theirs, read
  // afresh at each look as channels come with interfaces.
  platform::ChannelFlows channel_flows;
  if (request.bonding_mode) {
    channel_flows = [table = std::weak_ptr<bonding::ChannelTable>(s.bonding_channels),
                     last = std::make_shared<std::vector<platform::TunnelFlow>>()] {
      // Held by a writer (a channel being made) just now: what it was.
      if (auto channels = table.lock()) {
        if (auto read = channels->try_read()) *last = bonding::channel_flows(**read);
      }
      return *last;
    };
  }
  auto path_watch = s.platform->watch_path(executor, request.assigned_ip, server, flow, std::move(channel_flows));

  const bool dns_set = !request.dns_servers.empty();
  if (dns_set) {
    auto set_dns = [platform, servers = request.dns_servers] { return platform->network().set_dns_servers(servers); };
    const Status dns = co_await run_blocking(BlockingKind::System, std::move(set_dns));
    if (!dns) kLog.warn("Failed to set DNS servers", {{"error", failure_text(dns.error())}});
  }

  auto configure = [platform, server, assigned = request.assigned_ip] {
    return platform->network().configure_routes(server, assigned);
  };
  const Status routes = co_await run_blocking(BlockingKind::System, std::move(configure));
  if (!routes) {
    // Without its routes the tunnel carries nothing while the machine's
    // traffic goes around it: the connect fails, and what it did goes back.
    kLog.warn("Failed to set VPN routes", {{"error", failure_text(routes.error())}});
    shutdown->set(true);
    auto restore = [platform, server] { (void)platform->network().restore_routes(server); };
    co_await run_blocking(BlockingKind::System, std::move(restore));
    if (dns_set) {
      auto restore_dns = [platform] { return platform->network().restore_dns(); };
      const Status dns = co_await run_blocking(BlockingKind::System, std::move(restore_dns));
      if (!dns) kLog.warn("Failed to restore DNS settings", {{"error", failure_text(dns.error())}});
    }
    {
      auto stats = co_await s.traffic_stats->write();
      *stats = previous_stats;  // the counters of the last tunnel stay
    }
    co_return AppError::tunnel("Failed to set VPN routes: " + failure_text(routes.error()));
  }

  if (path_watch) {
    asio::co_spawn(asio::make_strand(executor), follow_path(std::move(path_watch), shutdown, health, s.ended_handler),
                   asio::detached);
  }
  s.server_ip = server;
  s.shutdown_tx = std::move(shutdown);
  s.health = std::move(health);
  s.relay_answering = std::move(answering);
  s.first_handshake = std::move(first_handshake);
  s.connected = true;
  kLog.info("WireGuard tunnel established");
  co_return ok();
}

asio::awaitable<Status> TunnelManager::wait_for_first_handshake(std::chrono::steady_clock::duration limit,
                                                                 std::shared_ptr<Watch<bool>> called_off) {
  State& s = *state_;
  if (!s.connected || !s.first_handshake) co_return AppError::not_connected();
  if (!called_off) called_off = std::make_shared<Watch<bool>>(false);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const FirstHandshake outcome = co_await asio::co_spawn(
      strand, wait_first_handshake(s.first_handshake, s.health->ended(), called_off, s.platform->clock(), limit),
      asio::use_awaitable);
  if (outcome == FirstHandshake::Completed) co_return ok();
  AppError failure = AppError::tunnel(s.bonded_transport ? kAggregatorDidNotAnswer : kRelayDidNotAnswer);
  if (outcome == FirstHandshake::Ended) {
    failure = s.health->failure().value_or(failure);
  } else if (outcome == FirstHandshake::CalledOff) {
    failure = AppError::tunnel(kConnectCalledOff);
    kLog.info("The connect was called off while it waited for the relay's first handshake");
  } else {
    kLog.warn("The relay did not answer the first WireGuard handshake",
              {{"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
  }
  kLog.info("Putting back the tunnel that never carried");
  (void)co_await put_back();
  s.connected = false;
  s.ended_error.reset();
  kLog.info("WireGuard tunnel disconnected");
  co_return failure;
}

asio::awaitable<Status> TunnelManager::disconnect() {
  State& s = *state_;
  if (!s.connected) co_return AppError::not_connected();
  kLog.info("Disconnecting WireGuard tunnel");
  // What could not be removed stays recorded for the next start; the
  // disconnect does not answer as if it had been.
  const Status put = co_await put_back();
  s.connected = false;
  s.ended_error.reset();
  kLog.info("WireGuard tunnel disconnected");
  if (!put) co_return AppError::tunnel(failure_text(put.error()));
  co_return ok();
}

bool TunnelManager::relay_answering() const { return state_->relay_answering->load(); }

void TunnelManager::on_relay_answering_changed(std::function<void()> handler) {
  *state_->answering_handler = std::move(handler);
}

void TunnelManager::on_ended_by_itself(std::function<void()> handler) { *state_->ended_handler = std::move(handler); }

asio::awaitable<std::optional<ConnectionState>> TunnelManager::settle_ended_tunnel() {
  State& s = *state_;
  if (!s.connected || !s.loop_failed()) co_return std::nullopt;
  const AppError failure = *s.health->failure();
  kLog.info("Putting back the tunnel that ended by itself");
  (void)co_await put_back();
  s.connected = false;
  s.ended_error = failure;
  kLog.info("WireGuard tunnel disconnected");
  co_return ConnectionState::error(failure_text(failure));
}

asio::awaitable<TrafficStats> TunnelManager::get_stats() const {
  TrafficStats stats;
  {
    auto live = co_await state_->traffic_stats->read();
    stats = *live;
  }
  if (stats.connected_since) {
    const auto elapsed = state_->platform->system_now() - *stats.connected_since;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    stats.duration_secs = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  }
  co_return stats;
}

bool TunnelManager::connected() const { return state_->connected && !state_->loop_failed(); }

ConnectionState TunnelManager::connection_state() const {
  if (!state_->connected) {
    if (state_->ended_error) return ConnectionState::error(failure_text(*state_->ended_error));
    return ConnectionState::disconnected();
  }
  if (auto failure = state_->health ? state_->health->failure() : std::nullopt) {
    return ConnectionState::error(failure_text(*failure));
  }
  return ConnectionState::connected();
}

std::shared_ptr<SharedTrafficStats> TunnelManager::traffic_stats() const { return state_->traffic_stats; }

std::shared_ptr<bonding::ChannelTable> TunnelManager::bonding_channels() const { return state_->bonding_channels; }

std::shared_ptr<bonding::BondedTransport> TunnelManager::bonded_transport() const {
  return state_->bonded_transport;
}

}  // namespace quorvel::tunnel
