/*
 * Checks that a source's cookie stays the same within the refresh time and differs between two
 * sources. It also checks that mac2 keyed with the cookie is accepted only for that source and
 * only before the secret rotates.
 */
#include "tunnel/wireguard/cookie.h"

#include <gtest/gtest.h>

#include <vector>

#include "tunnel/wireguard/constants.h"

namespace quorvel::wireguard {
namespace {

TEST(CookieGenerator, CookieIsBoundToTheSourceAndRotates) {
  Bytes32 own{};
  own[0] = 9;
  CookieGenerator gen(x25519_public_key(own));
  const std::vector<std::uint8_t> source = {192, 0, 2, 7, 0x12, 0x34};
  const std::vector<std::uint8_t> other = {192, 0, 2, 8, 0x12, 0x34};
  const Instant t0{std::chrono::hours(100)};
  // This first cookie_for call creates the secret, so t0 is the rotation reference.
  const Mac c0 = gen.cookie_for(source, t0);
  // One second short of the refresh time the secret is kept and the same cookie comes back.
  EXPECT_EQ(gen.cookie_for(source, t0 + kCookieRefreshTime - std::chrono::seconds(1)), c0);
  EXPECT_NE(gen.cookie_for(other, t0), c0);
  // A message keyed with a cookie stops being accepted once the secret changes.
  std::vector<std::uint8_t> message(kInitiationSize, 0x5a);
  // mac2 covers the first 132 bytes, computed the same way the generator checks it.
  const Mac mac2 = mac(c0, {std::span<const std::uint8_t>(message).first(kInitiationMac2Offset)});
  std::copy(mac2.begin(), mac2.end(), message.begin() + kInitiationMac2Offset);
  EXPECT_TRUE(gen.mac2_valid(message, kInitiationMac2Offset, source, t0));
  EXPECT_FALSE(gen.mac2_valid(message, kInitiationMac2Offset, other, t0));
  // At exactly t0 + kCookieRefreshTime, refresh's >= comparison makes a new secret, so c0 stops
  // matching.
  EXPECT_FALSE(gen.mac2_valid(message, kInitiationMac2Offset, source, t0 + kCookieRefreshTime));
}

}  // namespace
}  // namespace quorvel::wireguard
