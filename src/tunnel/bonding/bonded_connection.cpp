/*
 * Wires the bonding pieces together and starts their background tasks. The channel table, reorder
 * buffer and link monitor are shared by pointer, so the transport, the monitor task and channel
 * creation all work on the same state. The bonded queue is shared between the transport and the
 * channel receive tasks. start_bonded_connection launches both tasks detached, so they end through
 * the stop watch, not through the returned handles.
 */
#include "tunnel/bonding/bonded_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/bonding/channel_manager.h"
#include "tunnel/bonding/link_monitor.h"
#include "tunnel/bonding/scheduler.h"

namespace quorvel::bonding {

namespace asio = boost::asio;

BondedConnection make_bonded_connection(const BondedConnectionConfig& config) {
  auto table = std::make_shared<ChannelTable>(config.aggregator, config.exclusions);
  auto reorder = std::make_shared<AsyncMutex<ReorderBuffer>>(10, config.clock);
  auto monitor = std::make_shared<LinkMonitor>(table, reorder, config.clock);
  auto queue = std::make_shared<BondedQueue>(kBondedQueueCapacity);
  auto transport = std::make_shared<BondedTransport>(
      BondedTransport::Parts{config.mode, config.session_token, table, monitor, reorder, queue});
  return {table, transport, queue};
}

BondedConnection start_bonded_connection(const asio::any_io_executor& executor, BondedConnectionConfig config) {
  BondedConnection bonded = make_bonded_connection(config);
  asio::co_spawn(executor,
                 create_bonding_channels({bonded.table, config.session_token, bonded.queue, config.stop, config.clock,
                                          nullptr}),
                 asio::detached);
  asio::co_spawn(executor, run_link_monitor(bonded.transport->link_monitor(), config.stop), asio::detached);
  return bonded;
}

asio::awaitable<bool> wait_for_usable_channel(const std::shared_ptr<ChannelTable>& table,
                                              std::chrono::milliseconds limit) {
  // The deadline is set once, so time spent waiting for the table read counts against the limit.
  // Even a zero limit still looks at the table once, because the check comes before the deadline
  // test.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The read guard is scoped to this block, so the table is released before the timer wait.
      auto channels = co_await table->read();
      if (!usable_channels(channels->channels).empty()) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // Polls every 20 ms; a 100 ms limit, for example, gives about five more looks after the first.
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled or failed wait ends as "no channel" instead of retrying.
    if (ec) co_return false;
  }
}

}  // namespace quorvel::bonding
