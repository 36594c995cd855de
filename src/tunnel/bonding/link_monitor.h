// LinkMonitor: measures every channel of a bonded connection and moves it
// between the states that decide whether it carries data. Every cycle
// (then a 500 ms pause) samples each channel's send rate, counts the probe
// of the previous cycle as lost when no Pong came, updates loss and state,
// and sends a Ping on each channel; each Pong updates round-trip time,
// loss, score and state and re-tunes the reorder buffer's timeout to the
// spread of the Active channels' round-trip times.
//
//   auto monitor = std::make_shared<LinkMonitor>(table, reorder, clock);
//   co_spawn(executor, run_link_monitor(monitor, stop), detached);   // ends when *stop turns true
//   co_spawn(executor, monitor->handle_pong(channel_id, pong.client_timestamp_us), detached);
//
// Degraded: an Active channel whose consecutive losses reach 2 (the third
// silent cycle); Failed: more than 4 (the sixth). A Failed channel is
// probed only in even seconds; a cycle that sent it no probe leaves nothing
// to count as lost in the next one, so three Pongs in a row bring it back.
// Disabled channels are measured but never change state here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "tunnel/bonding/channel_table.h"
#include "tunnel/bonding/reorder_buffer.h"
#include "util/async_mutex.h"
#include "util/clock.h"
#include "util/watch.h"

namespace quorvel::bonding {

using SharedReorderBuffer = std::shared_ptr<AsyncMutex<ReorderBuffer>>;

// The wall clock in microseconds since the Unix epoch, low 32 bits; 0 before the epoch.
std::uint32_t probe_time_us(const Clock& clock);

class LinkMonitor {
 public:
  // A null clock is the system clock.
  LinkMonitor(std::shared_ptr<ChannelTable> channels, SharedReorderBuffer reorder_buffer,
              std::shared_ptr<Clock> clock = nullptr);

  // One accounting pass under the table's write lock, then the probes.
  boost::asio::awaitable<void> run_cycle();
  boost::asio::awaitable<void> handle_pong(std::uint16_t channel_id, std::uint32_t client_timestamp_us);

  const std::shared_ptr<ChannelTable>& channels() const { return channels_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<ChannelTable> channels_;
  SharedReorderBuffer reorder_buffer_;
  std::shared_ptr<Clock> clock_;
};

// Cycles at once and after each 500 ms pause until `stop` reads true.
boost::asio::awaitable<void> run_link_monitor(std::shared_ptr<LinkMonitor> monitor, std::shared_ptr<Watch<bool>> stop);

}  // namespace quorvel::bonding
