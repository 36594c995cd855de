// Request classification for the filter engine: which kind of resource a
// proxied request asks for ("script", "image", "document", ...), read from
// the browser's fetch-destination header, else its Accept header, else the
// extension of the target's path.
//
//   std::string type = detect_request_type(request.base(), "https://a.example/app.js?v=3");  // "script"
//
// Header values are read only when readable (every byte visible ASCII or a
// tab); an unreadable value counts as absent, and of a repeated header only
// the first value counts.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::adblock::proxy {

namespace http = boost::beast::http;

// Every byte 0x20-0x7E or a horizontal tab.
bool is_readable_header_value(std::string_view value);

// The first value of header `name` when it is readable.
std::optional<std::string_view> first_readable_header(const http::fields& fields, http::field name);

// The path of a request target without its query: "/" when an absolute URL
// or origin-form target has an empty path, empty for an authority
// ("host:port").
std::string_view target_path(std::string_view target);

// `target` is the request's target in text form (an absolute URL, or
// host:port for CONNECT).
std::string detect_request_type(const http::fields& fields, std::string_view target);

}  // namespace quorvel::adblock::proxy
