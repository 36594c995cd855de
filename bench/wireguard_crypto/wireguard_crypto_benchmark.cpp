// Encapsulate and decapsulate cost per packet size through an established
// session between two tunnel objects (one core, no I/O). Bytes per second
// are inner IP bytes, comparable to `openssl speed -evp chacha20-poly1305`.
//
// Beside them, one ChaCha20-Poly1305 message per call (a new nonce each
// time, as per packet) three ways: our AeadContext (its own vector code on
// CPUs with AVX-512, else OpenSSL), OpenSSL's EVP interface with one context
// per key and only the nonce set again per message (what AeadContext does
// without AVX-512), and libsodium's one-call detached function.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "tunnel/wireguard/crypto.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/clock.h"

namespace {

using namespace quorvel;
using namespace quorvel::wireguard;

// Two tunnels keyed to each other, with a completed handshake. They share one ManualClock that the
// benchmarks never advance.
struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Tunnel> a, b;
  // Scratch output for the handshake steps. Each result points into it, so its packet is copied
  // into d before the next call writes there again.
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);

  Pair() {
    Key ka = generate_private_key(), kb = generate_private_key();
    // Each side gets its own private key and the peer's public key. The dereference needs create
    // to succeed.
    a = std::move(*Tunnel::create(ka, public_key_from_private(kb), 1, clock));
    b = std::move(*Tunnel::create(kb, public_key_from_private(ka), 2, clock));
    // The handshake order: a's initiation goes to b, b's response to a, and the packet a answers
    // with goes back to b.
    auto init = a->format_handshake_initiation(out, false);
    std::vector<std::uint8_t> d(init.packet.begin(), init.packet.end());
    auto resp = b->decapsulate(d, out);
    d.assign(resp.packet.begin(), resp.packet.end());
    auto keepalive = a->decapsulate(d, out);
    d.assign(keepalive.packet.begin(), keepalive.packet.end());
    b->decapsulate(d, out);
  }
};

// A packet with only the IPv4 fields set: 0x45 is version 4 with a 5-word header, and bytes 2-3
// hold the total length big-endian, e.g. 1420 gives 0x05 0x8C. The rest is 0xab filler.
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
    // Each call seals with the next counter of a's session. The result is only kept alive against
    // optimisation.
    auto r = pair.a->encapsulate(packet, out);
    benchmark::DoNotOptimize(r.packet.data());
  }
  // Counts inner packet bytes only, not the datagram header or tag.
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
    // Once every datagram has been opened, a fresh batch is sealed outside the timing, so b never
    // sees a counter twice.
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
    // Any other result kind stops this benchmark with an error.
    if (r.kind != ResultKind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Fixed key bytes 1, 8, 15, ... (i * 7 + 1), shared by all AEAD benchmarks.
Bytes32 bench_key() {
  Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// A 12-byte nonce: four zero bytes, then the counter in host byte order.
void nonce_of(std::uint8_t* nonce, std::uint64_t counter) {
  std::memset(nonce, 0, 12);
  std::memcpy(nonce + 4, &counter, 8);
}

void BM_AeadContextSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  AeadContext ctx;
  if (!ctx.set_key(bench_key(), AeadContext::Direction::Seal)) state.SkipWithError("set_key failed");
  std::vector<std::uint8_t> buf(size + 16, 0xab);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Seals in place: the first size bytes of buf become ciphertext and the tag goes into the 16
    // bytes after them. The output feeds the next iteration, and the counter gives a new nonce
    // each time.
    if (!ctx.seal(counter++, ByteSpan(buf.data(), size), {}, buf.data())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_AeadContextOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  AeadContext seal, open;
  if (!seal.set_key(bench_key(), AeadContext::Direction::Seal) ||
      !open.set_key(bench_key(), AeadContext::Direction::Open))
    state.SkipWithError("set_key failed");
  std::vector<std::uint8_t> plain(size, 0xab), sealed(size + 16), out(size);
  // Sealed once with counter 1. Every timed open then verifies and decrypts this same message and
  // nonce.
  seal.seal(1, plain, {}, sealed.data());
  for (auto _ : state) {
    if (!open.open(1, sealed, {}, out.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslEvpSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes32 key = bench_key();
  // The cipher and context are made once per key. Inside the loop only the nonce is set again, by
  // passing null cipher and key.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t nonce[12] = {};
  if (EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr) != 1) state.SkipWithError("init failed");
  std::vector<std::uint8_t> buf(size + 16, 0xab);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonce_of(nonce, counter++);
    int len = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    // The 16-byte tag is read after Final into the bytes following the message, as in the other
    // seal benchmarks.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + size);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SodiumDetachedSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Bytes32 key = bench_key();
  std::vector<std::uint8_t> buf(size + 16, 0xab);
  std::uint8_t nonce[12];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonce_of(nonce, counter++);
    unsigned long long tag_len = 0;
    // Detached form: ciphertext in place, tag to buf + size, with no additional data and a null
    // nsec.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + size, &tag_len, buf.data(), size,
                                                       nullptr, 0, nullptr, nonce, key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Message sizes 64, 1420 and 8192. The tunnel benchmarks below add 512.
BENCHMARK(BM_AeadContextSeal)->Arg(64)->Arg(1420)->Arg(8192);
BENCHMARK(BM_AeadContextOpen)->Arg(64)->Arg(1420)->Arg(8192);
BENCHMARK(BM_OpenSslEvpSeal)->Arg(64)->Arg(1420)->Arg(8192);
BENCHMARK(BM_SodiumDetachedSeal)->Arg(64)->Arg(1420)->Arg(8192);
BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(512)->Arg(1420)->Arg(8192);
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(512)->Arg(1420)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
