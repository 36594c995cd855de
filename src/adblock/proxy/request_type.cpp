/*
 * Classifies a proxied request into a filter type string by trying three sources in turn: the
 * Sec-Fetch-Dest header, then the Accept header, then the extension of the target's path. Each
 * header is read through first_readable_header, so a value with any byte outside tab and 0x20-0x7E
 * is skipped as if the header were absent. Each mapping is a fixed table scanned in order,
 * returning views into static storage that detect_request_type copies into a std::string.
 */
#include "adblock/proxy/request_type.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvel::adblock::proxy {

namespace {

// Exact, case-sensitive match: "Script" finds no entry and comes back unchanged as the type.
std::string_view from_fetch_dest(std::string_view dest) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTable{{
      {"document", "document"},
      {"iframe", "subdocument"},
      {"script", "script"},
      {"style", "stylesheet"},
      {"image", "image"},
      {"font", "font"},
      {"video", "media"},
      {"audio", "media"},
      {"empty", "xmlhttprequest"},
      {"fetch", "xmlhttprequest"},
      {"worker", "other"},
      {"sharedworker", "other"},
      {"serviceworker", "other"},
  }};
  for (const auto& [value, type] : kTable)
    if (dest == value) return type;
  return dest;  // any other value, the empty one included, is the type itself
}

// Plain substring search over the whole header rather than a parse of media ranges, so q-values
// are ignored and the table's order, not the header's, decides: "image/webp,text/html" gives
// "document". "TEXT/HTML" matches nothing.
std::optional<std::string_view> from_accept(std::string_view accept) {
  // Searched in this order; the first hit decides.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable{{
      {"text/html", "document"},
      {"text/css", "stylesheet"},
      {"image/", "image"},
      {"application/javascript", "script"},
      {"text/javascript", "script"},
      {"font/", "font"},
      {"application/font", "font"},
      {"application/json", "xmlhttprequest"},
      {"text/xml", "xmlhttprequest"},
  }};
  for (const auto& [needle, type] : kTable)
    if (accept.find(needle) != std::string_view::npos) return type;
  return std::nullopt;
}

std::string_view from_extension(std::string_view path) {
  // With no dot the whole path is taken as the extension, so "/download" matches nothing and gives
  // "other"; a dot in a directory, as in "/docs/1.5/guide", gives "5/guide", which also matches
  // nothing.
  const std::size_t dot = path.rfind('.');
  std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
  // ASCII-only lowercasing so "main.JS" matches "js"; bytes outside A-Z are left as they are.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTable{{
      {"js", "script"},     {"mjs", "script"},   {"css", "stylesheet"}, {"png", "image"},
      {"jpg", "image"},     {"jpeg", "image"},   {"gif", "image"},      {"svg", "image"},
      {"ico", "image"},     {"webp", "image"},   {"avif", "image"},     {"ttf", "font"},
      {"otf", "font"},      {"eot", "font"},     {"woff", "font"},      {"woff2", "font"},
      {"mp4", "media"},     {"ogg", "media"},    {"mp3", "media"},      {"m4a", "media"},
      {"webm", "media"},    {"flac", "media"},   {"htm", "document"},   {"html", "document"},
      {"xml", "xmlhttprequest"}, {"json", "xmlhttprequest"},
  }};
  for (const auto& [ext, type] : kTable)
    if (extension == ext) return type;
  // Also the result for the empty path of a CONNECT authority, whose extension is empty.
  return "other";
}

}  // namespace

bool is_readable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // 0x7F and every byte from 0x80 up, UTF-8 sequences included, fail the test.
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::optional<std::string_view> first_readable_header(const http::fields& fields, http::field name) {
  // find gives the first field of that name, so a later repeat is never looked at, even when the
  // first value is unreadable.
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  // The view points into `fields` and is valid only while that field lives.
  const std::string_view value(it->value().data(), it->value().size());
  if (!is_readable_header_value(value)) return std::nullopt;
  return value;
}

std::string_view target_path(std::string_view target) {
  std::string_view rest = target;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos &&
                                               rest.substr(0, scheme_end).find('/') == std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos) return "/";
    rest.remove_prefix(path_start);
  } else if (rest.empty() || (rest.front() != '/' && rest.front() != '*')) {
    return {};  // an authority (CONNECT host:port): no path
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

std::string detect_request_type(const http::fields& fields, std::string_view target) {
  // A readable Sec-Fetch-Dest decides alone, even when it is "" or unknown, and Accept is then not
  // consulted.
  if (const auto dest = first_readable_header(fields, http::field::sec_fetch_dest))
    return std::string(from_fetch_dest(*dest));
  if (const auto accept = first_readable_header(fields, http::field::accept))
    if (const auto type = from_accept(*accept)) return std::string(*type);
  return std::string(from_extension(target_path(target)));
}

}  // namespace quorvel::adblock::proxy
