/*
 * Decodes and re-encodes HTTP bodies in identity, brotli, gzip and raw deflate. decompress_body
 * and recompress_body pick a coder by the encoding text, and each coder streams through a fixed
 * stack buffer into an Output. Output reports its growth to the caller's CodecMemory, and
 * CoderMemory sends the zlib and brotli libraries' own allocations to the same CodecMemory. Each
 * decoder checks max_decoded before it appends a chunk, so a small compressed body fails as soon
 * as its output would pass the cap.
 */
#include "adblock/proxy/body_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvel::adblock::proxy {

namespace {

constexpr std::size_t kZlibBuffer = 32768;
constexpr std::size_t kBrotliBuffer = 4096;
constexpr std::string_view kBudgetSpent = "decoded body exceeds the memory budget";

// Every error is the coder's fixed message, then ": ", then the cause, so tests can match on the
// message as a prefix.
AppError failure(std::string_view message, std::string_view cause) {
  return AppError::other(fmt::format("{}: {}", message, cause));
}

std::string zlib_cause(int code, const z_stream& stream) {
  // zlib's own message is preferred when it set one; the switch only covers codes returned without
  // a message.
  if (stream.msg != nullptr) return stream.msg;
  switch (code) {
    case Z_BUF_ERROR: return "unexpected end of data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_DATA_ERROR: return "invalid data";
    default: return fmt::format("zlib error {}", code);
  }
}

// A coding's output: grown by doubling, each larger copy counted before it
// is made (while the old one is still held) and the old one given back
// after.
class Output {
 public:
  Output(CodecMemory* memory, std::size_t headroom) : memory_(memory), headroom_(headroom) {}
  // False: the memory was refused.
  bool room_for(std::size_t more) {
    // headroom is counted on every call, not only the first, so the spare room past the text is
    // kept as the text grows.
    const std::size_t needed = text_.size() + more + headroom_;
    if (needed <= counted_) return true;
    // Example: empty output asked for 10 bytes takes max(10, 0, 65536) = 65536. At 65536 bytes
    // holding another 32768, it needs 98304 and takes max(98304, 131072, 65536) = 131072.
    const std::size_t next = std::max({needed, 2 * counted_, kFirstRoom});
    // take() comes before reserve() and give() after it, because reserve copies into a new block
    // while the old one still exists, so both sizes are briefly held.
    if (memory_ && !memory_->take(next)) return false;
    text_.reserve(next);
    if (memory_) memory_->give(counted_);
    counted_ = next;
    return true;
  }
  void append(const void* data, std::size_t size) { text_.append(static_cast<const char*>(data), size); }
  std::size_t size() const { return text_.size(); }
  // counted_ is not given back, so the returned string stays counted against the caller's memory.
  std::string take() { return std::move(text_); }

 private:
  static constexpr std::size_t kFirstRoom = 64 * 1024;
  CodecMemory* memory_;
  std::size_t headroom_;
  std::size_t counted_ = 0;
  std::string text_;
};

// The coders' own allocations, counted through the caller's memory; each
// block carries its size in front of it.
struct CoderMemory {
  CodecMemory* memory = nullptr;
  bool forced = false;  // refusals are counted anyway (the coder cannot take a no)
  bool refused = false;

  // 16 bytes hold the block's total size and keep the returned address 16-byte aligned after a
  // malloc'd start. Example: allocate(100) takes 116 and later gives back 116.
  static constexpr std::size_t kHeader = 16;
  void* allocate(std::size_t bytes) {
    const std::size_t total = bytes + kHeader;
    if (!memory->take(total)) {
      refused = true;
      if (!forced) return nullptr;
      // refused stays set even when forced, so the caller can still see that the budget was passed
      // after the coder carries on.
      memory->force(total);
    }
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (block == nullptr) {
      // The counted bytes are returned, so a failed malloc leaves the count as it was.
      memory->give(total);
      return nullptr;
    }
    std::memcpy(block, &total, sizeof total);
    return block + kHeader;
  }
  void release(void* address) {
    if (address == nullptr) return;
    auto* block = static_cast<unsigned char*>(address) - kHeader;
    std::size_t total = 0;
    std::memcpy(&total, block, sizeof total);
    std::free(block);
    memory->give(total);
  }
};

voidpf zlib_alloc(voidpf opaque, uInt items, uInt size) {
  // The product is formed in size_t so two uInt factors cannot wrap before reaching allocate.
  return static_cast<CoderMemory*>(opaque)->allocate(std::size_t{items} * size);
}
void zlib_free(voidpf opaque, voidpf address) { static_cast<CoderMemory*>(opaque)->release(address); }
void* brotli_alloc(void* opaque, std::size_t size) { return static_cast<CoderMemory*>(opaque)->allocate(size); }
void brotli_free(void* opaque, void* address) { static_cast<CoderMemory*>(opaque)->release(address); }

void count_through(z_stream& stream, CoderMemory& coder) {
  // With no CodecMemory, zalloc and zfree stay null, so zlib uses its default allocator.
  if (coder.memory == nullptr) return;
  stream.zalloc = zlib_alloc;
  stream.zfree = zlib_free;
  stream.opaque = &coder;
}

// The decoded size a gzip body's trailer states (that of its last member).
std::size_t gzip_stated_size(std::string_view body) {
  // 18 bytes is the smallest gzip member (10-byte header plus 8-byte trailer); anything shorter
  // gives 0, which reserves nothing.
  if (body.size() < 18) return 0;
  const auto* tail = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
  // ISIZE is little-endian and modulo 2^32. Example: trailing bytes 00 10 00 00 give 4096. With
  // several members only the last one's size is read, so the value only sizes the first
  // reservation.
  return tail[0] | (tail[1] << 8) | (tail[2] << 16) | (std::size_t{tail[3]} << 24);
}

struct Inflater {
  z_stream stream{};
  bool ready = false;
  Inflater(int window_bits, CoderMemory& coder) {
    count_through(stream, coder);
    // ready guards inflateEnd, so the destructor only tears down a stream that was set up.
    ready = inflateInit2(&stream, window_bits) == Z_OK;
  }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

// Inflates `input` whole. Gzip (`window_bits` 16 + 15) may hold several
// members one after the other; raw deflate is one stream. Anything after the
// last stream is an error.
Result<std::string> inflate_all(std::string_view input, int window_bits, bool members, std::size_t max_decoded,
                                CodecMemory* memory, std::size_t headroom, std::string_view message) {
  // coder is declared before inflater, so it outlives the stream whose frees it counts.
  CoderMemory coder{memory};
  Inflater inflater(window_bits, coder);
  if (!inflater.ready) return failure(message, coder.refused ? kBudgetSpent : "cannot set up the decoder");
  z_stream& s = inflater.stream;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  Output out(memory, headroom);
  if (members) {
    const std::size_t stated = gzip_stated_size(input);
    // A trailer claiming more than max_decoded reserves nothing ahead of time, so a forged size
    // cannot force a huge take().
    if (stated <= max_decoded && !out.room_for(stated)) return failure(message, kBudgetSpent);
  }
  char buffer[kZlibBuffer];
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    const int code = inflate(&s, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - s.avail_out;
    // The cap allows exactly max_decoded bytes: the check is strict greater-than.
    if (out.size() + produced > max_decoded)
      return failure(message, fmt::format("decoded body exceeds {} bytes", max_decoded));
    if (!out.room_for(produced)) return failure(message, kBudgetSpent);
    out.append(buffer, produced);
    if (code == Z_STREAM_END) {
      if (s.avail_in == 0) return out.take();
      if (!members) return failure(message, "data after the end of the stream");
      // With input left after a gzip member ends, the stream is reset and the next bytes are read
      // as another member; trailing garbage then fails as a bad header.
      if (inflateReset(&s) != Z_OK) return failure(message, "cannot reset the decoder");
      continue;
    }
    // All input is consumed and zlib can make no progress without more, so the stream was cut
    // short. Empty input reaches here on the first call.
    if (code == Z_BUF_ERROR && s.avail_in == 0 && produced == 0) return failure(message, "unexpected end of data");
    // When an allocation was refused, zlib's resulting error is reported as the budget being spent
    // rather than as bad data.
    if (code != Z_OK && code != Z_BUF_ERROR) return failure(message, coder.refused ? kBudgetSpent : zlib_cause(code, s));
  }
}

struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater(int window_bits, CoderMemory& coder) {
    count_through(stream, coder);
    // Level 1, memory level 8; window_bits 16 + 15 writes a gzip wrapper and -15 writes bare raw
    // deflate.
    ready = deflateInit2(&stream, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

Result<std::string> deflate_all(std::string_view input, bool gzip, CodecMemory* memory) {
  const std::string_view write_error = gzip ? "Failed to gzip compress body" : "Failed to deflate compress body";
  const std::string_view finish_error =
      gzip ? "Failed to finish gzip compression" : "Failed to finish deflate compression";
  CoderMemory coder{memory};
  Deflater deflater(gzip ? 16 + 15 : -15, coder);
  if (!deflater.ready) return failure(write_error, coder.refused ? kBudgetSpent : "cannot set up the encoder");
  z_stream& s = deflater.stream;
  // A fixed header: no flags, no name, modification time 0, operating
  // system "unknown" (255); zlib writes extra-flags 4 for level 1.
  gz_header header{};
  header.os = 255;
  // deflateSetHeader must be called before the first deflate() to take effect, which is why it
  // comes right after setup.
  if (gzip && deflateSetHeader(&s, &header) != Z_OK) return failure(write_error, "cannot set the header");
  Output out(memory, 0);
  char buffer[kZlibBuffer];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    // Z_FINISH is passed on every call because all input is present; each call writes up to 32768
    // bytes, and Z_OK or Z_BUF_ERROR means more output is pending.
    const int code = deflate(&s, Z_FINISH);
    if (!out.room_for(sizeof buffer - s.avail_out)) return failure(write_error, kBudgetSpent);
    out.append(buffer, sizeof buffer - s.avail_out);
    if (code == Z_STREAM_END) return out.take();
    if (code != Z_OK && code != Z_BUF_ERROR)
      return failure(s.avail_in == 0 ? finish_error : write_error, zlib_cause(code, s));
  }
}

Result<std::string> brotli_decode(std::string_view input, std::size_t max_decoded, CodecMemory* memory,
                                  std::size_t headroom) {
  constexpr std::string_view message = "Failed to decompress brotli body";
  CoderMemory coder{memory};
  // The decoder's destructor frees through brotli_free, so coder is declared first and outlives
  // it.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      memory ? BrotliDecoderCreateInstance(brotli_alloc, brotli_free, &coder)
             : BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
      &BrotliDecoderDestroyInstance);
  if (!state) return failure(message, coder.refused ? kBudgetSpent : "cannot set up the decoder");
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t avail_in = input.size();
  Output out(memory, headroom);
  std::uint8_t buffer[kBrotliBuffer];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const auto code = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = sizeof buffer - avail_out;
    if (out.size() + produced > max_decoded)
      return failure(message, fmt::format("decoded body exceeds {} bytes", max_decoded));
    if (!out.room_for(produced)) return failure(message, kBudgetSpent);
    out.append(buffer, produced);
    switch (code) {
      // SUCCESS with unread input means bytes follow the end of the stream, which is rejected.
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return failure(message, "data after the end of the stream");
        return out.take();
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole body was passed in at once, so a request for more input means the stream is
        // truncated.
        return failure(message, "unexpected end of data");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        if (coder.refused) return failure(message, kBudgetSpent);
        return failure(message, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

Result<std::string> brotli_encode(std::string_view input, CodecMemory* memory) {
  constexpr std::string_view message = "Failed to brotli compress body";
  // The brotli encoder cannot recover from a failed allocation, so refusals are forced into the
  // count and checked after each step instead.
  CoderMemory coder{memory, /*forced=*/true};
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      memory ? BrotliEncoderCreateInstance(brotli_alloc, brotli_free, &coder)
             : BrotliEncoderCreateInstance(nullptr, nullptr, nullptr),
      &BrotliEncoderDestroyInstance);
  // Quality 4 and a 2^22-byte window; the size hint is capped at 2^30 so the size fits the uint32
  // parameter.
  if (!state || !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, 4) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, 22) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), 1u << 30))))
    return failure(message, "cannot set up the encoder");
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t avail_in = input.size();
  Output out(memory, 0);
  std::uint8_t buffer[kBrotliBuffer];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr))
      return failure(message, "encoder error");
    // A refusal is checked after each compress step even though it was forced, so the coding stops
    // once the budget is passed.
    if (coder.refused || !out.room_for(sizeof buffer - avail_out)) return failure(message, kBudgetSpent);
    out.append(buffer, sizeof buffer - avail_out);
    // The loop ends only when the stream is finished and no buffered output remains; otherwise it
    // runs again with an empty buffer.
    if (BrotliEncoderIsFinished(state.get()) && !BrotliEncoderHasMoreOutput(state.get())) return out.take();
  }
}

}  // namespace

Result<std::string> decompress_body(std::string_view body, std::string_view encoding, std::size_t max_decoded,
                                    CodecMemory* memory, std::size_t headroom) {
  // Identity bodies still go through Output, so the copy and the headroom are counted and the size
  // cap applies.
  if (encoding.empty() || encoding == "identity") {
    if (body.size() > max_decoded) return AppError::other(fmt::format("body exceeds {} bytes", max_decoded));
    Output out(memory, headroom);
    if (!out.room_for(body.size())) return AppError::other(std::string(kBudgetSpent));
    out.append(body.data(), body.size());
    return out.take();
  }
  // Encoding names are compared exactly and case-sensitively, so the caller must pass them
  // lower-cased.
  if (encoding == "br") return brotli_decode(body, max_decoded, memory, headroom);
  if (encoding == "gzip" || encoding == "x-gzip")
    return inflate_all(body, 16 + 15, /*members=*/true, max_decoded, memory, headroom,
                       "Failed to decompress gzip body");
  if (encoding == "deflate")
    return inflate_all(body, -15, /*members=*/false, max_decoded, memory, headroom,
                       "Failed to decompress deflate body");
  return AppError::other(fmt::format("Unsupported content encoding: {}", encoding));
}

Result<std::string> recompress_body(std::string_view body, std::string_view encoding, CodecMemory* memory) {
  if (encoding.empty() || encoding == "identity") {
    Output out(memory, 0);
    if (!out.room_for(body.size())) return AppError::other(std::string(kBudgetSpent));
    out.append(body.data(), body.size());
    return out.take();
  }
  if (encoding == "br") return brotli_encode(body, memory);
  if (encoding == "gzip" || encoding == "x-gzip") return deflate_all(body, /*gzip=*/true, memory);
  if (encoding == "deflate") return deflate_all(body, /*gzip=*/false, memory);
  return AppError::other(fmt::format("Unsupported content encoding for recompression: {}", encoding));
}

}  // namespace quorvel::adblock::proxy
