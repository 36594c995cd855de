// The content codings of HTML bodies the proxy rewrites: brotli, gzip and
// "deflate", which on the web means raw deflate data (RFC 1951) without the
// zlib wrapper, decoded and encoded in both directions. Encoding favours
// speed: gzip and deflate at level 1, brotli at quality 4 with a 22-bit
// window.
//
//   auto page = decompress_body(body, "gzip");        // error: pass the body through
//   auto again = recompress_body(*page + extra, "gzip");
//
// `encoding` is the first content-encoding value in lower case; "" and
// "identity" copy the bytes; any other text, a list of codings included,
// is unsupported. A decode succeeds only on a whole, well-formed stream
// with nothing after it (gzip: one or more members), so a body the proxy
// cannot decode exactly is never rewritten.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::adblock::proxy {

// The largest decoded body: past it a decode fails, so that a small
// compressed body cannot expand without bound in memory.
inline constexpr std::size_t kMaxDecodedBodyBytes = 64u << 20;

// What a coding holds, told as it goes so that the caller can count it:
// take(n) before it holds n bytes more (a larger copy of its output while
// the old one is still held, or its coder's own state), give(n) once it let
// go of n. A take() that answers false stops the coding with an error;
// force(n) counts what a coder took without asking, as brotli's encoder has
// no way back from an allocation it was refused. The output's last copy is
// the caller's, still counted, when the coding returns.
class CodecMemory {
 public:
  virtual bool take(std::size_t bytes) = 0;
  virtual void force(std::size_t bytes) = 0;
  virtual void give(std::size_t bytes) = 0;

 protected:
  ~CodecMemory() = default;
};

// `headroom`: bytes the decoded text gets room for past its end, so that
// the caller can insert that much without another copy. A gzip body's
// trailer states its decoded size: room for it is made at once.
Result<std::string> decompress_body(std::string_view body, std::string_view encoding,
                                    std::size_t max_decoded = kMaxDecodedBodyBytes, CodecMemory* memory = nullptr,
                                    std::size_t headroom = 0);
Result<std::string> recompress_body(std::string_view body, std::string_view encoding, CodecMemory* memory = nullptr);

}  // namespace quorvel::adblock::proxy
