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
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::adblock::proxy {

// The largest decoded body: past it a decode fails, so that a small
// compressed body cannot expand without bound in memory.
inline constexpr std::size_t kMaxDecodedBodyBytes = 64u << 20;

// Asked before the decoded text grows by the given bytes; false stops the
// decode with an error (the caller's memory budget is spent).
using DecodeGrowth = std::function<bool(std::size_t)>;

Result<std::string> decompress_body(std::string_view body, std::string_view encoding,
                                    std::size_t max_decoded = kMaxDecodedBodyBytes, const DecodeGrowth& may_grow = {});
Result<std::string> recompress_body(std::string_view body, std::string_view encoding);

}  // namespace quorvel::adblock::proxy
