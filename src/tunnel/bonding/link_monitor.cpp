/*
 * Runs the two paths of the link monitor over the shared channel table. A periodic cycle samples
 * send rates, counts unanswered probes as losses and queues Pings. A Pong handler smooths the
 * round-trip time, scores the channel and can raise its state. Both paths take the table's write
 * lock to do their accounting, and they send or touch the reorder buffer only after releasing it,
 * so the two locks are never held together. Probe stamps are the low 32 bits of wall-clock
 * microseconds, so a round trip is a plain wrapping difference.
 */
#include "tunnel/bonding/link_monitor.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tunnel/bonding/send_frame.h"
#include "tunnel/bonding/wire_format.h"
#include "util/log.h"

namespace quorvel::bonding {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::bonding::link_monitor"};

// Higher is better: bandwidth floored at 10000, scaled by the share not lost and divided by one
// plus the round trip in 100 ms units. For example, 1000000 with loss 0.2 and srtt 100000 gives
// 1e6·0.8/2 = 400000.
float score_of(std::uint64_t bandwidth, float loss, std::uint32_t srtt_us) {
  return static_cast<float>(std::max<std::uint64_t>(bandwidth, 10000)) * (1.0f - loss) /
         (static_cast<float>(srtt_us) / 100000.0f + 1.0f);
}

std::uint64_t bits_per_second(std::uint64_t bytes, double elapsed) {
  const double rate = static_cast<double>(bytes) * 8.0 / elapsed;
  if (!(rate > 0)) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

std::uint32_t probe_time_us(const Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

LinkMonitor::LinkMonitor(std::shared_ptr<ChannelTable> channels, SharedReorderBuffer reorder_buffer,
                         std::shared_ptr<Clock> clock)
    : channels_(std::move(channels)), reorder_buffer_(std::move(reorder_buffer)),
      clock_(clock ? std::move(clock) : system_clock()) {}

asio::awaitable<void> LinkMonitor::run_cycle() {
  struct Probe {
    std::shared_ptr<UdpSocket> socket;
    std::vector<std::uint8_t> frame;
  };
  std::vector<Probe> probes;
  {
    auto table = co_await channels_->write();
    const std::uint32_t now_us = probe_time_us(*clock_);
    const bool odd_second = (now_us / 1000000u) % 2 == 1;
    const auto now = clock_->now();
    for (auto& [id, c] : table->channels) {
      const double elapsed = std::chrono::duration<double>(now - c.last_sample).count();
      // For example, 62500 bytes over 0.5 s gives 1000000 bit/s. The exchange reads and zeroes the
      // counter in one step, so bytes added meanwhile land in the next sample.
      if (elapsed >= 0.5) {
        c.bandwidth = bits_per_second(c.bytes_sent.exchange(0), elapsed);
        c.last_sample = now;
      }
      // A cycle that skipped the probe sent nothing, so nothing is counted. Otherwise unanswered
      // counts probes since the last Pong: this cycle's probe makes it 1, and it exceeds 1 only
      // when the previous probe also got no reply.
      if (!c.probe_skipped) {
        c.unanswered += 1;
        if (c.unanswered > 1) {
          // Each loss moves loss a fifth of the way toward 1: 0, 0.2, 0.36, 0.488.
          c.loss = c.loss * 0.8f + 0.2f;
          c.consecutive_losses += 1;
          c.consecutive_replies = 0;
          // Failed is tested first so that a Degraded channel can still fall to it, and the state
          // tests keep each warning to one per transition.
          if (c.consecutive_losses > 4 && c.state != ChannelState::Failed && c.state != ChannelState::Disabled) {
            kLog.warn(fmt::format("Bonding: Channel {} ({}) marked FAILED", c.id, c.name),
                      {{"channel_id", c.id}, {"name", c.name}});
            c.state = ChannelState::Failed;
          } else if (c.consecutive_losses >= 2 && c.state == ChannelState::Active) {
            kLog.warn(fmt::format("Bonding: Channel {} ({}) marked DEGRADED", c.id, c.name),
                      {{"channel_id", c.id}, {"name", c.name}});
            c.state = ChannelState::Degraded;
          }
        }
      }
      c.probe_skipped = c.state == ChannelState::Failed && odd_second;
      if (c.probe_skipped || !c.socket) continue;
      probes.push_back({c.socket, build_control_frame(c.id, Ping{c.id, now_us})});
    }
  }
  // Outside the lock: a lost probe shows up as a loss in a later cycle.
  for (auto& probe : probes) (void)co_await send_frame(*probe.socket, probe.frame);
}

asio::awaitable<void> LinkMonitor::handle_pong(std::uint16_t channel_id, std::uint32_t client_timestamp_us) {
  const std::uint32_t now_us = probe_time_us(*clock_);
  // Serial arithmetic: the 32-bit stamp wraps every 71.6 minutes. A stamp
  // "in the future" means the wall clock went back; its sample is dropped
  // rather than counted as a round trip of 0.
  const std::uint32_t rtt = now_us - client_timestamp_us;
  const bool rtt_valid = now_us != 0 && static_cast<std::int32_t>(rtt) >= 0;
  std::optional<std::uint64_t> timeout;
  {
    auto table = co_await channels_->write();
    auto it = table->channels.find(channel_id);
    if (it != table->channels.end()) {
      BondingChannel& c = it->second;
      if (rtt_valid) {
        // The variation uses the old srtt before srtt moves an eighth toward the sample. For
        // example, srtt 100000, rttvar 0 and a sample of 20000 give rttvar 20000 and srtt 90000.
        if (c.srtt_us != 0) {
          const std::uint32_t diff = c.srtt_us > rtt ? c.srtt_us - rtt : rtt - c.srtt_us;
          c.rttvar_us = (diff + 3 * c.rttvar_us) / 4;
          c.srtt_us = (rtt + 7 * c.srtt_us) / 8;
        } else {
          c.srtt_us = rtt;
          c.rttvar_us = rtt / 2;
        }
      }
      c.score = score_of(c.bandwidth, c.loss, c.srtt_us);
      c.unanswered = 0;
      c.consecutive_losses = 0;
      c.loss = c.loss * 0.8f;
      c.consecutive_replies += 1;
      // Replies count since the last lost probe, which resets them in run_cycle. A Degraded or
      // Failed channel needs three, while an Initializing one turns Active on its first reply
      // without a log line.
      if (c.consecutive_replies >= 3 && c.state != ChannelState::Active && c.state != ChannelState::Disabled) {
        kLog.info(fmt::format("Bonding: Channel {} ({}) RECOVERED to Active", c.id, c.name),
                  {{"channel_id", c.id}, {"name", c.name}});
        c.state = ChannelState::Active;
      } else if (c.consecutive_replies < 3 && c.state == ChannelState::Initializing) {
        c.state = ChannelState::Active;
      }
      c.last_reply = clock_->now();
    }
    std::size_t active = 0;
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
    for (const auto& [id, ch] : table->channels) {
      if (ch.state != ChannelState::Active) continue;
      ++active;
      lo = std::min(lo, ch.srtt_us);
      hi = std::max(hi, ch.srtt_us);
    }
    // The timeout is half the spread of the Active round trips in ms, capped at 95, plus 5, so it
    // always lies between 5 and 100. For example, srtt 20000 and 80000 give 60000/2000 + 5 = 35.
    // With fewer than two Active channels the timeout is left as it was.
    if (active >= 2) timeout = std::min<std::uint64_t>((hi - lo) / 2000, 95) + 5;
  }
  if (timeout && reorder_buffer_) {
    auto buffer = co_await reorder_buffer_->lock();
    buffer->timeout_ms = *timeout;
  }
}

asio::awaitable<void> run_link_monitor(std::shared_ptr<LinkMonitor> monitor, std::shared_ptr<Watch<bool>> stop) {
  using namespace asio::experimental::awaitable_operators;
  const auto stopped = [](bool v) { return v; };
  for (;;) {
    if (stop->get()) co_return;
    co_await monitor->run_cycle();
    auto pause = monitor->clock()->sleep_for(500ms);
    auto stop_wait = stop->wait_until(stopped);
    // The || operator waits for whichever finishes first, and index 1 is the stop watch, so a stop
    // ends the pause at once.
    auto woke = co_await (std::move(pause) || std::move(stop_wait));
    if (woke.index() == 1) co_return;
  }
}

}  // namespace quorvel::bonding
