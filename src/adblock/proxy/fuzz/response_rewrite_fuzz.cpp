// libFuzzer target: the HTML response rewrite (decode, inject, encode) on
// any bytes. The first byte picks the content coding, whether the harness
// encodes the rest itself first (so decoding succeeds and the injection
// runs) or hands it over raw (so the decoders meet arbitrary bytes), and
// what is injected. Checks that a rewritten body decodes to the page with
// exactly the three elements added, and that removing them gives back the
// page; a body that is not rewritten must go out byte for byte as it came.
// Seeds: fuzz/corpus/. Give the fuzzer a scratch folder first:
//   quorvel_response_rewrite_fuzz -max_total_time=60 /tmp/rewrite-corpus src/adblock/proxy/fuzz/corpus
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adblock/proxy/body_codec.h"
#include "adblock/proxy/html_injection.h"
#include "adblock/proxy/proxy_handler.h"
#include "util/log.h"

namespace proxy = quorvel::adblock::proxy;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pass-through warnings would otherwise flood the output.
  setenv("QUORVEL_LOG", "error", 1);
  (void)quorvel::log::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  static const char* const kEncodings[] = {"", "gzip", "deflate", "br"};
  const std::string encoding = kEncodings[control & 3];
  const bool pre_encode = control & 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  proxy::CosmeticInjection injection;
  if (control & 8) injection.hide_selectors = {".ad", "a[title=\"</style>\"]"};
  if (control & 16) injection.scriptlet = "var s='</script>';";
  if (control & 32) injection.hide_selectors.push_back(std::string(rest.substr(0, std::min<std::size_t>(rest.size(), 16))));
  if (injection.empty()) injection.hide_selectors = {"#x"};

  std::string body(rest);
  if (pre_encode && !encoding.empty()) {
    auto encoded = proxy::recompress_body(rest, encoding);
    if (!encoded) std::abort();  // our own encoder never fails on a bounded input
    body = std::move(*encoded);
  }

  http::response_header<> head;
  head.result(http::status::ok);
  head.set(http::field::content_type, "text/html");
  if (!encoding.empty()) head.set(http::field::content_encoding, encoding);
  head.set(http::field::content_length, std::to_string(body.size()));

  proxy::HtmlRewrite rewrite(injection, "https://fuzz.example/");
  if (!rewrite.feed(body)) return 0;
  const auto original_head = head;
  const std::string out = rewrite.finish(head);

  const auto decoded_in = proxy::decompress_body(body, encoding);
  const bool rewritable = decoded_in.has_value() &&
                          [&] {
                            // The same strictness as the rewrite: well-formed UTF-8.
                            const std::string& text = *decoded_in;
                            std::size_t i = 0;
                            while (i < text.size()) {
                              const auto lead = static_cast<unsigned char>(text[i]);
                              std::size_t n = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
                              if (n == 0 || i + n > text.size()) return false;
                              const auto second = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0x80);
                              if (n > 1 && (second & 0xC0) != 0x80) return false;
                              if (lead == 0xE0 && second < 0xA0) return false;
                              if (lead == 0xED && second > 0x9F) return false;
                              if (lead == 0xF0 && second < 0x90) return false;
                              if (lead == 0xF4 && second > 0x8F) return false;
                              for (std::size_t k = 2; k < n; ++k)
                                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
                              i += n;
                            }
                            return true;
                          }();
  if (!rewritable) {
    // Passed through: the body and its head exactly as received.
    if (out != body) std::abort();
    if (head[http::field::content_length] != original_head[http::field::content_length]) std::abort();
    return 0;
  }
  if (pre_encode && *decoded_in != rest) std::abort();  // codec round trip

  if (head[http::field::content_length] != std::to_string(out.size())) std::abort();
  if (head[http::field::content_encoding] != original_head[http::field::content_encoding]) std::abort();
  const auto decoded_out = proxy::decompress_body(out, encoding);
  if (!decoded_out) std::abort();

  const proxy::InjectedPage expected = proxy::inject_cosmetics_with_ranges(*decoded_in, injection);
  if (*decoded_out != expected.text) std::abort();
  // Every inserted range is one of our elements, whole.
  const std::string elements[] = {proxy::style_element(proxy::style_sheet_content(injection)),
                                  proxy::shield_element(), proxy::scriptlet_element(injection.scriptlet)};
  auto ranges = expected.inserted;
  std::sort(ranges.begin(), ranges.end(), [](auto a, auto b) { return a.offset > b.offset; });
  std::string page = *decoded_out;
  for (const auto& range : ranges) {
    const std::string_view piece = std::string_view(page).substr(range.offset, range.length);
    if (std::find(std::begin(elements), std::end(elements), piece) == std::end(elements)) std::abort();
    page.erase(range.offset, range.length);
  }
  if (page != *decoded_in) std::abort();
  return 0;
}
