#include "tunnel/wireguard/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/cookie.h"
#include "util/clock.h"

namespace quorvel::wireguard {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

Bytes ipv4_packet(std::size_t size, std::uint8_t fill) {
  Bytes p(size, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

Bytes ipv6_packet(std::size_t payload, std::uint8_t fill) {
  Bytes p(40 + payload, fill);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

Bytes bytes_of(const TunnResult& r) { return Bytes(r.packet.begin(), r.packet.end()); }

// Two tunnels of ours, A (initiator) and B, on one manual clock.
class TunnelPair : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    a_key = generate_private_key();
    b_key = generate_private_key();
    a = make(a_key, public_key_from_private(b_key), 1);
    b = make(b_key, public_key_from_private(a_key), 2);
  }

  std::unique_ptr<Tunnel> make(const Key& own, const Key& peer, std::uint32_t index) {
    auto t = Tunnel::create(own, peer, index, clock);
    EXPECT_TRUE(t.has_value());
    return t ? std::move(*t) : nullptr;
  }

  // Delivers a datagram to `to`; returns what it yields, with the queue
  // flushes that follow a WriteToNetwork (each as a datagram in `sent`).
  TunnResult deliver(Tunnel& to, const Bytes& datagram, std::vector<Bytes>* sent = nullptr) {
    TunnResult r = to.decapsulate(datagram, out);
    if (r.kind == ResultKind::WriteToNetwork && sent != nullptr) {
      sent->push_back(bytes_of(r));
      for (int i = 0; i < 1000; ++i) {
        TunnResult more = to.decapsulate({}, flush_out);
        if (more.kind != ResultKind::WriteToNetwork) break;
        sent->push_back(bytes_of(more));
      }
    }
    return r;
  }

  // A starts, B answers, A confirms with a keepalive that B takes.
  void handshake() {
    TunnResult init = a->format_handshake_initiation(out, false);
    ASSERT_EQ(init.kind, ResultKind::WriteToNetwork);
    Bytes initiation = bytes_of(init);
    TunnResult resp = b->decapsulate(initiation, out);
    ASSERT_EQ(resp.kind, ResultKind::WriteToNetwork);
    Bytes response = bytes_of(resp);
    std::vector<Bytes> sent;
    deliver(*a, response, &sent);
    ASSERT_FALSE(sent.empty());
    for (const Bytes& d : sent) {
      TunnResult r = b->decapsulate(d, out);
      ASSERT_NE(r.kind, ResultKind::Err) << error_name(r.error);
    }
    ASSERT_TRUE(a->has_session());
    ASSERT_TRUE(b->has_session());
  }

  // Carries datagrams to their destinations, and what each answer yields
  // back, until nothing is left in flight (bounded). Returns the number of
  // initiations seen.
  int carry(std::vector<std::pair<Tunnel*, Bytes>> in_flight) {
    int initiations = 0;
    for (int step = 0; step < 1000 && !in_flight.empty(); ++step) {
      auto [to, datagram] = in_flight.front();
      in_flight.erase(in_flight.begin());
      if (datagram.size() == 148) ++initiations;
      Tunnel* back = to == a.get() ? b.get() : a.get();
      std::vector<Bytes> sent;
      deliver(*to, datagram, &sent);
      for (Bytes& d : sent) in_flight.emplace_back(back, std::move(d));
    }
    return initiations;
  }

  // Lets time pass in 250 ms ticks, running both sides' timers and carrying
  // what they send. Returns the number of initiations sent.
  int pump(std::chrono::nanoseconds duration) {
    int initiations = 0;
    for (std::chrono::nanoseconds passed{0}; passed < duration; passed += milliseconds(250)) {
      clock->advance(milliseconds(250));
      for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
        TunnResult r = from->update_timers(out);
        if (r.kind != ResultKind::WriteToNetwork) continue;
        initiations += carry({{to, bytes_of(r)}});
      }
    }
    return initiations;
  }

  Bytes send(Tunnel& from, const Bytes& packet) {
    TunnResult r = from.encapsulate(packet, out);
    EXPECT_EQ(r.kind, ResultKind::WriteToNetwork);
    return bytes_of(r);
  }

  void expect_carried(Tunnel& from, Tunnel& to, const Bytes& packet, ResultKind kind) {
    Bytes d = send(from, packet);
    TunnResult r = to.decapsulate(d, out);
    ASSERT_EQ(r.kind, kind) << (r.kind == ResultKind::Err ? error_name(r.error) : "");
    EXPECT_EQ(bytes_of(r), packet);
  }

  std::shared_ptr<ManualClock> clock;
  Key a_key{}, b_key{};
  std::unique_ptr<Tunnel> a, b;
  std::array<std::uint8_t, 65536> out{};
  std::array<std::uint8_t, 65536> flush_out{};
};

TEST_F(TunnelPair, HandshakeMessagesHaveTheWireLayout) {
  TunnResult init = a->format_handshake_initiation(out, false);
  ASSERT_EQ(init.kind, ResultKind::WriteToNetwork);
  Bytes initiation = bytes_of(init);
  ASSERT_EQ(initiation.size(), 148u);
  EXPECT_EQ(Bytes(initiation.begin(), initiation.begin() + 4), (Bytes{1, 0, 0, 0}));
  // Sender index from A's index space, little-endian: (1 << 8) | n.
  EXPECT_EQ(initiation[5], 1);
  EXPECT_EQ(initiation[6], 0);
  EXPECT_EQ(initiation[7], 0);
  // No cookie yet: mac2 is zero.
  EXPECT_EQ(Bytes(initiation.begin() + 132, initiation.end()), Bytes(16, 0));
  EXPECT_TRUE(mac1_valid(initiation, kInitiationMac1Offset, mac1_key_for(public_key_from_private(b_key))));

  TunnResult resp = b->decapsulate(initiation, out);
  ASSERT_EQ(resp.kind, ResultKind::WriteToNetwork);
  Bytes response = bytes_of(resp);
  ASSERT_EQ(response.size(), 92u);
  EXPECT_EQ(Bytes(response.begin(), response.begin() + 4), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(response[5], 2);  // B's index space
  EXPECT_EQ(Bytes(response.begin() + 8, response.begin() + 12), Bytes(initiation.begin() + 4, initiation.begin() + 8));
  EXPECT_TRUE(mac1_valid(response, kResponseMac1Offset, mac1_key_for(public_key_from_private(a_key))));

  // The initiator confirms the session with a keepalive: header and tag only.
  TunnResult keepalive = a->decapsulate(response, out);
  ASSERT_EQ(keepalive.kind, ResultKind::WriteToNetwork);
  Bytes k = bytes_of(keepalive);
  ASSERT_EQ(k.size(), 32u);
  EXPECT_EQ(Bytes(k.begin(), k.begin() + 4), (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(Bytes(k.begin() + 4, k.begin() + 8), Bytes(response.begin() + 4, response.begin() + 8));
  EXPECT_EQ(Bytes(k.begin() + 8, k.begin() + 16), Bytes(8, 0));  // counter 0
  EXPECT_EQ(a->decapsulate({}, out).kind, ResultKind::Done);
  EXPECT_FALSE(b->has_session());  // not before the initiator's first packet
  EXPECT_EQ(b->decapsulate(k, out).kind, ResultKind::Done);
  EXPECT_TRUE(b->has_session());
}

TEST_F(TunnelPair, CarriesPacketsBothWaysWithPadding) {
  handshake();
  for (std::size_t size : {20u, 21u, 35u, 36u, 1420u}) {
    SCOPED_TRACE(size);
    Bytes p = ipv4_packet(size, static_cast<std::uint8_t>(size));
    Bytes d = send(*a, p);
    EXPECT_EQ(d.size(), 16 + (size + 15) / 16 * 16 + 16);
    TunnResult r = b->decapsulate(d, out);
    ASSERT_EQ(r.kind, ResultKind::WriteToTunnelV4);
    EXPECT_EQ(bytes_of(r), p);
  }
  expect_carried(*b, *a, ipv6_packet(100, 7), ResultKind::WriteToTunnelV6);
  expect_carried(*b, *a, ipv4_packet(60, 9), ResultKind::WriteToTunnelV4);
  // Counters advance per packet.
  Bytes d1 = send(*a, ipv4_packet(40, 1));
  Bytes d2 = send(*a, ipv4_packet(40, 1));
  EXPECT_EQ(d2[8], d1[8] + 1);
}

TEST_F(TunnelPair, InPlaceBuffersWork) {
  handshake();
  Bytes p = ipv4_packet(100, 3);
  // The packet sits where the payload goes, in the output buffer itself.
  std::memcpy(out.data() + 16, p.data(), p.size());
  TunnResult r = a->encapsulate(std::span<const std::uint8_t>(out.data() + 16, p.size()), out);
  ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
  // And decrypted into the buffer that holds the datagram.
  std::array<std::uint8_t, 2048> buf{};
  std::memcpy(buf.data(), r.packet.data(), r.packet.size());
  TunnResult got = b->decapsulate(std::span<const std::uint8_t>(buf.data(), r.packet.size()), buf);
  ASSERT_EQ(got.kind, ResultKind::WriteToTunnelV4);
  EXPECT_EQ(bytes_of(got), p);
  // Shifted overlap: the payload overlaps the header region.
  std::memcpy(out.data() + 3, p.data(), p.size());
  r = a->encapsulate(std::span<const std::uint8_t>(out.data() + 3, p.size()), out);
  ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
  std::memcpy(buf.data() + 5, r.packet.data(), r.packet.size());
  got = b->decapsulate(std::span<const std::uint8_t>(buf.data() + 5, r.packet.size()), buf);
  ASSERT_EQ(got.kind, ResultKind::WriteToTunnelV4);
  EXPECT_EQ(bytes_of(got), p);
}

TEST_F(TunnelPair, PacketsQueuedDuringHandshakeAreSentInOrder) {
  Bytes p1 = ipv4_packet(40, 1), p2 = ipv4_packet(50, 2), p3 = ipv4_packet(60, 3);
  TunnResult r = a->encapsulate(p1, out);
  ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
  Bytes initiation = bytes_of(r);
  ASSERT_EQ(initiation.size(), 148u);
  EXPECT_EQ(a->encapsulate(p2, out).kind, ResultKind::Done);
  EXPECT_EQ(a->encapsulate(p3, out).kind, ResultKind::Done);
  Bytes response = bytes_of(b->decapsulate(initiation, out));
  std::vector<Bytes> sent;
  deliver(*a, response, &sent);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<Bytes> got;
  for (const Bytes& d : sent) {
    TunnResult g = b->decapsulate(d, out);
    ASSERT_EQ(g.kind, ResultKind::WriteToTunnelV4);
    got.push_back(bytes_of(g));
  }
  EXPECT_EQ(got, (std::vector<Bytes>{p1, p2, p3}));
}

TEST_F(TunnelPair, NewPacketsDoNotOvertakeQueuedOnesWhenTheLoopDoesNotFlush) {
  // The packet loop makes one decapsulate call per datagram, so packets held
  // during the handshake stay queued after it; later traffic must push them
  // out first, in order.
  Bytes p1 = ipv4_packet(40, 1), p2 = ipv4_packet(50, 2), p3 = ipv4_packet(60, 3);
  Bytes p4 = ipv4_packet(70, 4), p5 = ipv4_packet(80, 5);
  Bytes initiation = bytes_of(a->encapsulate(p1, out));
  ASSERT_EQ(initiation.size(), 148u);
  a->encapsulate(p2, out);
  a->encapsulate(p3, out);
  Bytes response = bytes_of(b->decapsulate(initiation, out));
  TunnResult first = a->decapsulate(response, out);
  ASSERT_EQ(first.kind, ResultKind::WriteToNetwork);
  std::vector<Bytes> got;
  auto receive = [&](const Bytes& d) {
    TunnResult g = b->decapsulate(d, flush_out);
    ASSERT_EQ(g.kind, ResultKind::WriteToTunnelV4) << (g.kind == ResultKind::Err ? error_name(g.error) : "");
    got.push_back(bytes_of(g));
  };
  receive(bytes_of(first));
  for (const Bytes& p : {p4, p5}) receive(send(*a, p));
  for (int i = 0; i < 2; ++i) receive(send(*a, {}));  // nothing new: only the queue
  EXPECT_EQ(got, (std::vector<Bytes>{p1, p2, p3, p4, p5}));
}

TEST_F(TunnelPair, RejectsReplaysAndDamagedDatagrams) {
  handshake();
  Bytes good = send(*a, ipv4_packet(80, 5));
  ASSERT_EQ(b->decapsulate(good, out).kind, ResultKind::WriteToTunnelV4);

  auto flipped = [&](std::size_t at) {
    Bytes d = send(*a, ipv4_packet(80, 5));
    d[at] ^= 0x01;
    return d;
  };
  Bytes truncated = send(*a, ipv4_packet(80, 5));
  truncated.resize(31);
  Bytes no_tag_bytes = send(*a, ipv4_packet(80, 5));
  no_tag_bytes.resize(no_tag_bytes.size() - 1);
  Bytes initiation = bytes_of(a->format_handshake_initiation(out, true));
  Bytes bad_mac_initiation = initiation;
  bad_mac_initiation[120] ^= 1;
  Bytes bad_static_initiation = initiation;
  bad_static_initiation[50] ^= 1;
  bad_static_initiation.resize(116);
  bad_static_initiation.resize(148);  // mac1 now wrong as well: mac1 is checked first
  Bytes short_initiation = initiation;
  short_initiation.pop_back();
  // Claims a bigger IPv4 packet than it carries.
  Bytes lying = ipv4_packet(40, 1);
  lying[2] = 0x01;
  Bytes lying_datagram = send(*a, lying);
  Bytes not_ip = Bytes(40, 0x20);
  Bytes not_ip_datagram = send(*a, not_ip);

  struct Case {
    const char* name;
    Bytes datagram;
    WireGuardError error;
  };
  const std::vector<Case> cases = {
      {"replayed", good, WireGuardError::DuplicateCounter},
      {"ciphertext bit", flipped(20), WireGuardError::InvalidAeadTag},
      {"tag bit", flipped(good.size() - 1), WireGuardError::InvalidAeadTag},
      {"counter bit", flipped(8), WireGuardError::InvalidAeadTag},
      {"receiver index", flipped(4), WireGuardError::WrongIndex},
      {"reserved byte", flipped(1), WireGuardError::WrongPacketType},
      {"unknown type", Bytes{9, 0, 0, 0, 1, 2, 3}, WireGuardError::WrongPacketType},
      {"three bytes", Bytes{4, 0, 0}, WireGuardError::IncorrectPacketLength},
      {"shorter than header and tag", truncated, WireGuardError::IncorrectPacketLength},
      {"tag cut short", no_tag_bytes, WireGuardError::InvalidAeadTag},
      {"initiation mac1", bad_mac_initiation, WireGuardError::InvalidMac},
      {"initiation body", bad_static_initiation, WireGuardError::InvalidMac},
      {"initiation length", short_initiation, WireGuardError::IncorrectPacketLength},
      {"response length", Bytes(91, 0) = [] { Bytes r(91, 0); r[0] = 2; return r; }(),
       WireGuardError::IncorrectPacketLength},
      {"length beyond payload", lying_datagram, WireGuardError::InvalidPacket},
      {"not an IP packet", not_ip_datagram, WireGuardError::InvalidPacket},
  };
  for (const Case& c : cases) {
    TunnResult r = b->decapsulate(c.datagram, out);
    ASSERT_EQ(r.kind, ResultKind::Err) << c.name;
    EXPECT_EQ(error_name(r.error), error_name(c.error)) << c.name;
  }
  // None of that disturbed the session.
  expect_carried(*a, *b, ipv4_packet(33, 4), ResultKind::WriteToTunnelV4);
  expect_carried(*b, *a, ipv4_packet(33, 4), ResultKind::WriteToTunnelV4);
}

TEST_F(TunnelPair, ReplayedInitiationIsRefusedButARestartedPeerIsAccepted) {
  handshake();
  clock->advance(seconds(1));
  Bytes initiation = bytes_of(a->format_handshake_initiation(out, true));
  ASSERT_EQ(b->decapsulate(initiation, out).kind, ResultKind::WriteToNetwork);
  clock->advance(seconds(1));
  TunnResult replay = b->decapsulate(initiation, out);
  ASSERT_EQ(replay.kind, ResultKind::Err);
  EXPECT_EQ(replay.error, WireGuardError::WrongTai64nTimestamp);

  // A restarted client (same key, fresh object) is let in: its timestamp
  // comes from the wall clock, which has moved on.
  clock->advance(seconds(3));
  a = make(a_key, public_key_from_private(b_key), 1);
  handshake();
  expect_carried(*a, *b, ipv4_packet(64, 8), ResultKind::WriteToTunnelV4);
}

TEST_F(TunnelPair, InitiationFromAnotherKeyIsRefused) {
  Key stranger = generate_private_key();
  auto c = make(stranger, public_key_from_private(b_key), 3);
  Bytes initiation = bytes_of(c->format_handshake_initiation(out, false));
  TunnResult r = b->decapsulate(initiation, out);
  ASSERT_EQ(r.kind, ResultKind::Err);
  EXPECT_EQ(r.error, WireGuardError::WrongKey);
}

TEST_F(TunnelPair, RekeysAfterRekeyAfterTimeAndKeepsOldPacketsValid) {
  handshake();
  Bytes before = send(*a, ipv4_packet(40, 1));
  const auto old_index = Bytes(before.begin() + 4, before.begin() + 8);
  ASSERT_EQ(b->decapsulate(before, out).kind, ResultKind::WriteToTunnelV4);
  // Keepalives flow on the timers; no handshake before REKEY_AFTER_TIME.
  EXPECT_EQ(pump(kRekeyAfterTime - seconds(1)), 0);
  clock->advance(seconds(1));
  // The packet still goes out on the old session; the rekey follows on the timer.
  Bytes at_rekey = send(*a, ipv4_packet(40, 2));
  EXPECT_EQ(Bytes(at_rekey.begin() + 4, at_rekey.begin() + 8), old_index);
  TunnResult init = a->update_timers(out);
  ASSERT_EQ(init.kind, ResultKind::WriteToNetwork);
  ASSERT_EQ(init.packet.size(), 148u);
  Bytes response = bytes_of(b->decapsulate(bytes_of(init), out));
  std::vector<Bytes> sent;
  deliver(*a, response, &sent);
  for (const Bytes& d : sent) ASSERT_NE(b->decapsulate(d, out).kind, ResultKind::Err);
  Bytes after = send(*a, ipv4_packet(40, 3));
  EXPECT_NE(Bytes(after.begin() + 4, after.begin() + 8), old_index);
  // Packets sealed before the rekey, arriving late, still open.
  TunnResult late = b->decapsulate(at_rekey, out);
  EXPECT_EQ(late.kind, ResultKind::WriteToTunnelV4);
  EXPECT_EQ(b->decapsulate(after, out).kind, ResultKind::WriteToTunnelV4);
  expect_carried(*b, *a, ipv4_packet(50, 4), ResultKind::WriteToTunnelV4);
}

TEST_F(TunnelPair, ResponderRekeysInitiatorOnlyNearRejectTime) {
  handshake();
  clock->advance(kRekeyAfterTime + seconds(1));
  // B answered the handshake: its session age alone does not make it rekey.
  send(*b, ipv4_packet(40, 1));
  EXPECT_EQ(b->update_timers(out).kind, ResultKind::Done);
}

TEST_F(TunnelPair, RetransmitsAfterRekeyTimeoutAndGivesUpAfterRekeyAttemptTime) {
  Bytes first = bytes_of(a->format_handshake_initiation(out, false));
  ASSERT_EQ(first.size(), 148u);
  // Not forced: no second initiation while the first may still be answered.
  EXPECT_EQ(a->format_handshake_initiation(out, false).kind, ResultKind::Done);
  clock->advance(kRekeyTimeout - milliseconds(1));
  EXPECT_EQ(a->update_timers(out).kind, ResultKind::Done);
  clock->advance(kRekeyTimeoutJitterMax + milliseconds(2));
  TunnResult again = a->update_timers(out);
  ASSERT_EQ(again.kind, ResultKind::WriteToNetwork);
  ASSERT_EQ(again.packet.size(), 148u);
  // A fresh ephemeral key each time.
  EXPECT_NE(Bytes(again.packet.begin() + 8, again.packet.begin() + 40), Bytes(first.begin() + 8, first.begin() + 40));
  EXPECT_EQ(a->format_handshake_initiation(out, true).kind, ResultKind::WriteToNetwork);

  // Keep ticking every 250 ms until the attempt is given up.
  int initiations = 0, expired = 0;
  for (int tick = 0; tick < 4 * 100; ++tick) {
    clock->advance(milliseconds(250));
    TunnResult r = a->update_timers(out);
    if (r.kind == ResultKind::WriteToNetwork) ++initiations;
    if (r.kind == ResultKind::Err) {
      EXPECT_EQ(r.error, WireGuardError::ConnectionExpired);
      ++expired;
    }
  }
  EXPECT_EQ(expired, 1);
  // About one initiation per REKEY_TIMEOUT (+ jitter) for the rest of the 90 s.
  EXPECT_GE(initiations, 14);
  EXPECT_LE(initiations, 17);
  // A late answer to the last initiation is no longer taken.
  EXPECT_FALSE(a->has_session());
}

TEST_F(TunnelPair, FailedFirstSendIsRetriedByTheTimer) {
  // The loop's first initiation is lost (its send failed).
  ASSERT_EQ(a->format_handshake_initiation(out, false).kind, ResultKind::WriteToNetwork);
  clock->advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  TunnResult retry = a->update_timers(out);
  ASSERT_EQ(retry.kind, ResultKind::WriteToNetwork);
  Bytes response = bytes_of(b->decapsulate(bytes_of(retry), out));
  EXPECT_EQ(a->decapsulate(response, out).kind, ResultKind::WriteToNetwork);
  EXPECT_TRUE(a->has_session());
}

TEST_F(TunnelPair, KeepaliveAfterKeepaliveTimeout) {
  handshake();
  ASSERT_EQ(b->decapsulate(send(*a, ipv4_packet(40, 1)), out).kind, ResultKind::WriteToTunnelV4);
  clock->advance(kKeepaliveTimeout - milliseconds(1));
  EXPECT_EQ(b->update_timers(out).kind, ResultKind::Done);
  clock->advance(milliseconds(1));
  TunnResult k = b->update_timers(out);
  ASSERT_EQ(k.kind, ResultKind::WriteToNetwork);
  EXPECT_EQ(k.packet.size(), 32u);
  EXPECT_EQ(a->decapsulate(bytes_of(k), out).kind, ResultKind::Done);
  clock->advance(kKeepaliveTimeout * 2);
  EXPECT_EQ(b->update_timers(out).kind, ResultKind::Done);
  // A received keepalive does not itself call for one.
  EXPECT_EQ(a->update_timers(out).kind, ResultKind::Done);
}

TEST_F(TunnelPair, UnansweredDataStartsANewHandshake) {
  handshake();
  send(*a, ipv4_packet(40, 1));  // lost
  clock->advance(kKeepaliveTimeout + kRekeyTimeout - milliseconds(1));
  EXPECT_EQ(a->update_timers(out).kind, ResultKind::Done);
  clock->advance(milliseconds(1));
  TunnResult r = a->update_timers(out);
  ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
  EXPECT_EQ(r.packet.size(), 148u);
}

// Whether the peer answers, by what comes back: A pings B once a second
// (B echoes each ping) over a link that drops datagrams as the row says,
// for the row's time, in 250 ms ticks with both sides' timers running. The
// row gives when A first reads the peer as unanswered (none: never) and,
// for a path that comes back, by when it reads it as answering again.
TEST_F(TunnelPair, APeerIsUnansweredOnlyWhenNothingComesBackForTheSilenceHandshakeAndItsFirstAttempt) {
  using std::chrono::nanoseconds;
  // Whether a datagram sent at `now` is lost; `handshake` for handshake
  // messages, `draw` a uniform draw in [0, 1).
  using Loss = std::function<bool(nanoseconds now, bool handshake, double draw)>;
  struct Case {
    const char* name;
    bool session = true;   // a handshake first; else the first ping waits for one
    enum class Sends { Nothing, OnePacket, Pings } sends = Sends::Pings;  // A: pings once a second
    Loss lost;
    nanoseconds duration;
    std::optional<nanoseconds> unanswered_at;  // when A first reads it so (± one tick)
    std::optional<nanoseconds> answering_by;   // when it reads it answering again at the latest
  };
  const auto never = [](nanoseconds, bool, double) { return false; };
  const auto always = [](nanoseconds, bool, double) { return true; };
  // WireGuard's own bound: the silence handshake at KEEPALIVE_TIMEOUT +
  // REKEY_TIMEOUT (15 s), its first initiation unanswered REKEY_TIMEOUT later.
  const auto at_30_percent = [](nanoseconds, bool, double draw) { return draw < 0.3; };
  using enum Case::Sends;
  const std::vector<Case> cases = {
      {"idle: nothing sent, nothing asked", true, Nothing, always, std::chrono::minutes(10), std::nullopt, std::nullopt},
      {"a ping, every datagram carried", true, Pings, never, std::chrono::minutes(10), std::nullopt, std::nullopt},
      {"a ping at 30 % loss both ways", true, Pings, at_30_percent, std::chrono::minutes(10), std::nullopt,
       std::nullopt},
      {"a ping into a path that carries nothing", true, Pings, always, seconds(60), seconds(20), std::nullopt},
      {"one packet, then nothing back", true, OnePacket, always, seconds(60), seconds(20), std::nullopt},
      {"a packet that waits for a session nobody answers", false, OnePacket, always, seconds(60), seconds(20),
       std::nullopt},
      {"data lost both ways, handshakes answered", true, Pings,
       [](nanoseconds, bool handshake, double) { return !handshake; }, std::chrono::minutes(3), std::nullopt,
       std::nullopt},
      {"dead for 30 s, then carried again", true, Pings,
       [](nanoseconds now, bool, double) { return now < seconds(30); }, seconds(60), seconds(20),
       seconds(31)},
  };
  const nanoseconds tick = milliseconds(250);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.session) handshake();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    nanoseconds now{0};
    std::vector<std::pair<Tunnel*, Bytes>> in_flight;
    auto emit = [&](Tunnel& from, const TunnResult& r) {
      if (r.kind != ResultKind::WriteToNetwork) return;
      const bool handshake_message = r.packet.size() == kInitiationSize || r.packet.size() == kResponseSize;
      if (c.lost(now, handshake_message, draw(rng))) return;
      in_flight.emplace_back(&from == a.get() ? b.get() : a.get(), bytes_of(r));
    };
    std::optional<nanoseconds> unanswered_at, answering_at;
    std::uint8_t sequence = 0;
    for (; now < c.duration; now += tick) {
      const bool second = now.count() % seconds(1).count() == 0;
      if (second && (c.sends == Pings || (c.sends == OnePacket && now == nanoseconds{0}))) {
        emit(*a, a->encapsulate(ipv4_packet(60, sequence++), out));
      }
      emit(*a, a->update_timers(out));
      emit(*b, b->update_timers(out));
      for (std::size_t i = 0; i < in_flight.size() && i < 1000; ++i) {
        auto [to, datagram] = in_flight[i];
        TunnResult r = to->decapsulate(datagram, out);
        if (r.kind == ResultKind::WriteToTunnelV4 && to == b.get()) {
          emit(*b, b->encapsulate(bytes_of(r), flush_out));  // the echo
        } else {
          emit(*to, r);
          for (int more = 0; r.kind == ResultKind::WriteToNetwork && more < 300; ++more) {
            TunnResult next = to->decapsulate({}, flush_out);
            if (next.kind != ResultKind::WriteToNetwork) break;
            emit(*to, next);
          }
        }
      }
      in_flight.clear();
      const bool unanswered = a->peer_unanswered();
      if (unanswered && !unanswered_at) unanswered_at = now;
      if (!unanswered && unanswered_at && !answering_at) answering_at = now;
      clock->advance(tick);
    }
    if (!c.unanswered_at) {
      EXPECT_FALSE(unanswered_at) << "read as unanswered after " << unanswered_at->count() / 1e9 << " s";
      continue;
    }
    ASSERT_TRUE(unanswered_at) << "never read as unanswered";
    EXPECT_GE(*unanswered_at, *c.unanswered_at - tick);
    EXPECT_LE(*unanswered_at, *c.unanswered_at + tick);
    if (c.answering_by) {
      ASSERT_TRUE(answering_at) << "never read as answering again";
      EXPECT_LE(*answering_at, *c.answering_by);
    } else {
      EXPECT_FALSE(answering_at) << "read as answering again after " << answering_at->count() / 1e9 << " s";
    }
  }
}

TEST_F(TunnelPair, SessionExpiresAfterRejectAfterTime) {
  handshake();
  Bytes old = send(*b, ipv4_packet(40, 1));
  clock->advance(kRejectAfterTime);
  TunnResult late = a->decapsulate(old, out);
  ASSERT_EQ(late.kind, ResultKind::Err);
  EXPECT_EQ(late.error, WireGuardError::ConnectionExpired);
  // B may not send on it any more: the packet waits for a new handshake.
  EXPECT_FALSE(b->has_session());
  TunnResult r = b->encapsulate(ipv4_packet(40, 2), out);
  ASSERT_EQ(r.kind, ResultKind::WriteToNetwork);
  Bytes initiation = bytes_of(r);
  ASSERT_EQ(initiation.size(), 148u);
  // B initiates this time; the queued packet reaches A once it completes.
  Bytes response = bytes_of(a->decapsulate(initiation, out));
  std::vector<Bytes> sent;
  deliver(*b, response, &sent);
  ASSERT_EQ(sent.size(), 1u);
  TunnResult got = a->decapsulate(sent[0], out);
  ASSERT_EQ(got.kind, ResultKind::WriteToTunnelV4);
  EXPECT_EQ(bytes_of(got), ipv4_packet(40, 2));
}

TEST_F(TunnelPair, KeysAreWipedAfterThreeRejectTimes) {
  handshake();
  Bytes old = send(*a, ipv4_packet(40, 1));
  for (int tick = 0; tick < 4 * 3 * 180 + 4; ++tick) {
    clock->advance(milliseconds(250));
    TunnResult r = b->update_timers(out);
    ASSERT_NE(r.kind, ResultKind::Err);
  }
  TunnResult r = b->decapsulate(old, out);
  ASSERT_EQ(r.kind, ResultKind::Err);
  EXPECT_EQ(r.error, WireGuardError::NoCurrentSession);
}

TEST_F(TunnelPair, CookieReplyMakesTheNextInitiationCarryMac2) {
  CookieGenerator under_load(public_key_from_private(b_key));
  const Bytes source = {192, 0, 2, 1, 0xca, 0x6c};
  Bytes first = bytes_of(a->format_handshake_initiation(out, false));
  EXPECT_FALSE(under_load.mac2_valid(first, kInitiationMac2Offset, source, clock->now()));
  Mac mac1;
  std::memcpy(mac1.data(), first.data() + kInitiationMac1Offset, 16);
  const std::uint32_t sender = first[4] | first[5] << 8 | first[6] << 16 | first[7] << 24;

  std::array<std::uint8_t, kCookieReplySize> reply{};
  under_load.write_reply(reply, sender + 1, mac1, source, clock->now());
  TunnResult wrong = a->decapsulate(Bytes(reply.begin(), reply.end()), out);
  ASSERT_EQ(wrong.kind, ResultKind::Err);
  EXPECT_EQ(wrong.error, WireGuardError::WrongIndex);

  under_load.write_reply(reply, sender, mac1, source, clock->now());
  Bytes damaged(reply.begin(), reply.end());
  damaged[40] ^= 1;
  TunnResult bad = a->decapsulate(damaged, out);
  ASSERT_EQ(bad.kind, ResultKind::Err);
  EXPECT_EQ(bad.error, WireGuardError::InvalidAeadTag);

  EXPECT_EQ(a->decapsulate(Bytes(reply.begin(), reply.end()), out).kind, ResultKind::Done);
  clock->advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  TunnResult again = a->update_timers(out);
  ASSERT_EQ(again.kind, ResultKind::WriteToNetwork);
  Bytes second = bytes_of(again);
  EXPECT_TRUE(under_load.mac2_valid(second, kInitiationMac2Offset, source, clock->now()));
  EXPECT_FALSE(under_load.mac2_valid(second, kInitiationMac2Offset, Bytes{192, 0, 2, 2, 0xca, 0x6c}, clock->now()));
  // The peer itself still takes the initiation that carries mac2.
  EXPECT_EQ(b->decapsulate(second, out).kind, ResultKind::WriteToNetwork);
  // The cookie goes stale after two minutes: mac2 is zero again.
  clock->advance(kCookieRefreshTime);
  Bytes third = bytes_of(a->format_handshake_initiation(out, true));
  EXPECT_EQ(Bytes(third.begin() + kInitiationMac2Offset, third.end()), Bytes(16, 0));
}

TEST_F(TunnelPair, SmallOutputBufferIsAnError) {
  std::array<std::uint8_t, 100> small{};
  TunnResult r = a->format_handshake_initiation(small, false);
  ASSERT_EQ(r.kind, ResultKind::Err);
  EXPECT_EQ(r.error, WireGuardError::DestinationBufferTooSmall);
  handshake();
  Bytes p = ipv4_packet(100, 1);
  r = a->encapsulate(p, std::span<std::uint8_t>(small.data(), 100 + 16 + 16 - 1));
  ASSERT_EQ(r.kind, ResultKind::Err);
  EXPECT_EQ(r.error, WireGuardError::DestinationBufferTooSmall);
  Bytes d = send(*a, p);
  r = b->decapsulate(d, std::span<std::uint8_t>(small.data(), 99));
  ASSERT_EQ(r.kind, ResultKind::Err);
  EXPECT_EQ(r.error, WireGuardError::DestinationBufferTooSmall);
  // The datagram was not consumed by the failure.
  EXPECT_EQ(b->decapsulate(d, out).kind, ResultKind::WriteToTunnelV4);
}

TEST_F(TunnelPair, CrossingInitiationsStillEndInASession) {
  Bytes from_a = bytes_of(a->encapsulate(ipv4_packet(40, 1), out));
  Bytes from_b = bytes_of(b->encapsulate(ipv4_packet(40, 2), out));
  ASSERT_EQ(from_a.size(), 148u);
  ASSERT_EQ(from_b.size(), 148u);
  // Both initiations cross on the wire; each side answers the other's.
  Bytes answer_b = bytes_of(b->decapsulate(from_a, out));
  Bytes answer_a = bytes_of(a->decapsulate(from_b, out));
  std::vector<Bytes> sent_a, sent_b;
  deliver(*a, answer_b, &sent_a);
  deliver(*b, answer_a, &sent_b);
  for (const Bytes& d : sent_a) deliver(*b, d);
  for (const Bytes& d : sent_b) deliver(*a, d);
  // Each side's answer to the other wiped its own initiation, so neither
  // holds a usable session. No side initiates again before REKEY_TIMEOUT...
  EXPECT_EQ(pump(kRekeyTimeout - milliseconds(250)), 0);
  EXPECT_FALSE(a->has_session());
  // ...and then the first retransmit settles it.
  EXPECT_GE(pump(kRekeyTimeoutJitterMax + milliseconds(500)), 1);
  EXPECT_TRUE(a->has_session());
  EXPECT_TRUE(b->has_session());
  expect_carried(*a, *b, ipv4_packet(44, 3), ResultKind::WriteToTunnelV4);
  expect_carried(*b, *a, ipv4_packet(44, 4), ResultKind::WriteToTunnelV4);
}

TEST_F(TunnelPair, SessionAnsweredJustBeforeOurOwnHandshakeStaysReceivable) {
  // B answers A's initiation; A's confirming packet is lost.
  Bytes answer = bytes_of(b->decapsulate(bytes_of(a->format_handshake_initiation(out, false)), out));
  ASSERT_EQ(a->decapsulate(answer, out).kind, ResultKind::WriteToNetwork);
  // B, with nothing confirmed, starts its own handshake for a packet; A
  // answers, and B's first packet on it is lost as well.
  Bytes initiation = bytes_of(b->encapsulate(ipv4_packet(40, 2), out));
  ASSERT_EQ(initiation.size(), 148u);
  Bytes answer_a = bytes_of(a->decapsulate(initiation, out));
  ASSERT_EQ(b->decapsulate(answer_a, out).kind, ResultKind::WriteToNetwork);
  // A still sends on the session B answered first: B must take it.
  expect_carried(*a, *b, ipv4_packet(44, 3), ResultKind::WriteToTunnelV4);
  expect_carried(*b, *a, ipv4_packet(44, 4), ResultKind::WriteToTunnelV4);
  expect_carried(*a, *b, ipv4_packet(44, 5), ResultKind::WriteToTunnelV4);
}

// Ten minutes of traffic at one packet per 250 ms, driven the way the packet
// loop drives the object (one decapsulate per datagram, timers every 250 ms;
// the two sides tick half a period apart, as two machines would). When both
// sides have data from the start their first initiations cross. Whoever
// starts and whichever way the data flows, the tunnel comes up, rekeys
// without a gap, never sends initiations closer than REKEY_TIMEOUT, and
// delivers every packet exactly once.
TEST_F(TunnelPair, LongLivedTunnelKeepsCarryingData) {
  struct Case {
    const char* name;
    bool a_sends, b_sends, b_starts;
  };
  const std::vector<Case> cases = {
      {"both ways, A starts", true, true, false}, {"both ways, B starts", true, true, true},
      {"A to B, A starts", true, false, false},   {"A to B, B starts", true, false, true},
      {"B to A, A starts", false, true, false},   {"B to A, B starts", false, true, true},
  };
  const auto duration = std::chrono::minutes(10);
  const auto settle = kKeepaliveTimeout + kRekeyTimeout;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Tunnel* side[2] = {a.get(), b.get()};
    const bool sends[2] = {c.a_sends, c.b_sends};
    const int starter = c.b_starts ? 1 : 0;
    std::vector<std::pair<int, Bytes>> in_flight;  // (destination, datagram)
    std::uint32_t sent_count[2] = {0, 0};
    std::vector<int> seen[2];  // per sender: how often each packet arrived
    std::optional<std::chrono::nanoseconds> last_initiation[2];
    std::chrono::nanoseconds last_arrival[2]{}, worst_gap[2]{};
    int initiations = 0;
    std::chrono::nanoseconds now{0};
    auto emit = [&](int from, const TunnResult& r) {
      if (r.kind != ResultKind::WriteToNetwork) return;
      if (r.packet.size() == kInitiationSize) {
        ++initiations;
        if (last_initiation[from]) {
          EXPECT_GE(now - *last_initiation[from], kRekeyTimeout) << "side " << from;
        }
        last_initiation[from] = now;
      }
      in_flight.emplace_back(1 - from, bytes_of(r));
    };
    emit(starter, side[starter]->format_handshake_initiation(out, false));
    for (int step = 0; now < duration; ++step, now += milliseconds(125)) {
      clock->advance(milliseconds(125));
      const int s = (1 - starter + step) % 2;  // the other side acts first
      if (sends[s]) {
        Bytes p = ipv4_packet(100, static_cast<std::uint8_t>(s));
        std::memcpy(p.data() + 20, &sent_count[s], 4);
        ++sent_count[s];
        emit(s, side[s]->encapsulate(p, out));
      }
      emit(s, side[s]->update_timers(out));
      for (std::size_t i = 0; i < in_flight.size() && i < 1000; ++i) {
        auto [to, datagram] = in_flight[i];
        TunnResult r = side[to]->decapsulate(datagram, out);
        emit(to, r);
        if (r.kind != ResultKind::WriteToTunnelV4) continue;
        const int from = 1 - to;
        std::uint32_t n = 0;
        std::memcpy(&n, r.packet.data() + 20, 4);
        if (seen[from].size() <= n) seen[from].resize(n + 1, 0);
        ++seen[from][n];
        if (now > settle) worst_gap[from] = std::max(worst_gap[from], now - last_arrival[from]);
        last_arrival[from] = now;
      }
      in_flight.clear();
    }
    for (int s = 0; s < 2; ++s) {
      if (!sends[s]) continue;
      SCOPED_TRACE(s == 0 ? "from A" : "from B");
      EXPECT_EQ(seen[s].size(), sent_count[s]);
      EXPECT_EQ(std::count(seen[s].begin(), seen[s].end(), 1), static_cast<long>(seen[s].size()));
      EXPECT_LE(worst_gap[s], seconds(1));
    }
    // About one handshake per REKEY_AFTER_TIME, and a crossing at the start.
    EXPECT_LE(initiations, duration / kRekeyAfterTime + 4);
  }
}

TEST_F(TunnelPair, QueuedPacketTooBigForTheBufferIsDroppedNotStuck) {
  Bytes big = ipv4_packet(3000, 1), small = ipv4_packet(40, 2);
  Bytes initiation = bytes_of(a->encapsulate(big, out));
  EXPECT_EQ(a->encapsulate(small, out).kind, ResultKind::Done);
  Bytes response = bytes_of(b->decapsulate(initiation, out));
  std::array<std::uint8_t, 1500> mtu_buffer{};
  TunnResult r = a->decapsulate(response, mtu_buffer);
  ASSERT_EQ(r.kind, ResultKind::Err);
  EXPECT_EQ(r.error, WireGuardError::DestinationBufferTooSmall);
  TunnResult next = a->decapsulate({}, mtu_buffer);
  ASSERT_EQ(next.kind, ResultKind::WriteToNetwork);
  TunnResult got = b->decapsulate(bytes_of(next), out);
  ASSERT_EQ(got.kind, ResultKind::WriteToTunnelV4);
  EXPECT_EQ(bytes_of(got), small);
  EXPECT_EQ(a->decapsulate({}, mtu_buffer).kind, ResultKind::Done);
}

// Wall time that a test sets back (as a time service may) or holds still
// (a coarse clock), while steady time runs on.
class SettableWallClock final : public Clock {
 public:
  Steady::time_point now() const override { return steady; }
  System::time_point system_now() const override { return wall; }
  boost::asio::awaitable<void> sleep_until(Steady::time_point) override { co_return; }
  Steady::time_point steady{std::chrono::hours(1000)};
  System::time_point wall{};
};

TEST(TunnelTimestamps, InitiationsStayNewerWhenTheWallClockGoesBackOrStandsStill) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    nanoseconds start_fraction;
    nanoseconds wall_step;
  };
  const std::vector<Case> cases = {
      {"set back an hour", nanoseconds(0), -std::chrono::hours(1)},
      {"standing still", nanoseconds(5), nanoseconds(0)},
      {"standing still just before a whole second", nanoseconds(999'999'999), nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<SettableWallClock>();
    clock->wall = Clock::System::time_point(
        std::chrono::duration_cast<Clock::System::duration>(seconds(1'700'000'000) + c.start_fraction));
    const Key a_key = generate_private_key(), b_key = generate_private_key();
    auto a = std::move(*Tunnel::create(a_key, public_key_from_private(b_key), 1, clock));
    auto b = std::move(*Tunnel::create(b_key, public_key_from_private(a_key), 2, clock));
    std::array<std::uint8_t, 2048> out{};
    for (int i = 0; i < 3; ++i) {
      TunnResult init = a->format_handshake_initiation(out, true);
      ASSERT_EQ(init.kind, ResultKind::WriteToNetwork);
      TunnResult r = b->decapsulate(bytes_of(init), out);
      ASSERT_EQ(r.kind, ResultKind::WriteToNetwork) << "initiation " << i << ": " << error_name(r.error);
      clock->steady += seconds(1);
      clock->wall += std::chrono::duration_cast<Clock::System::duration>(c.wall_step);
    }
  }
}

TEST(TunnelCreate, RefusesLowOrderPeerKey) {
  auto clock = std::make_shared<ManualClock>();
  auto t = Tunnel::create(generate_private_key(), Key{}, 0, clock);
  EXPECT_FALSE(t.has_value());
}

TEST(Keys, PublicKeyAndGeneratedPrivateKey) {
  Key alice{};
  const std::uint8_t rfc[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  std::memcpy(alice.data(), rfc, 32);
  Key pub = public_key_from_private(alice);
  EXPECT_EQ(pub[0], 0x85);
  EXPECT_EQ(pub[31], 0x6a);
  Key k1 = generate_private_key(), k2 = generate_private_key();
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1[0] & 7, 0);
  EXPECT_EQ(k1[31] & 0xc0, 0x40);
}

}  // namespace
}  // namespace quorvel::wireguard
