// The worker pool, and the split protocol calls it serves: counters taken in
// order while the cipher work runs on several threads, and the replay window
// kept in arrival order after a batch is decrypted in parallel.
#include "tunnel/crypto_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tunnel/wireguard/constants.h"
#include "util/clock.h"
#include "util/testing/eventually.h"

namespace quorvel::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using wireguard::ResultKind;
using wireguard::TunnResult;

// Every index of every batch runs exactly once, with batches back to back
// and of every size: a worker that woke late for one batch must not run an
// index of the next with the old work.
TEST(CryptoWorkers, EveryIndexOfEveryBatchRunsOnce) {
  CryptoWorkers workers(3);
  std::vector<std::atomic<int>> hits(97);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t count = 1 + static_cast<std::size_t>(round * 7) % hits.size();
    for (auto& h : hits) h.store(0, std::memory_order_relaxed);
    auto work = [&](std::size_t i, wireguard::TransportCipher&) { hits[i].fetch_add(1, std::memory_order_relaxed); };
    workers.run(count, work);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << "round " << round << " index " << i;
    }
  }
}

// The same split in two: the caller goes on with other work between submit()
// and finish(), and finish() returns only once every index is done.
TEST(CryptoWorkers, SubmitThenFinishRunsEveryIndexOnce) {
  for (std::size_t threads : {0, 1, 3}) {
    CryptoWorkers workers(threads);
    std::vector<std::atomic<int>> hits(64);
    for (int round = 0; round < 1000; ++round) {
      const std::size_t count = static_cast<std::size_t>(round * 13) % (hits.size() + 1);
      for (auto& h : hits) h.store(0, std::memory_order_relaxed);
      auto work = [&](std::size_t i, wireguard::TransportCipher&) { hits[i].fetch_add(1, std::memory_order_relaxed); };
      const CryptoWorkers::Ticket ticket = workers.submit(count, work);
      if (round % 3 == 0) std::this_thread::yield();  // the workers get ahead of the caller
      workers.finish(ticket);
      for (std::size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << threads << " threads, round " << round << " index " << i;
      }
    }
  }
}

// Up to kMaxBatches batches in flight at once, finished in an order of the
// caller's choosing: each index of each batch runs once, with that batch's
// work, and a ticket is free again once finished.
TEST(CryptoWorkers, BatchesInFlightTogetherEachRunOnce) {
  constexpr std::size_t kBatches = CryptoWorkers::kMaxBatches;
  for (std::size_t threads : {0, 1, 3}) {
    CryptoWorkers workers(threads);
    std::vector<std::vector<std::atomic<int>>> hits;
    for (std::size_t b = 0; b < kBatches; ++b) hits.emplace_back(50);
    struct Work {
      std::vector<std::atomic<int>>* hits;
      void operator()(std::size_t i, wireguard::TransportCipher&) { (*hits)[i].fetch_add(1); }
    };
    std::vector<Work> works;
    for (auto& h : hits) works.push_back(Work{&h});
    for (int round = 0; round < 300; ++round) {
      const std::size_t in_flight = 1 + static_cast<std::size_t>(round) % kBatches;
      std::vector<CryptoWorkers::Ticket> tickets;
      std::vector<std::size_t> counts;
      for (std::size_t b = 0; b < in_flight; ++b) {
        for (auto& h : hits[b]) h.store(0);
        counts.push_back(static_cast<std::size_t>(round * 7 + b * 13) % 51);
        tickets.push_back(workers.submit(counts[b], works[b]));
      }
      // Every other round the newest batch is finished first.
      for (std::size_t k = 0; k < in_flight; ++k) {
        const std::size_t b = round % 2 ? in_flight - 1 - k : k;
        workers.finish(tickets[b]);
        EXPECT_TRUE(workers.done(tickets[b]));
        for (std::size_t i = 0; i < hits[b].size(); ++i) {
          ASSERT_EQ(hits[b][i].load(), i < counts[b] ? 1 : 0)
              << threads << " threads, round " << round << " batch " << b << " index " << i;
        }
      }
    }
  }
}

// A batch nobody finishes is done by the workers alone.
TEST(CryptoWorkers, WorkersFinishABatchTheCallerLeavesToThem) {
  CryptoWorkers workers(2);
  std::vector<std::atomic<int>> hits(40);
  auto work = [&](std::size_t i, wireguard::TransportCipher&) { hits[i].fetch_add(1); };
  const CryptoWorkers::Ticket ticket = workers.submit(hits.size(), work);
  ASSERT_TRUE(testing::eventually([&] { return workers.done(ticket); }));
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  workers.finish(ticket);
}

TEST(CryptoWorkers, WithoutThreadsTheCallerDoesAll) {
  CryptoWorkers workers(0);
  std::vector<int> hits(20, 0);
  auto work = [&](std::size_t i, wireguard::TransportCipher&) { ++hits[i]; };
  workers.run(hits.size(), work);
  EXPECT_EQ(hits, std::vector<int>(20, 1));
}

Bytes ipv4_packet(std::size_t size, std::uint32_t tag) {
  Bytes p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  std::memcpy(&p[20], &tag, 4);
  return p;
}

std::uint64_t counter_of(const Bytes& datagram) {
  std::uint64_t c = 0;
  for (int i = 7; i >= 0; --i) c = (c << 8) | datagram[8 + static_cast<std::size_t>(i)];
  return c;
}

class SplitCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    const auto a_key = wireguard::generate_private_key(), b_key = wireguard::generate_private_key();
    a = std::move(*wireguard::Tunnel::create(a_key, wireguard::public_key_from_private(b_key), 1, clock));
    b = std::move(*wireguard::Tunnel::create(b_key, wireguard::public_key_from_private(a_key), 2, clock));
    // A initiates, B answers, A confirms with a keepalive.
    Bytes out(65536);
    TunnResult r = a->format_handshake_initiation(out, false);
    ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
    Bytes init(r.packet.begin(), r.packet.end());
    r = b->decapsulate(init, out);
    ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
    Bytes response(r.packet.begin(), r.packet.end());
    r = a->decapsulate(response, out);
    ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
    Bytes keepalive(r.packet.begin(), r.packet.end());
    ASSERT_NE(b->decapsulate(keepalive, out).kind, ResultKind::Err);
  }

  // A seals `packets` with the encryption spread over the workers.
  std::vector<Bytes> seal_spread(const std::vector<Bytes>& packets) {
    std::vector<Bytes> buffers(packets.size(), Bytes(2048));
    std::vector<wireguard::SealJob> jobs(packets.size());
    std::vector<std::span<std::uint8_t>> datagrams;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      TunnResult r = a->encapsulate_deferred(packets[i], buffers[i], jobs[i]);
      EXPECT_EQ(r.kind, ResultKind::WriteToNetwork);
      EXPECT_TRUE(jobs[i].key);
      datagrams.push_back(r.packet);
    }
    std::vector<char> ok(packets.size(), 0);
    auto work = [&](std::size_t i, wireguard::TransportCipher& c) { ok[i] = c.seal(jobs[i]); };
    workers.run(jobs.size(), work);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_TRUE(ok[i]) << i;
      out.emplace_back(datagrams[i].begin(), datagrams[i].end());
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<wireguard::Tunnel> a, b;
  CryptoWorkers workers{3};
};

// Counters leave in the order the packets were handed over, and each
// datagram is one the peer's ordinary path opens.
TEST_F(SplitCrypto, SealedInParallelLeaveInOrderWithConsecutiveCounters) {
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 64; ++i) packets.push_back(ipv4_packet(40 + (i * 97) % 1380, i));
  const std::vector<Bytes> datagrams = seal_spread(packets);
  Bytes out(65536);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(counter_of(datagrams[i]), counter_of(datagrams[i - 1]) + 1);
    }
    TunnResult r = b->decapsulate(datagrams[i], out);
    ASSERT_EQ(r.kind, ResultKind::WriteToTunnelV4) << i << " " << wireguard::error_name(r.error);
    EXPECT_EQ(Bytes(r.packet.begin(), r.packet.end()), packets[i]);
  }
}

// A batch opened in parallel: a datagram repeated inside the batch, one
// replayed from before it and one corrupted are refused; the rest come out
// in arrival order, even where arrival order is not counter order.
TEST_F(SplitCrypto, OpenedInParallelKeepReplayRulesAndArrivalOrder) {
  std::vector<Bytes> packets;
  for (std::uint32_t i = 0; i < 40; ++i) packets.push_back(ipv4_packet(100 + i * 31, 1000 + i));
  std::vector<Bytes> datagrams = seal_spread(packets);
  Bytes out(65536);
  // The first one arrives ahead of the batch.
  ASSERT_EQ(b->decapsulate(datagrams[0], out).kind, ResultKind::WriteToTunnelV4);

  struct Arrival {
    Bytes datagram;
    ResultKind expect;
    wireguard::WireGuardError error{};
    std::size_t packet = 0;
  };
  std::vector<Arrival> batch;
  for (std::size_t i = 1; i < datagrams.size(); ++i) {
    batch.push_back({datagrams[i], ResultKind::WriteToTunnelV4, {}, i});
  }
  std::swap(batch[3], batch[4]);  // arrives out of counter order: still taken
  batch.insert(batch.begin() + 10, {datagrams[5], ResultKind::Err, wireguard::WireGuardError::DuplicateCounter});
  batch.insert(batch.begin() + 2, {datagrams[0], ResultKind::Err, wireguard::WireGuardError::DuplicateCounter});
  Bytes corrupted = batch[20].datagram;
  corrupted[30] ^= 0x40;
  batch.insert(batch.begin() + 20, {corrupted, ResultKind::Err, wireguard::WireGuardError::InvalidAeadTag});
  // The original of the corrupted one, after it, still opens.

  std::vector<Bytes> outs(batch.size(), Bytes(65536));
  std::vector<wireguard::OpenJob> jobs(batch.size());
  std::vector<TunnResult> early(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    early[i] = b->decapsulate_deferred(batch[i].datagram, outs[i], jobs[i]);
    // Repeats inside the batch pass the first check: the window moves only
    // once the batch is finished.
    if (!jobs[i].key) {
      EXPECT_EQ(early[i].kind, ResultKind::Err) << i;
    }
  }
  auto work = [&](std::size_t i, wireguard::TransportCipher& c) { c.open(jobs[i]); };
  workers.run(jobs.size(), work);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    TunnResult r = jobs[i].key ? b->finish_decapsulate(jobs[i]) : early[i];
    ASSERT_EQ(r.kind, batch[i].expect) << "arrival " << i << ": " << wireguard::error_name(r.error);
    if (r.kind == ResultKind::Err) {
      EXPECT_EQ(r.error, batch[i].error) << "arrival " << i;
    } else {
      EXPECT_EQ(Bytes(r.packet.begin(), r.packet.end()), packets[batch[i].packet]) << "arrival " << i;
    }
  }
}

}  // namespace
}  // namespace quorvel::tunnel
