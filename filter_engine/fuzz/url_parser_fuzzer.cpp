// libFuzzer target: request URL parsing. Besides memory safety it checks
// that the offsets stay inside the serialisation and that serialising is
// idempotent (parsing the output again gives the same URL and host).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter_engine/url_parser.h"

using namespace filter_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = hostname_and_domain(text);
  if (!parsed) return 0;
  if (parsed->host_start > parsed->host_end || parsed->host_end > parsed->url.size() ||
      parsed->host_len != parsed->host_end - parsed->host_start || parsed->domain_start > parsed->host_len ||
      parsed->host_len == 0) {
    __builtin_trap();
  }
  const auto again = hostname_and_domain(parsed->url);
  if (!again || again->url != parsed->url || again->hostname() != parsed->hostname() ||
      again->domain_start != parsed->domain_start) {
    __builtin_trap();
  }
  (void)domain_to_ascii(text);
  return 0;
}
