// The small replies the proxy sends in place of a blocked request, and its
// own reply when an allowed request cannot be forwarded.
//
//   auto reply = blocked_stub_response("image");   // 200, the 43-byte transparent GIF
//
// Built from constants; none can fail.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

namespace quorvel::adblock::proxy {

namespace http = boost::beast::http;

using Reply = http::response<http::string_body>;

// A transparent 1 x 1 GIF89a image.
extern const std::string_view kTransparentGif;

// "script": empty application/javascript; "stylesheet": empty text/css;
// "image": the GIF; anything else: 204 with only cache-control. The type
// is compared exactly.
Reply blocked_stub_response(std::string_view request_type);

// 502 with an empty body: the origin could not be reached, or its answer
// broke off before anything was sent to the browser.
Reply bad_gateway_response();

}  // namespace quorvel::adblock::proxy
