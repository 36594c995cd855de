/*
 * Encodes and decodes the link's frames: a fixed header with big-endian fields, and control
 * message bodies with little-endian integers. BodyWriter appends fields to a growing vector.
 * BodyReader consumes them in order and fails as soon as too few bytes remain, which
 * decode_control_message reports as a truncated message. build_control_frame encodes the body
 * first so the header can carry its length. is_valid_utf8 guards the one free-text field, the
 * channel name.
 */
#include "tunnel/bonding/wire_format.h"

#include <cstring>

namespace quorvel::bonding {
namespace {

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

class BodyWriter {
 public:
  explicit BodyWriter(std::size_t size) { out_.reserve(size); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // Least significant byte first: the u16 value 0x0102 is written as 02 01.
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool u16(std::uint16_t& v) { return le(v, 2); }
  bool u32(std::uint32_t& v) { return le(v, 4); }
  bool u64(std::uint64_t& v) { return le(v, 8); }
  bool bytes(std::uint8_t* out, std::size_t n) {
    // pos_ never passes the size, so the subtraction cannot wrap.
    if (data_.size() - pos_ < n) return false;
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // A view of the next n bytes; false when fewer remain.
  bool view(std::uint64_t n, std::span<const std::uint8_t>& out) {
    // n stays 64-bit in the comparison, so a length read from the wire that exceeds the remaining
    // bytes fails before any cast to size_t.
    if (data_.size() - pos_ < n) return false;
    out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  template <typename T>
  bool le(T& v, int width) {
    if (data_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    std::uint64_t acc = 0;
    // The bytes 02 01 rebuild 0x0102.
    for (int i = 0; i < width; ++i) acc |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    v = static_cast<T>(acc);
    pos_ += width;
    return true;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

IoError short_body() { return {IoErrorKind::UnexpectedEof, "Control message truncated"}; }
IoError bad_value(const char* what) { return {IoErrorKind::InvalidData, what}; }

}  // namespace

std::optional<IoError> encode_header(const PacketHeader& h, std::span<std::uint8_t> buffer) {
  if (buffer.size() < kHeaderSize) return IoError{IoErrorKind::InvalidInput, "Buffer too small for header"};
  // Fields go at offsets 0, 1, 2, 4, 8, 12 and 14, and multi-byte fields are big-endian: seq
  // 0x01020304 is written as 01 02 03 04.
  std::uint8_t* p = buffer.data();
  p[0] = h.magic;
  p[1] = h.flags;
  put_be16(p + 2, h.channel_id);
  put_be32(p + 4, h.seq);
  put_be32(p + 8, h.reserved1);
  put_be16(p + 12, h.payload_len);
  put_be16(p + 14, h.reserved2);
  return std::nullopt;
}

IoResult<PacketHeader> decode_header(std::span<const std::uint8_t> data) {
  if (data.size() < kHeaderSize) return IoError{IoErrorKind::UnexpectedEof, "Data too short for header"};
  // Only the magic byte is checked; the reserved fields are read as they are.
  if (data[0] != kMagic) return IoError{IoErrorKind::InvalidData, "Invalid magic byte"};
  PacketHeader h;
  h.magic = data[0];
  // Only the low three flag bits are kept; the others are dropped.
  h.flags = data[1] & 0x07;
  h.channel_id = get_be16(&data[2]);
  h.seq = get_be32(&data[4]);
  h.reserved1 = get_be32(&data[8]);
  h.payload_len = get_be16(&data[12]);
  h.reserved2 = get_be16(&data[14]);
  return h;
}

std::vector<std::uint8_t> encode_control_message(const ControlMessage& message) {
  struct Encode {
    // Each body starts with a u32 tag that decode_control_message switches on: 0 is announce, 1
    // notice, 2 ping and 3 pong. The name is written as a u64 length followed by its bytes.
    std::vector<std::uint8_t> operator()(const ChannelAnnounce& m) const {
      BodyWriter w(38 + m.channel.name.size());
      w.u32(0);
      w.bytes(m.session_token.data(), m.session_token.size());
      w.u16(m.channel.id);
      w.u64(m.channel.name.size());
      w.bytes(m.channel.name.data(), m.channel.name.size());
      // Enums go out as u32 copies of their wire values.
      w.u32(static_cast<std::uint32_t>(m.channel.interface_type));
      w.u32(static_cast<std::uint32_t>(m.mode));
      return w.take();
    }
    std::vector<std::uint8_t> operator()(const ChannelNotice& m) const {
      BodyWriter w(6);
      w.u32(1);
      w.u16(m.channel_id);
      return w.take();
    }
    std::vector<std::uint8_t> operator()(const Ping& m) const {
      BodyWriter w(10);
      w.u32(2);
      w.u16(m.channel_id);
      w.u32(m.client_timestamp_us);
      return w.take();
    }
    std::vector<std::uint8_t> operator()(const Pong& m) const {
      BodyWriter w(14);
      w.u32(3);
      w.u16(m.channel_id);
      w.u32(m.server_timestamp_us);
      w.u32(m.client_timestamp_us);
      return w.take();
    }
  };
  return std::visit(Encode{}, message);
}

IoResult<ControlMessage> decode_control_message(std::span<const std::uint8_t> data) {
  BodyReader r(data);
  std::uint32_t variant = 0;
  if (!r.u32(variant)) return short_body();
  switch (variant) {
    case 0: {
      ChannelAnnounce m;
      std::uint64_t name_len = 0;
      std::span<const std::uint8_t> name;
      std::uint32_t type = 0, mode = 0;
      // Reading stops at the first missing field. A name length beyond the remaining bytes also
      // counts as truncation.
      if (!r.bytes(m.session_token.data(), m.session_token.size()) || !r.u16(m.channel.id) || !r.u64(name_len) ||
          !r.view(name_len, name) || !r.u32(type))
        return short_body();
      // 3 and 2 are the highest InterfaceType and BondingMode values. The type is checked before
      // mode is read, so a body with a bad type and no mode reports the bad type.
      if (type > 3) return bad_value("Unknown interface type");
      if (!r.u32(mode)) return short_body();
      if (mode > 2) return bad_value("Unknown bonding mode");
      // UTF-8 is checked last, once every field is known to be present. No case examines the bytes
      // after the last field.
      if (!is_valid_utf8(name)) return bad_value("Channel name is not valid UTF-8");
      m.channel.name.assign(name.begin(), name.end());
      m.channel.interface_type = static_cast<InterfaceType>(type);
      m.mode = static_cast<BondingMode>(mode);
      return ControlMessage{std::move(m)};
    }
    case 1: {
      ChannelNotice m;
      if (!r.u16(m.channel_id)) return short_body();
      return ControlMessage{m};
    }
    case 2: {
      Ping m;
      if (!r.u16(m.channel_id) || !r.u32(m.client_timestamp_us)) return short_body();
      return ControlMessage{m};
    }
    case 3: {
      Pong m;
      if (!r.u16(m.channel_id) || !r.u32(m.server_timestamp_us) || !r.u32(m.client_timestamp_us)) return short_body();
      return ControlMessage{m};
    }
    default:
      return bad_value("Unknown control message");
  }
}

std::vector<std::uint8_t> build_control_frame(std::uint16_t channel_id, const ControlMessage& message) {
  std::vector<std::uint8_t> body = encode_control_message(message);
  // Sized to header plus body, so encode_header's size check always passes.
  std::vector<std::uint8_t> frame(kHeaderSize + body.size(), 0);
  PacketHeader h;
  h.flags = kFlagControl;
  h.channel_id = channel_id;
  h.payload_len = static_cast<std::uint16_t>(body.size());  // control bodies are small
  (void)encode_header(h, frame);                            // the buffer is always long enough
  std::memcpy(frame.data() + kHeaderSize, body.data(), body.size());
  return frame;
}

bool is_valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // The lead byte sets the number of continuation bytes: 110xxxxx needs 1, 1110xxxx needs 2 and
    // 11110xxx needs 3. Its low bits start the code point. A 10xxxxxx byte, or one from 0xF8 up,
    // cannot start a sequence.
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    // The remaining count includes the lead byte, so it must exceed n. A lone 0xC3 at the end
    // leaves 1, which is not more than 1, so it fails.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and surrogates. E2 82 AC builds 0x20AC, which
    // is at least 0x800, and passes; C0 80 builds 0, which is below 0x80, and fails.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace quorvel::bonding
