// Feeds decapsulate random datagrams and mutated valid ones.
//
// Input byte 0 chooses the form: raw bytes, or one of a set of valid
// datagrams (initiation, response, cookie reply, transport data, keepalive)
// with the rest of the input XORed over it and its length cut or kept. A
// pair of tunnels with a live session makes every message kind reachable.
// Between inputs the clock moves by an amount taken from the input, so the
// timer paths run as well.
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

struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Key a_key = generate_private_key();
  Key b_key = generate_private_key();
  std::unique_ptr<Tunnel> a, b;
  std::vector<Bytes> seeds;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);

  World() { reset(); }

  static Bytes bytes(const TunnResult& r) { return Bytes(r.packet.begin(), r.packet.end()); }

  void reset() {
    a = std::move(*Tunnel::create(a_key, public_key_from_private(b_key), 1, clock));
    b = std::move(*Tunnel::create(b_key, public_key_from_private(a_key), 2, clock));
    seeds.clear();
    Bytes init = bytes(a->format_handshake_initiation(out, false));
    seeds.push_back(init);
    Bytes resp = bytes(b->decapsulate(init, out));
    seeds.push_back(resp);
    Bytes keepalive = bytes(a->decapsulate(resp, out));
    seeds.push_back(keepalive);
    b->decapsulate(keepalive, out);
    Bytes packet(60, 0x11);
    packet[0] = 0x45;
    packet[3] = 60;
    seeds.push_back(bytes(a->encapsulate(packet, out)));
    Bytes v6(40 + 24, 0x22);
    v6[0] = 0x60;
    v6[5] = 24;
    seeds.push_back(bytes(a->encapsulate(v6, out)));
    CookieGenerator gen(public_key_from_private(b_key));
    std::array<std::uint8_t, kCookieReplySize> reply{};
    Mac mac1{};
    std::memcpy(mac1.data(), init.data() + kInitiationMac1Offset, 16);
    const std::uint8_t source[6] = {127, 0, 0, 1, 0, 1};
    gen.write_reply(reply, init[4] | init[5] << 8 | init[6] << 16 | init[7] << 24, mac1, source, clock->now());
    seeds.emplace_back(reply.begin(), reply.end());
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
  Bytes datagram;
  if (mode < 64 || size < 3) {
    datagram.assign(data + 1, data + size);
  } else {
    const Bytes& seed = w.seeds[data[1] % w.seeds.size()];
    datagram = seed;
    const std::uint8_t* rest = data + 2;
    const std::size_t rest_size = size - 2;
    for (std::size_t i = 0; i < rest_size && i < datagram.size(); ++i) datagram[i] ^= rest[i];
    if (mode & 1) datagram.resize(datagram.size() * (mode >> 1) / 128);
  }

  Tunnel& target = (mode & 2) ? *w.a : *w.b;
  TunnResult r = target.decapsulate(datagram, w.out);
  for (int i = 0; i < 300 && r.kind == ResultKind::WriteToNetwork; ++i) r = target.decapsulate({}, w.out);
  if (r.kind == ResultKind::WriteToTunnelV4 || r.kind == ResultKind::WriteToTunnelV6) {
    // The packet handed out lies inside the output buffer.
    if (r.packet.data() != w.out.data() || r.packet.size() > w.out.size()) __builtin_trap();
  }
  // Small buffers must be refused, never overrun.
  std::uint8_t small[40];
  target.decapsulate(datagram, std::span<std::uint8_t>(small, size % sizeof small));

  if (mode & 4) {
    w.clock->advance(std::chrono::milliseconds(data[size - 1]) * 100);
    target.update_timers(w.out);
  }
  return 0;
}
