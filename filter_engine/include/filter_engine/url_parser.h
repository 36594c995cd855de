// Request URL parsing for the engine: the URL standard's basic parser for
// scheme, authority and host (percent-decoding, IDNA to ASCII, IPv4/IPv6
// forms, lower-casing), a normalised serialisation, and the registrable
// domain of the host by the public-suffix list (no implicit "*" rule, so a
// host under an unknown suffix is its own domain).
//
//   if (auto u = hostname_and_domain("https://Sub.Example.co.uk/a")) {
//     u->hostname();  // "sub.example.co.uk"
//     u->domain();    // "example.co.uk"
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace filter_engine {

struct ParsedRequestUrl {
  std::string url;              // normalised URL text
  std::size_t host_start = 0;   // hostname is url[host_start, host_end)
  std::size_t host_end = 0;
  std::size_t domain_start = 0;  // relative to host_start
  std::size_t host_len = 0;      // host_end - host_start
  std::size_t scheme_end = 0;    // position of the ":" after the scheme

  std::string_view scheme() const { return std::string_view(url).substr(0, scheme_end); }
  std::string_view hostname() const {
    return std::string_view(url).substr(host_start, host_len);
  }
  std::string_view domain() const { return hostname().substr(domain_start); }
};

// Nothing when the text is not a URL (or a "file" URL) or its host is empty.
// With `host_only`, `url` ends after the host and port: path, query and
// fragment are neither checked nor written (for a source, whose host is all
// that counts).
std::optional<ParsedRequestUrl> hostname_and_domain(std::string_view url, bool host_only = false);

// The URL standard's domain-to-ASCII: lower-cases, maps and Punycode-encodes
// non-ASCII labels. Nothing on failure or an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Byte offset in `host` where its registrable domain begins: the public
// suffix plus one label; 0 when the host is itself a public suffix, when no
// suffix is known, or for IP addresses.
std::size_t registrable_domain_start(std::string_view host);

// Whether `name` (lower-case ASCII) is a public suffix by the list, without
// the implicit "*" rule. The engine reads the list's rules into a hash table
// of its own; library_is_public_suffix asks libpsl, the reference it is
// tested against.
bool is_public_suffix(std::string_view name);
bool library_is_public_suffix(std::string_view name);

}  // namespace filter_engine
