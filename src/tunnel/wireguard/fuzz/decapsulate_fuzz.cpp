// Feeds decapsulate random datagrams and mutated valid ones.
//
// Input byte 0 chooses the form: raw bytes, or a valid datagram made fresh
// for this input (initiation, response, cookie reply, transport data either
// way, keepalive) with a mask from the input XORed over it and its length
// cut or kept. Transport data carries plaintext taken from the input, so an
// unmasked datagram takes the IP parsing path with fuzzer-chosen bytes. A
// pair of tunnels with a live session makes every message kind reachable;
// the clock moves between inputs so the timer paths run as well.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/cookie.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/clock.h"

using namespace quorvel;
using namespace quorvel::wireguard;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const TunnResult& r) { return Bytes(r.packet.begin(), r.packet.end()); }

struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Key a_key = generate_private_key();
  Key b_key = generate_private_key();
  std::unique_ptr<Tunnel> a, b;
  CookieGenerator cookies{public_key_from_private(b_key)};
  Bytes out = Bytes(65536);

  World() { reset(); }

  void reset() {
    a = std::move(*Tunnel::create(a_key, public_key_from_private(b_key), 1, clock));
    b = std::move(*Tunnel::create(b_key, public_key_from_private(a_key), 2, clock));
    Bytes init = fresh_initiation();
    Bytes resp = bytes(b->decapsulate(init, out));
    Bytes keepalive = bytes(a->decapsulate(resp, out));
    b->decapsulate(keepalive, out);
  }

  Bytes fresh_initiation() {
    clock->advance(std::chrono::milliseconds(25));  // past the peer's flood guard
    return bytes(a->format_handshake_initiation(out, true));
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  if (size == 0) return 0;
  static unsigned runs = 0;
  if (++runs % 5000 == 0) w.reset();  // keep a live session most of the time

  const std::uint8_t mode = data[0];
  Tunnel* target = (mode & 2) ? w.a.get() : w.b.get();
  Bytes datagram;
  if (mode < 64 || size < 4) {
    datagram.assign(data + 1, data + size);
  } else {
    const std::size_t split = std::min<std::size_t>(data[2], size - 3);
    std::span<const std::uint8_t> plain(data + 3, split);
    std::span<const std::uint8_t> mask(data + 3 + split, size - 3 - split);
    // Handshake forms cost several X25519 operations: fewer of them.
    switch (data[1] % 16) {
      case 0:
        datagram = w.fresh_initiation();
        target = w.b.get();
        break;
      case 1: {
        Bytes init = w.fresh_initiation();
        datagram = bytes(w.b->decapsulate(init, w.out));
        target = w.a.get();
        break;
      }
      case 2: {
        Bytes init = w.fresh_initiation();
        Mac mac1{};
        std::memcpy(mac1.data(), init.data() + kInitiationMac1Offset, kMacSize);
        std::array<std::uint8_t, kCookieReplySize> reply{};
        const std::uint8_t source[6] = {127, 0, 0, 1, 0, 1};
        w.cookies.write_reply(reply, init[4] | init[5] << 8 | init[6] << 16 | init[7] << 24, mac1, source,
                              w.clock->now());
        datagram.assign(reply.begin(), reply.end());
        target = w.a.get();
        break;
      }
      case 3: case 4: case 5: case 6: case 7: case 8:
        datagram = bytes(w.a->encapsulate(plain, w.out));
        target = w.b.get();
        break;
      case 9: case 10: case 11: case 12: case 13:
        datagram = bytes(w.b->encapsulate(plain, w.out));
        target = w.a.get();
        break;
      default:
        datagram = bytes(w.a->encapsulate({}, w.out));
        target = w.b.get();
        break;
    }
    for (std::size_t i = 0; i < mask.size() && i < datagram.size(); ++i) datagram[i] ^= mask[i];
    if (mode & 1) datagram.resize(datagram.size() * (mode >> 1) / 128);
  }

  TunnResult r = target->decapsulate(datagram, w.out);
  if (r.kind == ResultKind::WriteToTunnelV4 || r.kind == ResultKind::WriteToTunnelV6) {
    // The packet handed out lies inside the output buffer.
    if (r.packet.data() != w.out.data() || r.packet.size() > w.out.size()) __builtin_trap();
  }
  for (int i = 0; i < 300 && r.kind == ResultKind::WriteToNetwork; ++i) r = target->decapsulate({}, w.out);
  // Small buffers must be refused, never overrun.
  std::uint8_t small[40];
  target->decapsulate(datagram, std::span<std::uint8_t>(small, size % sizeof small));

  if (mode & 4) {
    w.clock->advance(std::chrono::milliseconds(data[size - 1]) * 100);
    target->update_timers(w.out);
  }
  return 0;
}
