/*
 * Checks the bonding wire format against golden bytes and edge cases: control frames are built and
 * decoded back, data headers round-trip, decoding rejects short, mis-tagged or out-of-range input,
 * and the UTF-8 check is probed directly. Expected bytes are written as spaced hex and read by
 * hex(), so each field shows in its own group.
 */
#include "tunnel/bonding/wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::bonding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spaces are skipped one at a time and each following character pair is one byte, so "B0 02 0001"
// yields B0, 02, 00, 01. A lone trailing digit is dropped by the i + 1 bound.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Sixteen distinct bytes, A0 through AF, so the golden announce frames show the token's bytes in
// order.
SessionToken token() {
  SessionToken t;
  for (int i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(0xA0 + i);
  return t;
}

struct Golden {
  const char* what;
  std::uint16_t channel;
  ControlMessage message;
  const char* frame;  // header, then body
};

TEST(WireFormatTest, ControlFramesMatchTheirGoldenBytes) {
  // Header fields are big-endian and body fields little-endian. The ping body is variant 02000000,
  // channel 0100 and 16909060 = 0x01020304 as 04030201: 10 bytes, hence payload_len 000A. An
  // announce body is 38 bytes plus the name, so "wlan0" gives 43 = 0x2B, and channel 258 is 0102
  // in the header but 0201 in the body.
  const Golden cases[] = {
      {"ping", 1, Ping{1, 16909060},
       "B0 02 0001 00000000 00000000 000A 0000  02000000 0100 04030201"},
      {"pong", 2, Pong{2, 0x11223344, 0x55667788},
       "B0 02 0002 00000000 00000000 000E 0000  03000000 0200 44332211 88776655"},
      {"notice", 7, ChannelNotice{7}, "B0 02 0007 00000000 00000000 0006 0000  01000000 0700"},
      {"announce on channel 258", 258,
       ChannelAnnounce{token(), ChannelInfo{258, "wlan0", InterfaceType::WiFi}, BondingMode::Speed},
       "B0 02 0102 00000000 00000000 002B 0000  00000000 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF 0201 "
       "0500000000000000 776C616E30 01000000 00000000"},
      {"announce, empty name, quality", 3,
       ChannelAnnounce{token(), ChannelInfo{3, "", InterfaceType::Unknown}, BondingMode::Quality},
       "B0 02 0003 00000000 00000000 0026 0000  00000000 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF 0300 "
       "0000000000000000 03000000 02000000"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes expected = hex(c.frame);
    EXPECT_EQ(build_control_frame(c.channel, c.message), expected);
    auto header = decode_header(expected);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->channel_id, c.channel);
    EXPECT_EQ(header->flags, kFlagControl);
    // decode_header never compares this field with the data, so only the built frame can get it
    // right.
    EXPECT_EQ(header->payload_len, expected.size() - kHeaderSize);
    auto decoded = decode_control_message(std::span(expected).subspan(kHeaderSize));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(WireFormatTest, DataHeaderIsBigEndianAndRoundTrips) {
  PacketHeader h{kMagic, kFlagDuplicate, 0xBEEF, 0x01020304, 0xA1A2A3A4, 1500, 0x0B0C};
  // Four spare 0xEE bytes show that only the front 16 are written. 1500 appears as 05DC, and the
  // reserved fields travel as given.
  Bytes buffer(20, 0xEE);
  ASSERT_FALSE(encode_header(h, buffer));
  EXPECT_EQ(buffer, hex("B0 01 BEEF 01020304 A1A2A3A4 05DC 0B0C EEEEEEEE"));
  EXPECT_EQ(decode_header(buffer).value(), h);
}

TEST(WireFormatTest, HeaderErrors) {
  struct Case {
    const char* what;
    Bytes data;
    IoError error;
  };
  // The first case is both short and wrongly tagged; its EOF error shows that the length is tested
  // before the magic byte.
  const Case cases[] = {
      {"15 bytes, bad magic too", Bytes(15, 0x00), {IoErrorKind::UnexpectedEof, "Data too short for header"}},
      {"empty", {}, {IoErrorKind::UnexpectedEof, "Data too short for header"}},
      {"magic B1", hex("B1000000000000000000000000000000"), {IoErrorKind::InvalidData, "Invalid magic byte"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_header(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  Bytes small(15, 0x5A);
  auto error = encode_header(PacketHeader{}, small);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (IoError{IoErrorKind::InvalidInput, "Buffer too small for header"}));
  EXPECT_EQ(small, Bytes(15, 0x5A)) << "a failed encode writes nothing";
}

TEST(WireFormatTest, HeaderDecodeKeepsLowFlagBitsAndIgnoresTheDataLength) {
  // 0xFF comes back as 0x07. The last header claims 0x03E8 = 1000 payload bytes with none present
  // and still decodes.
  auto h = decode_header(hex("B0FF0001000000000000000000000000"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 0x07);
  EXPECT_TRUE(decode_header(hex("B0060001000000000000000000000000"))->flags & kFlagControl);
  auto longer = decode_header(hex("B0000001000000000000000003E80000"));
  ASSERT_TRUE(longer) << "payload_len beyond the data is the receiver's test";
  EXPECT_EQ(longer->payload_len, 1000);
}

TEST(WireFormatTest, ControlDecodeFailuresAndTrailingBytes) {
  // The two junk bytes after the 14-byte pong are ignored rather than rejected.
  Bytes pong_then_junk = encode_control_message(Pong{9, 1, 2});
  pong_then_junk.insert(pong_then_junk.end(), {0xDE, 0xAD});
  EXPECT_EQ(decode_control_message(pong_then_junk).value(), ControlMessage(Pong{9, 1, 2}));

  Bytes announce = encode_control_message(
      ChannelAnnounce{token(), ChannelInfo{1, "eth0", InterfaceType::Ethernet}, BondingMode::Speed});
  auto with = [&](std::size_t offset, std::uint8_t value) {
    Bytes b = announce;
    b[offset] = value;
    return b;
  };
  // The "eth0" announce lays out as index 0-3, token 4-19, channel 20-21, an 8-byte name length at
  // 22-29, the name at 30-33, the interface type at 34-37 and the mode at 38-41.
  const std::size_t type_at = 30 + 4, mode_at = 34 + 4;
  struct Case {
    const char* what;
    Bytes data;
  };
  // Byte 22 is the name length's low byte, so 0x50 asks for 80 name bytes. Byte 29 is its high
  // byte, so 0xFF gives a length near 2^64, which must fail as well.
  const Case cases[] = {
      {"three bytes", {0x02, 0x00, 0x00}},
      {"variant 4", hex("04000000 0100")},
      {"ping cut short", hex("02000000 0100 0403")},
      {"interface type 4", with(type_at, 4)},
      {"mode 3", with(mode_at, 3)},
      {"name not UTF-8", with(30, 0xFF)},
      {"name length past the end", with(22, 0x50)},
      {"name length near 2^64", with(29, 0xFF)},
      {"announce without its mode", Bytes(announce.begin(), announce.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode_control_message(c.data));
  }
}

TEST(WireFormatTest, Utf8Validation) {
  auto valid = [](std::string s) { return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); };
  EXPECT_TRUE(valid("Wi-Fi \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb6"));
  EXPECT_FALSE(valid("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid("\xe2\x82"));          // cut short
  EXPECT_FALSE(valid("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace quorvel::bonding
