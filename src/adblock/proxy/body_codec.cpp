#include "adblock/proxy/body_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

namespace quorvel::adblock::proxy {

namespace {

constexpr std::size_t kZlibBuffer = 32768;
constexpr std::size_t kBrotliBuffer = 4096;
constexpr std::string_view kBudgetSpent = "decoded body exceeds the memory budget";

AppError failure(std::string_view message, std::string_view cause) {
  return AppError::other(fmt::format("{}: {}", message, cause));
}

std::string zlib_cause(int code, const z_stream& stream) {
  if (stream.msg != nullptr) return stream.msg;
  switch (code) {
    case Z_BUF_ERROR: return "unexpected end of data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_DATA_ERROR: return "invalid data";
    default: return fmt::format("zlib error {}", code);
  }
}

struct Inflater {
  z_stream stream{};
  bool ready = false;
  explicit Inflater(int window_bits) { ready = inflateInit2(&stream, window_bits) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

// Inflates `input` whole. Gzip (`window_bits` 16 + 15) may hold several
// members one after the other; raw deflate is one stream. Anything after the
// last stream is an error.
Result<std::string> inflate_all(std::string_view input, int window_bits, bool members, std::size_t max_decoded,
                                const DecodeGrowth& may_grow, std::string_view message) {
  Inflater inflater(window_bits);
  if (!inflater.ready) return failure(message, "cannot set up the decoder");
  z_stream& s = inflater.stream;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  std::string out;
  char buffer[kZlibBuffer];
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    const int code = inflate(&s, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - s.avail_out;
    if (out.size() + produced > max_decoded)
      return failure(message, fmt::format("decoded body exceeds {} bytes", max_decoded));
    if (may_grow && produced > 0 && !may_grow(produced)) return failure(message, kBudgetSpent);
    out.append(buffer, produced);
    if (code == Z_STREAM_END) {
      if (s.avail_in == 0) return out;
      if (!members) return failure(message, "data after the end of the stream");
      if (inflateReset(&s) != Z_OK) return failure(message, "cannot reset the decoder");
      continue;
    }
    if (code == Z_BUF_ERROR && s.avail_in == 0 && produced == 0) return failure(message, "unexpected end of data");
    if (code != Z_OK && code != Z_BUF_ERROR) return failure(message, zlib_cause(code, s));
  }
}

struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater(int window_bits) {
    ready = deflateInit2(&stream, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

Result<std::string> deflate_all(std::string_view input, bool gzip) {
  const std::string_view write_error = gzip ? "Failed to gzip compress body" : "Failed to deflate compress body";
  const std::string_view finish_error =
      gzip ? "Failed to finish gzip compression" : "Failed to finish deflate compression";
  Deflater deflater(gzip ? 16 + 15 : -15);
  if (!deflater.ready) return failure(write_error, "cannot set up the encoder");
  z_stream& s = deflater.stream;
  // A fixed header: no flags, no name, modification time 0, operating
  // system "unknown" (255); zlib writes extra-flags 4 for level 1.
  gz_header header{};
  header.os = 255;
  if (gzip && deflateSetHeader(&s, &header) != Z_OK) return failure(write_error, "cannot set the header");
  std::string out;
  out.reserve(input.size() / 3 + 64);
  char buffer[kZlibBuffer];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    const int code = deflate(&s, Z_FINISH);
    out.append(buffer, sizeof buffer - s.avail_out);
    if (code == Z_STREAM_END) return out;
    if (code != Z_OK && code != Z_BUF_ERROR)
      return failure(s.avail_in == 0 ? finish_error : write_error, zlib_cause(code, s));
  }
}

Result<std::string> brotli_decode(std::string_view input, std::size_t max_decoded, const DecodeGrowth& may_grow) {
  constexpr std::string_view message = "Failed to decompress brotli body";
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return failure(message, "cannot set up the decoder");
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t avail_in = input.size();
  std::string out;
  std::uint8_t buffer[kBrotliBuffer];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const auto code = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = sizeof buffer - avail_out;
    if (out.size() + produced > max_decoded)
      return failure(message, fmt::format("decoded body exceeds {} bytes", max_decoded));
    if (may_grow && produced > 0 && !may_grow(produced)) return failure(message, kBudgetSpent);
    out.append(reinterpret_cast<const char*>(buffer), produced);
    switch (code) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return failure(message, "data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return failure(message, "unexpected end of data");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return failure(message, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

Result<std::string> brotli_encode(std::string_view input) {
  constexpr std::string_view message = "Failed to brotli compress body";
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!state || !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, 4) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, 22) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), 1u << 30))))
    return failure(message, "cannot set up the encoder");
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t avail_in = input.size();
  std::string out;
  out.reserve(input.size() / 4 + 64);
  std::uint8_t buffer[kBrotliBuffer];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr))
      return failure(message, "encoder error");
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (BrotliEncoderIsFinished(state.get()) && !BrotliEncoderHasMoreOutput(state.get())) return out;
  }
}

}  // namespace

Result<std::string> decompress_body(std::string_view body, std::string_view encoding, std::size_t max_decoded,
                                    const DecodeGrowth& may_grow) {
  if (encoding.empty() || encoding == "identity") {
    if (body.size() > max_decoded) return AppError::other(fmt::format("body exceeds {} bytes", max_decoded));
    if (may_grow && !may_grow(body.size())) return AppError::other(std::string(kBudgetSpent));
    return std::string(body);
  }
  if (encoding == "br") return brotli_decode(body, max_decoded, may_grow);
  if (encoding == "gzip" || encoding == "x-gzip")
    return inflate_all(body, 16 + 15, /*members=*/true, max_decoded, may_grow, "Failed to decompress gzip body");
  if (encoding == "deflate")
    return inflate_all(body, -15, /*members=*/false, max_decoded, may_grow, "Failed to decompress deflate body");
  return AppError::other(fmt::format("Unsupported content encoding: {}", encoding));
}

Result<std::string> recompress_body(std::string_view body, std::string_view encoding) {
  if (encoding.empty() || encoding == "identity") return std::string(body);
  if (encoding == "br") return brotli_encode(body);
  if (encoding == "gzip" || encoding == "x-gzip") return deflate_all(body, /*gzip=*/true);
  if (encoding == "deflate") return deflate_all(body, /*gzip=*/false);
  return AppError::other(fmt::format("Unsupported content encoding for recompression: {}", encoding));
}

}  // namespace quorvel::adblock::proxy
