// The packet loop: the one task that carries a connection's traffic. It owns
// the TUN device and the tunnel's network side, keeps the WireGuard state for
// the relay, and moves packets both ways: IP packets read from the adapter
// are encrypted and sent, datagrams from the relay are decrypted and written
// to the adapter, and the WireGuard timers run every 250 ms. It adds the
// sizes of the inner packets it carries to the connection's TrafficStats and
// ends when the stop watch reads true.
//
//   auto stop = std::make_shared<Watch<bool>>(false);
//   co_spawn(executor,
//            run_packet_loop({.device = std::move(tun), .stop = stop, .private_key = key,
//                             .peer_public_key = relay_key, .transport = std::move(udp),
//                             .stats = stats}),
//            detached);
//   ...
//   stop->set(true);   // "Tunnel shutdown signal received", "Tunnel loop exited"
//
// Each direction runs as its own coroutine, so a packet waiting in one
// source is never dropped because another source woke first: adapter to
// relay on one strand, relay to adapter and the timer on another. On a
// multi-threaded runtime the two directions run in parallel; the WireGuard
// state sits behind a mutex held only for the protocol call itself. Both
// directions move packets in batches (one wake-up, one recvmmsg/sendmmsg
// per batch) without allocating per packet.
//
// A failed read from the adapter means the adapter is gone (deleted from
// outside, driver stopped): the loop logs it once with the OS's error, ends,
// and tells its creator through `on_failure` ("The tunnel adapter was
// removed"). A failed write is only warned about (an adapter switched off
// refuses writes for as long as it is down; the tunnel's path watch tells
// that apart). Warnings about single packets (datagrams that
// do not decrypt, failed sends) are rate-limited, with a count of what was
// left out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/tun_device.h"
#include "tunnel/traffic_stats.h"
#include "tunnel/tunnel_transport.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/app_error.h"
#include "util/watch.h"

namespace quorvel {
class Clock;
}

namespace quorvel::tunnel {

// An optional stage that looks at each packet read from the adapter before
// it is encrypted; an answer packet goes back into the adapter instead and
// the query goes no further (the in-tunnel DNS filter).
using DnsStep =
    std::function<boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>(std::span<const std::uint8_t>)>;

struct PacketLoopArgs {
  std::unique_ptr<platform::TunDevice> device;
  std::shared_ptr<Watch<bool>> stop;  // true means stop; changes after the loop starts are seen
  // The WireGuard state, made by the creator (so that unusable keys fail
  // before anything starts). When absent the loop makes it from the two keys
  // and wipes its copy of the private key.
  std::unique_ptr<wireguard::Tunnel> tunnel;
  std::array<std::uint8_t, 32> private_key{};
  std::array<std::uint8_t, 32> peer_public_key{};
  std::optional<TunnelTransport> transport;  // required
  std::shared_ptr<SharedTrafficStats> stats;  // required
  DnsStep dns_step;                           // empty: every packet is encrypted and sent
  std::shared_ptr<const Clock> clock;         // the system clock when empty
  std::chrono::milliseconds timer_interval{250};
  // Threads per direction that share the encryption and decryption of
  // batches with the loop (0: all of it on the loop's own threads).
  // Counters are taken and the replay window kept in order on the loop;
  // only the cipher work is spread. While they decrypt earlier batches the
  // loop receives the next, and (on a device with offloads) while they
  // encrypt earlier ones it reads and cuts the next frames. A trickle of
  // packets is done on the loop while every worker sleeps. Workers raise
  // the ceiling of one connection but cost CPU per byte at everyday rates
  // (their hand-offs and their watching for the next batch), so with
  // `workers_only_when_busy` they take batches only while a direction's
  // loop hardly ever waits for traffic (see WorkerGate); without, whenever
  // there are workers.
  std::size_t crypto_workers = 0;
  bool workers_only_when_busy = true;
  // Called once, after everything the loop owned is dropped, when it ends by
  // itself: the adapter failed, or the WireGuard state could not be made.
  // Not called on a stop.
  std::function<void(const AppError&)> on_failure;
  // Called on the loop's timer strand with false once data went to the
  // relay and nothing of the relay's came back within WireGuard's bounds
  // (wireguard::kUnansweredAfter, 20 s: the handshake WireGuard starts after
  // KEEPALIVE_TIMEOUT + REKEY_TIMEOUT of unanswered data, its first
  // initiation unanswered for REKEY_TIMEOUT), and with true at the relay's
  // next authenticated packet (a handshake response, data, a keepalive) with
  // a session to carry on. Never called while the relay answers, nor for an
  // idle tunnel, which asks the relay nothing.
  std::function<void(bool answering)> on_relay_answering;
  // Called once, on the loop's receive strand, when the first session with
  // the relay is established: its answer to our first handshake (or a
  // retransmitted one) arrived and checked out. Never called when the relay
  // does not answer.
  std::function<void()> on_first_handshake;
};

// Runs until the stop watch reads true, or ends by itself when the adapter
// fails or the WireGuard state cannot be created (then `on_failure`).
// Everything it owns is dropped when it ends. Log target
// quorvel_client_lib::tunnel::packet_loop.
boost::asio::awaitable<void> run_packet_loop(PacketLoopArgs args);

}  // namespace quorvel::tunnel
