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
#include <string_view>

#include "platform/command_runner.h"
#include "tunnel/tunnel_platform.h"
#include "util/async_rw_lock.h"
#include "util/blocking.h"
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
};

TunnelManager::TunnelManager() : TunnelManager(make_system_tunnel_platform()) {}

TunnelManager::TunnelManager(std::shared_ptr<TunnelPlatform> platform) : state_(std::make_unique<State>()) {
  state_->platform = std::move(platform);
}

TunnelManager::~TunnelManager() {
  if (!state_ || !state_->connected) return;
  // Going away with a tunnel up: nothing may stay routed into an adapter
  // that nobody serves any more.
  if (state_->shutdown_tx) state_->shutdown_tx->set(true);
  if (state_->server_ip) state_->platform->network().restore_routes(*state_->server_ip);
  if (Status dns = state_->platform->network().restore_dns(); !dns) {
    kLog.warn("Failed to restore DNS settings", {{"error", failure_text(dns.error())}});
  }
}

asio::awaitable<Status> TunnelManager::connect(ConnectRequest request) {
  State& s = *state_;
  if (s.connected) co_return AppError::already_connected();
  kLog.info("Starting WireGuard tunnel", {{"endpoint", endpoint_text(request.endpoint_address, request.endpoint_port)},
                                          {"assigned_ip", request.assigned_ip.to_string()}});

  const std::uint16_t mtu = request.bonding_mode ? kBondedMtu : kMtu;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto platform = s.platform;
  const auto address = request.assigned_ip.to_bytes();
  // Lambdas are named before co_await: GCC 12 destroys the temporaries of a
  // co_await operand twice when they own memory.
  auto open = [platform, executor, address, mtu] { return platform->open_adapter(executor, address, mtu); };
  auto adapter = co_await run_blocking(BlockingKind::System, std::move(open));
  if (!adapter) co_return AppError::tunnel("Failed to create TUN device: " + failure_text(adapter.error()));

  // The socket and the adapter are released by their destructors on every
  // failure below.
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) co_return AppError::tunnel("Failed to bind UDP socket: " + error.message());
  socket.connect(udp::endpoint(request.endpoint_address, request.endpoint_port), error);
  if (error) co_return AppError::tunnel("Failed to connect UDP socket: " + error.message());

  auto shutdown = std::make_shared<Watch<bool>>(false);
  if (request.bonding_mode) {
    const auto bonding = check_bonding(request);
    if (!bonding) co_return AppError::tunnel("Invalid bonding mode");
    kLog.info("Bonding: connecting to aggregator",
              {{"bonding_endpoint", endpoint_text(bonding->aggregator.address(), bonding->aggregator.port())}});
    // The bonded transport is not built yet: the tunnel runs over its own
    // socket, with the bonded MTU.
  }
  s.bonding_channels.reset();
  s.bonded_transport.reset();

  {
    auto stats = co_await s.traffic_stats->write();
    stats->bytes_tx = 0;
    stats->bytes_rx = 0;
    stats->duration_secs = 0;
    stats->connected_since = s.platform->system_now();
  }

  PacketLoopArgs loop{.device = std::move(*adapter),
                      .stop = shutdown,
                      .private_key = request.private_key,
                      .peer_public_key = request.server_public_key,
                      .transport = TunnelTransport::udp(std::move(socket)),
                      .stats = s.traffic_stats};
  s.platform->spawn_packet_loop(executor, std::move(loop));
  std::fill(request.private_key.begin(), request.private_key.end(), 0);

  if (!request.dns_servers.empty()) {
    auto set_dns = [platform, servers = request.dns_servers] { return platform->network().set_dns_servers(servers); };
    const Status dns = co_await run_blocking(BlockingKind::System, std::move(set_dns));
    if (!dns) kLog.warn("Failed to set DNS servers", {{"error", failure_text(dns.error())}});
  }

  // connect() above refused every endpoint that is not IPv4.
  s.server_ip = request.endpoint_address.to_v4();
  auto configure = [platform, server = *s.server_ip, assigned = request.assigned_ip] {
    return platform->network().configure_routes(server, assigned);
  };
  const Status routes = co_await run_blocking(BlockingKind::System, std::move(configure));
  if (!routes) kLog.warn("Failed to set VPN routes", {{"error", failure_text(routes.error())}});

  s.shutdown_tx = std::move(shutdown);
  s.connected = true;
  kLog.info("WireGuard tunnel established");
  co_return ok();
}

asio::awaitable<Status> TunnelManager::disconnect() {
  State& s = *state_;
  if (!s.connected) co_return AppError::not_connected();
  kLog.info("Disconnecting WireGuard tunnel");

  if (auto shutdown = std::exchange(s.shutdown_tx, nullptr)) shutdown->set(true);

  auto platform = s.platform;
  if (auto server = std::exchange(s.server_ip, std::nullopt)) {
    auto restore = [platform, server = *server] { platform->network().restore_routes(server); };
    co_await run_blocking(BlockingKind::System, std::move(restore));
  }
  auto restore_dns = [platform] { return platform->network().restore_dns(); };
  const Status dns = co_await run_blocking(BlockingKind::System, std::move(restore_dns));
  if (!dns) kLog.warn("Failed to restore DNS settings", {{"error", failure_text(dns.error())}});

  // The loop drops the adapter off the runtime's threads; disconnect is over
  // when it has, so a quit right after cannot tear the runtime down under it.
  if (auto ended = platform->packet_loop_ended()) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const bool in_time = co_await asio::co_spawn(strand, wait_for_loop_end(ended, kLoopEndLimit), asio::use_awaitable);
    if (!in_time) kLog.warn("Packet loop did not end in time");
  }

  s.connected = false;
  kLog.info("WireGuard tunnel disconnected");
  co_return ok();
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

bool TunnelManager::connected() const { return state_->connected; }

std::shared_ptr<SharedTrafficStats> TunnelManager::traffic_stats() const { return state_->traffic_stats; }

std::shared_ptr<bonding::ChannelTable> TunnelManager::bonding_channels() const { return state_->bonding_channels; }

std::shared_ptr<bonding::BondedTransport> TunnelManager::bonded_transport() const {
  return state_->bonded_transport;
}

}  // namespace quorvel::tunnel
