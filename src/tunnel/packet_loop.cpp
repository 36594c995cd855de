#include "tunnel/packet_loop.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <fmt/format.h>

#include "tunnel/wireguard/tunnel.h"
#include "util/async_rw_lock.h"
#include "util/clock.h"
#include "util/log.h"

namespace quorvel::tunnel {
namespace {

namespace asio = boost::asio;
using wireguard::ResultKind;

const log::Logger kLog{"quorvel_client_lib::tunnel::packet_loop"};

constexpr std::size_t kBufferSize = 65536;
// Packets moved per wake-up in each direction.
constexpr std::size_t kBatch = 32;

class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t size) : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* data() const { return data_.get(); }
  std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

std::vector<ByteBuffer> make_buffers(std::size_t count) {
  std::vector<ByteBuffer> buffers;
  buffers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) buffers.emplace_back(kBufferSize);
  return buffers;
}

class PacketLoop {
 public:
  PacketLoop(PacketLoopArgs args, std::unique_ptr<wireguard::Tunnel> tunnel, asio::strand<asio::any_io_executor> strand)
      : args_(std::move(args)),
        transport_(*args_.transport),
        tunnel_(std::move(tunnel)),
        strand_(strand),
        timer_(strand),
        all_done_(strand),
        read_buffers_(make_buffers(kBatch)),
        encrypted_buffers_(make_buffers(kBatch)),
        receive_buffers_(make_buffers(kBatch)),
        decrypted_buffer_(kBufferSize),
        timer_buffer_(kBufferSize),
        send_error_([](const AppError& e) { kLog.warn(fmt::format("UDP send error: {}", e.text())); }) {}

  asio::awaitable<void> run() {
    // The first handshake. A send that fails is not the end of the tunnel:
    // the retransmit timer sends a fresh initiation.
    auto first = tunnel_->format_handshake_initiation(timer_buffer_.span(), false);
    if (first.kind == ResultKind::WriteToNetwork) {
      if (auto sent = co_await transport_.send(first.packet); !sent) {
        kLog.error(fmt::format("Failed to send handshake: {}", sent.error().text()));
      }
    }

    spawn(tun_to_network());
    spawn(network_to_tun());
    spawn(run_timers());

    auto stop = args_.stop->subscribe();
    bool stop_now = stop.get();
    while (!stop_now) stop_now = co_await stop.changed();
    kLog.info("Tunnel shutdown signal received");

    stopping_ = true;
    args_.device->cancel();
    transport_.cancel();
    timer_.cancel();
    while (running_ > 0) {
      all_done_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await all_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    kLog.info("Tunnel loop exited");
  }

 private:
  void spawn(asio::awaitable<void> task) {
    ++running_;
    asio::co_spawn(strand_, std::move(task), asio::bind_executor(strand_, [this](std::exception_ptr failure) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         kLog.error(fmt::format("Packet loop task failed: {}", e.what()));
                       }
                     }
                     if (--running_ == 0) all_done_.cancel();
                   }));
  }

  asio::awaitable<void> add_tx(std::uint64_t bytes) {
    if (bytes == 0) co_return;
    if (auto guard = args_.stats->try_write()) {
      (*guard)->bytes_tx += bytes;
      co_return;
    }
    auto guard = co_await args_.stats->write();
    guard->bytes_tx += bytes;
  }

  asio::awaitable<void> add_rx(std::uint64_t bytes) {
    if (bytes == 0) co_return;
    if (auto guard = args_.stats->try_write()) {
      (*guard)->bytes_rx += bytes;
      co_return;
    }
    auto guard = co_await args_.stats->write();
    guard->bytes_rx += bytes;
  }

  // A write to the adapter without a wake-up when the device takes the
  // packet at once (the usual case).
  asio::awaitable<Status> write_to_device(std::span<const std::uint8_t> packet) {
    if (packet.empty()) co_return ok();
    auto now = args_.device->try_write(packet);
    if (!now) co_return std::move(now).error();
    if (*now) co_return platform::check_tun_write(packet.size(), Result<std::size_t>(**now));
    co_return co_await platform::write_tun_packet(*args_.device, packet);
  }

  asio::awaitable<void> tun_to_network() {
    std::array<std::size_t, kBatch> sizes{};
    std::array<DatagramSlot, kBatch> outgoing{};
    platform::TunDevice& device = *args_.device;
    while (!stopping_) {
      auto first = co_await device.read(read_buffers_[0].span());
      if (stopping_) break;
      if (!first) {
        kLog.warn(fmt::format("TUN read error: {}", first.error().text()));
        continue;
      }
      std::size_t count = 1;
      sizes[0] = *first;
      while (count < kBatch) {
        auto more = device.try_read(read_buffers_[count].span());
        if (!more) {
          kLog.warn(fmt::format("TUN read error: {}", more.error().text()));
          break;
        }
        if (!*more) break;
        sizes[count++] = **more;
      }

      std::size_t queued = 0;
      std::uint64_t counted = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = sizes[i];
        if (n == 0) continue;
        std::span<const std::uint8_t> packet(read_buffers_[i].data(), n);
        if (args_.dns_step) {
          // Keep what is already encrypted in order ahead of the answer.
          co_await flush(outgoing, queued, counted);
          if (auto answer = co_await args_.dns_step(packet)) {
            if (auto written = co_await write_to_device(*answer); !written) {
              kLog.warn(fmt::format("TUN write (DNS block) error: {}", written.error().text()));
            }
            continue;
          }
        }
        auto result = tunnel_->encapsulate(packet, encrypted_buffers_[queued].span());
        switch (result.kind) {
          case ResultKind::WriteToNetwork:
            outgoing[queued++] = DatagramSlot{result.packet.data(), result.packet.size(), result.packet.size()};
            counted += n;
            break;
          case ResultKind::Err:
            kLog.warn(fmt::format("Encapsulate error: {}", wireguard::error_name(result.error)));
            break;
          default:
            break;
        }
      }
      co_await flush(outgoing, queued, counted);
    }
  }

  // Sends the queued datagrams; their packets count as sent whether or not
  // the send succeeds.
  asio::awaitable<void> flush(std::array<DatagramSlot, kBatch>& outgoing, std::size_t& queued, std::uint64_t& counted) {
    if (queued > 0) co_await transport_.send_batch(std::span<const DatagramSlot>(outgoing.data(), queued), send_error_);
    co_await add_tx(counted);
    queued = 0;
    counted = 0;
  }

  asio::awaitable<void> network_to_tun() {
    std::array<DatagramSlot, kBatch> incoming{};
    for (std::size_t i = 0; i < kBatch; ++i) incoming[i] = {receive_buffers_[i].data(), kBufferSize, 0};
    while (!stopping_) {
      auto ready = co_await transport_.wait_readable();
      if (stopping_) break;
      if (!ready) {
        kLog.warn(fmt::format("UDP recv error: {}", ready.error().text()));
        continue;
      }
      auto count = transport_.try_recv_batch(incoming);
      if (!count) {
        kLog.warn(fmt::format("UDP recv error: {}", count.error().text()));
        continue;
      }
      std::uint64_t received = 0;
      for (std::size_t i = 0; i < *count; ++i) {
        if (incoming[i].size == 0) continue;
        std::span<const std::uint8_t> datagram(incoming[i].data, incoming[i].size);
        auto result = tunnel_->decapsulate(datagram, decrypted_buffer_.span());
        switch (result.kind) {
          case ResultKind::WriteToNetwork:
            if (auto sent = co_await transport_.send(result.packet); !sent) {
              kLog.warn(fmt::format("UDP send error: {}", sent.error().text()));
            }
            break;
          case ResultKind::WriteToTunnelV4:
          case ResultKind::WriteToTunnelV6:
            if (auto written = co_await write_to_device(result.packet); !written) {
              kLog.warn(fmt::format("TUN write error: {}", written.error().text()));
            }
            received += result.packet.size();
            break;
          case ResultKind::Err:
            kLog.warn(fmt::format("Decapsulate error: {}", wireguard::error_name(result.error)));
            break;
          case ResultKind::Done:
            break;
        }
      }
      co_await add_rx(received);
    }
  }

  asio::awaitable<void> run_timers() {
    // The first tick is due at once; ticks missed while busy come back to back.
    auto next = asio::steady_timer::clock_type::now();
    while (!stopping_) {
      timer_.expires_at(next);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping_) break;
      next += args_.timer_interval;
      auto result = tunnel_->update_timers(timer_buffer_.span());
      if (result.kind == ResultKind::WriteToNetwork) {
        if (auto sent = co_await transport_.send(result.packet); !sent) {
          kLog.warn(fmt::format("Timer UDP send error: {}", sent.error().text()));
        }
      } else if (result.kind == ResultKind::Err) {
        kLog.warn(fmt::format("Timer error: {}", wireguard::error_name(result.error)));
      }
    }
  }

  PacketLoopArgs args_;
  TunnelTransport& transport_;
  std::unique_ptr<wireguard::Tunnel> tunnel_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  asio::steady_timer all_done_;
  std::vector<ByteBuffer> read_buffers_;
  std::vector<ByteBuffer> encrypted_buffers_;
  std::vector<ByteBuffer> receive_buffers_;
  ByteBuffer decrypted_buffer_;
  ByteBuffer timer_buffer_;
  std::function<void(const AppError&)> send_error_;
  bool stopping_ = false;
  int running_ = 0;
};

}  // namespace

asio::awaitable<void> run_packet_loop(PacketLoopArgs args) {
  std::shared_ptr<const Clock> clock = args.clock ? args.clock : std::shared_ptr<const Clock>(system_clock());
  auto tunnel = wireguard::Tunnel::create(args.private_key, args.peer_public_key, 0, clock);
  if (!tunnel) {
    kLog.error(fmt::format("Failed to create WireGuard tunnel state: {}", tunnel.error().text()));
    co_return;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = std::make_unique<PacketLoop>(std::move(args), std::move(*tunnel), strand);
  co_await asio::co_spawn(strand, loop->run(), asio::use_awaitable);
}

}  // namespace quorvel::tunnel
