/*
 * Opens interface-pinned channel sockets, scans local interfaces into the channel table, and runs
 * each channel's receive loop. create_bonding_channels repeats scan_interfaces with 2 s pauses.
 * Each scan takes the table's write lock per interface entry, opens a socket, files the channel
 * under the next id, spawns its detached receive task and sends one announce. The table and the
 * receive task share each socket, and the task feeds the bonded queue that the transport's recv
 * drains. Every wait in these loops races the same stop watch, so setting it to true ends them
 * all.
 */
#include "tunnel/bonding/channel_manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include "platform/socket_ours_alone.h"
#include "tunnel/bonding/interfaces.h"
#include "tunnel/bonding/send_frame.h"
#include "util/log.h"

namespace quorvel::bonding {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::bonding"};
const log::Logger kManagerLog{"quorvel_client_lib::tunnel::bonding::channel_manager"};

Status from(const boost::system::error_code& ec) {
  if (ec) return AppError::network(ec.message());
  return ok();
}

}  // namespace

// Steps run in this order and the first failure returns its message as a network error; the socket
// is then released with the shared pointer.
Result<std::shared_ptr<UdpSocket>> open_channel_socket(const asio::any_io_executor& executor,
                                                       const std::string& interface, asio::ip::address_v4 address,
                                                       const udp::endpoint& aggregator) {
  auto socket = std::make_shared<UdpSocket>(executor);
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (ec) return AppError::network(ec.message());
#ifdef __linux__
  // Not inherited by the OS commands the program starts.
  ::fcntl(socket->native_handle(), F_SETFD, FD_CLOEXEC);
#endif
  socket->non_blocking(true, ec);
  if (ec) return AppError::network(ec.message());
  // Ours alone: with address sharing another account could bind this
  // address and port too and take every reply of the aggregator.
  if (auto alone = platform::make_socket_ours_alone(static_cast<std::intptr_t>(socket->native_handle()),
                                                    platform::BoundSocket::udp);
      !alone) {
    return AppError::network(alone.error().text());
  }
#ifdef __linux__
  if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                   static_cast<socklen_t>(interface.size())) != 0) {
    return AppError::network(std::system_category().message(errno));
  }
#endif
  // Port 0 lets the system choose a free port on the pinned address.
  socket->bind(udp::endpoint(address, 0), ec);
  if (ec) return AppError::network(ec.message());
  // Connecting fixes the aggregator as the only peer, so sends need no endpoint and the socket
  // takes datagrams from the aggregator alone.
  socket->connect(aggregator, ec);
  if (auto s = from(ec); !s) return s.error();
  return socket;
}

asio::awaitable<void> scan_interfaces(const ChannelCreation& creation) {
  auto executor = co_await asio::this_coro::executor;
  const auto clock = creation.clock ? creation.clock : system_clock();
  std::vector<platform::LocalInterface> entries;
  if (creation.list_interfaces) {
    entries = creation.list_interfaces();
  } else {
    ChannelExclusions exclusions;
    {
      // The read lock ends with this block, before the interfaces are listed.
      auto table = co_await creation.table->read();
      exclusions = table->exclusions;
    }
    entries = list_usable_interfaces(exclusions);
  }
  for (const auto& entry : entries) {
    if (!entry.address.is_v4()) continue;
    const auto address = entry.address.to_v4();
    // Held for this entry until the iteration ends, including the announce send below.
    auto table = co_await creation.table->write();
    // A second address of an interface that already has a channel gets none; a failed bind files
    // nothing, so the next scan tries that interface again.
    if (table->find_by_name(entry.name) != nullptr) continue;
    auto socket = open_channel_socket(executor, entry.name, address, table->aggregator);
    if (!socket) {
      kManagerLog.debug(fmt::format("Could not bind to interface {}: {}", entry.name, socket.error().text()));
      continue;
    }
    const InterfaceType type = interface_type_from_name(entry.name);
    const std::uint16_t id = table->next_id;
    // Wraps as the table header states: id 65535 leaves next_id at 0.
    table->next_id = static_cast<std::uint16_t>(id + 1);
    kManagerLog.info("Bonding channel created with interface pinning",
                     {{"interface", entry.name}, {"ip", address.to_string()}, {"channel_id", id}});
    // try_emplace would otherwise keep the old channel under the reused id.
    table->channels.erase(id);  // only after the ids wrapped
    table->channels.try_emplace(id, entry.name, id, type, *socket, clock->now());
    kLog.info(fmt::format("Bonding: created channel {} for interface {} ({})", id, entry.name, address.to_string()));
    // The task gets its own reference to the socket and ends through the shared stop watch, not
    // through this scan.
    asio::co_spawn(executor, channel_receive_task(*socket, creation.queue, creation.stop), asio::detached);
    const auto frame = build_control_frame(
        id, ChannelAnnounce{creation.session_token, ChannelInfo{id, entry.name, type}, BondingMode::Speed});
    (void)co_await send_frame(**socket, frame);  // not repeated; the channel works without it
  }
}

asio::awaitable<void> create_bonding_channels(ChannelCreation creation) {
  const auto clock = creation.clock ? creation.clock : system_clock();
  const auto stopped = [](bool v) { return v; };
  for (;;) {
    if (creation.stop->get()) co_return;
    co_await scan_interfaces(creation);
    auto pause = clock->sleep_for(2s);
    auto stop_wait = creation.stop->wait_until(stopped);
    // woke.index() is 0 when the 2 s pause ends first, 1 when the stop watch turned true first.
    auto woke = co_await (std::move(pause) || std::move(stop_wait));
    if (woke.index() == 1) co_return;
  }
}

asio::awaitable<void> channel_receive_task(std::shared_ptr<UdpSocket> socket, std::shared_ptr<BondedQueue> queue,
                                           std::shared_ptr<Watch<bool>> stop) {
  // 65536 bytes hold any UDP datagram, so none is truncated on receive.
  std::vector<std::uint8_t> buffer(65536, 0);
  const auto stopped = [](bool v) { return v; };
  for (;;) {
    if (stop->get()) co_return;
    auto receive = socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto stop_wait = stop->wait_until(stopped);
    auto got = co_await (std::move(receive) || std::move(stop_wait));
    if (got.index() == 1) co_return;
    auto [ec, n] = std::get<0>(got);
    // Cancellation or a closed socket ends the task; other errors fall through to the retry below.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket->is_open()) co_return;
    if (ec) {
      // ICMP port unreachable and the like: the aggregator may be back in
      // a moment, and the channel stays in the table either way.
      kLog.debug("Bonding channel receive error", {{"error", ec.message()}});
      continue;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), n);
    auto header = decode_header(datagram);
    if (!header) continue;
    // A frame shorter than its header promises is dropped; extra bytes are ignored, so a 40-byte
    // frame with payload_len 10 forwards 10 bytes.
    if (kHeaderSize + header->payload_len > n) continue;
    ChannelDatagram entry{*header, std::vector<std::uint8_t>(datagram.begin() + kHeaderSize,
                                                             datagram.begin() + kHeaderSize + header->payload_len)};
    auto push = queue->push(std::move(entry));
    auto stop_push = stop->wait_until(stopped);
    auto pushed = co_await (std::move(push) || std::move(stop_push));
    // Ends when stop wins the race or the push reports failure, which a closed queue gives.
    if (pushed.index() == 1 || !std::get<0>(pushed)) co_return;
  }
}

}  // namespace quorvel::bonding
