// TunnelManager: the one shared object of the VPN tunnel. `connect` brings a
// WireGuard tunnel up from a client configuration (adapter, UDP socket,
// packet loop, adapter DNS, host and split routes), `disconnect` stops the
// packet loop and puts the OS changes back, `get_stats` reports the live
// traffic counters. Between calls it keeps the loop's stop signal, the
// relay's address for route removal and whether a tunnel is up.
//
// A tunnel that ended by itself no longer counts as connected: its packet
// loop ended (its adapter was deleted from outside, a read failed, the loop
// itself failed), or the OS took away a piece of its path while it was up
// (the adapter switched off or removed, its address or one of its routes
// deleted; see platform/tunnel_path_watch.h). connection_state() gives the
// error at once, in words the user understands ("The tunnel adapter was
// switched off"), the handler given to on_ended_by_itself is told, and
// settle_ended_tunnel (or the next connect or disconnect) puts its OS
// changes back.
//
// connect does not wait for the relay; wait_for_first_handshake does, so
// that a tunnel is called connected only once it carries. Every
// OS change is recorded before it is made (ChangeRecord), and connect first
// undoes what an earlier run that died while connected left behind; a
// connect whose changes cannot be recorded anywhere fails before it makes
// any ("Tunnel error: Cannot record tunnel changes: ...").
//
// It is created idle and lives behind an AsyncRwLock in a shared pointer;
// commands that change the tunnel hold the write lock for the whole call:
//
//   auto manager = std::make_shared<AsyncRwLock<TunnelManager>>();
//   {
//     auto tunnel = co_await manager->write();
//     Status up = co_await tunnel->connect(request);   // "Already connected" when up
//     if (up) up = co_await tunnel->wait_for_first_handshake(kFirstHandshakeLimit);
//   }
//   TrafficStats stats = co_await (co_await manager->read())->get_stats();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/connection_records.h"
#include "tunnel/traffic_stats.h"
#include "util/result.h"
#include "util/watch.h"

namespace quorvel::bonding {
class ChannelTable;
class BondedTransport;
}

namespace quorvel::tunnel {

class TunnelPlatform;

// How long a new tunnel waits for the relay's answer to its first
// handshake: the first initiation and two retransmits (REKEY_TIMEOUT, 5 s,
// apart), with 2 s left for the last one's answer. A relay that lets that
// pass does not answer this client (a wrong key, a relay that is down).
inline constexpr std::chrono::seconds kFirstHandshakeLimit{12};
// The text of a connect whose relay never answered.
inline constexpr char kRelayDidNotAnswer[] = "The server did not answer. Try another server.";
// The same with a bonding mode: the handshake went to the bonding
// aggregator, which another server does not change; without bonding the
// tunnel goes to the relay itself.
inline constexpr char kAggregatorDidNotAnswer[] =
    "The bonding aggregator did not answer. Set Bonding Mode to Disabled in the settings to connect without "
    "bonding, or try again later.";
// The text of a wait for the first handshake that its caller called off.
inline constexpr char kConnectCalledOff[] = "The connect was called off";

// What `connect` needs, filled by the connect command from the client
// configuration and the user's preferences.
struct ConnectRequest {
  boost::asio::ip::address_v4 assigned_ip;
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 32> server_public_key{};
  boost::asio::ip::address endpoint_address;  // an IPv6 endpoint fails to connect
  std::uint16_t endpoint_port = 0;
  std::vector<std::string> dns_servers;        // in order of preference
  std::optional<std::string> bonding_mode;     // "Speed", "Redundant", "Quality"; absent = off
  std::array<std::uint8_t, 16> session_id{};   // also the fallback bonding session token
  std::optional<std::string> bonding_session_token;  // UUID text
  std::optional<std::uint16_t> bonding_port;   // aggregator port, 51830 when absent
};

class TunnelManager {
 public:
  // Idle, on this platform's adapter, sockets and network configuration.
  TunnelManager();
  // Idle, on the given pieces (tests use fakes of them).
  explicit TunnelManager(std::shared_ptr<TunnelPlatform> platform);
  // While still connected, stops the packet loop and puts routes and DNS back.
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Fails with AppError::AlreadyConnected, or AppError::Tunnel "Quorvel's
  // network helper stopped. Restart Quorvel to connect." (nothing is
  // touched), "Failed to create WireGuard tunnel state: ..." (an unusable
  // key; nothing is touched), "Failed to create TUN device: ...", "Failed to bind UDP
  // socket: ...", "Failed to connect UDP socket: ...", "Invalid bonding
  // mode", "Failed to set VPN routes: ..." (the traffic cannot be routed into
  // the tunnel; everything is put back). DNS failures only warn. A failed
  // connect leaves the OS as it was. Does not wait for the WireGuard
  // handshake (see wait_for_first_handshake). From its success on, the
  // tunnel's path is watched. Its copy of the private key is wiped.
  boost::asio::awaitable<Status> connect(ConnectRequest request);

  // After a successful connect: waits until the relay answered the tunnel's
  // first WireGuard handshake, at most `limit` on the platform's clock.
  // When it did not (AppError::Tunnel kRelayDidNotAnswer, or
  // kAggregatorDidNotAnswer for a bonded tunnel, logged as "The
  // relay did not answer the first WireGuard handshake"), or the tunnel
  // ended by itself meanwhile (its error), everything connect did is put
  // back, as by disconnect, and the manager is no longer connected. The
  // same when `called_off` (if given) is set true meanwhile, from any
  // thread: AppError::Tunnel kConnectCalledOff, at once rather than at the
  // limit (a sign-out waits for this hold of the lock). Fails with
  // AppError::NotConnected without a tunnel. Call it under the same hold of
  // the write lock as connect.
  boost::asio::awaitable<Status> wait_for_first_handshake(std::chrono::steady_clock::duration limit,
                                                          std::shared_ptr<Watch<bool>> called_off = nullptr);

  // Fails with AppError::NotConnected. Stops the packet loop (without waiting
  // for it), deletes the routes and sets the adapter's DNS back to DHCP.
  // Fails with AppError::Tunnel when a route could not be deleted (it stays
  // recorded for the next start); the tunnel is down all the same.
  boost::asio::awaitable<Status> disconnect();

  // Called, from the loop's thread and without the manager's lock, each time
  // the packet loop of a tunnel brought up here ends by itself. The handler
  // takes the write lock and calls settle_ended_tunnel. Set it under the
  // write lock, before the first connect.
  void on_ended_by_itself(std::function<void()> handler);
  // When the current tunnel's loop ended by itself: puts back its OS changes
  // as disconnect does (routes, DNS, the adapter record), after which it is
  // no longer connected (a disconnect answers "Not connected"), and returns
  // the error state it ended in. Otherwise nothing happens and nothing is
  // returned.
  boost::asio::awaitable<std::optional<ConnectionState>> settle_ended_tunnel();

  // False while the relay of the current tunnel does not answer: data went
  // to it and nothing of its own came back within WireGuard's bounds (20 s,
  // see PacketLoopArgs::on_relay_answering), until its next authenticated
  // packet. True otherwise.
  bool relay_answering() const;
  // Called, from the loop's thread and without the manager's lock, each time
  // relay_answering of a tunnel brought up here changes. Set it under the
  // write lock, before the first connect.
  void on_relay_answering_changed(std::function<void()> handler);

  // A copy of the live counters; duration_secs counted up to now while
  // connected_since is set (never below 0).
  boost::asio::awaitable<TrafficStats> get_stats() const;

  // A tunnel is up and its packet loop runs.
  bool connected() const;
  // Connected, the error that ended the last tunnel by itself (until the
  // next connect or disconnect), or disconnected.
  ConnectionState connection_state() const;
  // The live counters, shared with the packet loop.
  std::shared_ptr<SharedTrafficStats> traffic_stats() const;
  // The bonding objects of the last tunnel brought up; absent when it was not bonded.
  std::shared_ptr<bonding::ChannelTable> bonding_channels() const;
  std::shared_ptr<bonding::BondedTransport> bonded_transport() const;

 private:
  struct State;
  // Stops the packet loop and puts routes and DNS back; fails when a route
  // could not be removed (it stays in the record).
  boost::asio::awaitable<Status> put_back();
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::tunnel
