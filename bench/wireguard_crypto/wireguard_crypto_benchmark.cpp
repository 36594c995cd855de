// Encapsulate and decapsulate cost per packet size through an established
// session between two tunnel objects (one core, no I/O). Bytes per second
// are inner IP bytes, comparable to `openssl speed -evp chacha20-poly1305`.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "tunnel/wireguard/tunnel.h"
#include "util/clock.h"

namespace {

using namespace quorvel;
using namespace quorvel::wireguard;

struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Tunnel> a, b;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);

  Pair() {
    Key ka = generate_private_key(), kb = generate_private_key();
    a = std::move(*Tunnel::create(ka, public_key_from_private(kb), 1, clock));
    b = std::move(*Tunnel::create(kb, public_key_from_private(ka), 2, clock));
    auto init = a->format_handshake_initiation(out, false);
    std::vector<std::uint8_t> d(init.packet.begin(), init.packet.end());
    auto resp = b->decapsulate(d, out);
    d.assign(resp.packet.begin(), resp.packet.end());
    auto keepalive = a->decapsulate(d, out);
    d.assign(keepalive.packet.begin(), keepalive.packet.end());
    b->decapsulate(d, out);
  }
};

std::vector<std::uint8_t> ipv4(std::size_t size) {
  std::vector<std::uint8_t> p(size, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

void BM_Encapsulate(benchmark::State& state) {
  Pair pair;
  auto packet = ipv4(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 65536> out{};
  for (auto _ : state) {
    auto r = pair.a->encapsulate(packet, out);
    benchmark::DoNotOptimize(r.packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Decapsulate(benchmark::State& state) {
  Pair pair;
  auto packet = ipv4(static_cast<std::size_t>(state.range(0)));
  // Distinct datagrams (each counter once), sealed ahead of the timing.
  constexpr std::size_t kBatch = 4096;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::array<std::uint8_t, 65536> out{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    auto r = pair.a->encapsulate(packet, out);
    datagrams.emplace_back(r.packet.begin(), r.packet.end());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& d : datagrams) {
        auto r = pair.a->encapsulate(packet, out);
        d.assign(r.packet.begin(), r.packet.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto r = pair.b->decapsulate(datagrams[next++], out);
    if (r.kind != ResultKind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(512)->Arg(1420)->Arg(8192);
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(512)->Arg(1420)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
