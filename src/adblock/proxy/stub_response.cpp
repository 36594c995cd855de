/*
 * Builds the replies the proxy sends for blocked requests and for requests it could not forward.
 * blocked_stub_response picks a status, content type and body by exact type string and hands them
 * to stub, which sets the headers; every reply is HTTP/1.1 (version 11).
 */
#include "adblock/proxy/stub_response.h"

namespace quorvel::adblock::proxy {

namespace {
constexpr char kGifBytes[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, static_cast<char>(0x80), 0x00, 0x00,
    static_cast<char>(0xFF), static_cast<char>(0xFF), static_cast<char>(0xFF), 0x00, 0x00, 0x00, 0x21,
    static_cast<char>(0xF9), 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
// Holds the array at the 43 bytes that the tests and the image reply's Content-Length expect.
static_assert(sizeof(kGifBytes) == 43);

Reply stub(http::status status, std::string_view content_type, std::string_view body) {
  Reply reply{status, 11};
  // An empty content type marks the bodiless 204 case, which gets neither Content-Type nor
  // Content-Length; script and stylesheet get "0".
  if (!content_type.empty()) {
    reply.set(http::field::content_type, content_type);
    reply.set(http::field::content_length, std::to_string(body.size()));
  }
  reply.set(http::field::cache_control, "no-cache");
  reply.body().assign(body.data(), body.size());
  return reply;
}
}  // namespace

const std::string_view kTransparentGif(kGifBytes, sizeof(kGifBytes));

Reply blocked_stub_response(std::string_view request_type) {
  if (request_type == "script") return stub(http::status::ok, "application/javascript", {});
  if (request_type == "stylesheet") return stub(http::status::ok, "text/css", {});
  if (request_type == "image") return stub(http::status::ok, "image/gif", kTransparentGif);
  return stub(http::status::no_content, {}, {});
}

Reply bad_gateway_response() {
  Reply reply{http::status::bad_gateway, 11};
  reply.set(http::field::content_length, "0");
  return reply;
}

}  // namespace quorvel::adblock::proxy
