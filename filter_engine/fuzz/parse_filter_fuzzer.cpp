// libFuzzer target: one list line through the whole text layer (line
// classification, network and cosmetic parsers, hosts format, tokens,
// fingerprints, JSON forms).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "filter_engine/filter_set.h"
#include "filter_engine/scriptlet_args.h"

using namespace filter_engine;

static void exercise(const ParsedLine& parsed) {
  if (const auto* n = std::get_if<NetworkFilter>(&parsed)) {
    TokenBuffer buf;
    const NetworkFilterTokens t = n->tokens(buf);
    if (t.hashes.size() > TokenBuffer::kCapacity) __builtin_trap();
    if ((n->fingerprint() == n->fingerprint_without_badfilter()) == n->is_badfilter()) {
      // Clearing BAD_FILTER changes the start value whenever the bit is set.
      __builtin_trap();
    }
    (void)network_filter_mask_text(n->mask);
  } else if (const auto* c = std::get_if<CosmeticFilter>(&parsed)) {
    if (c->selector.size() != 1) __builtin_trap();
    (void)to_json(c->selector.front());
    if (c->action) (void)to_json(*c->action);
    (void)c->generic_copy();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  exercise(parse_filter(line, true, ListParseOptions{}));
  exercise(parse_filter(line, false, ListParseOptions{ListFormat::HostsFile, RuleKinds::AllRules, 0}));
  (void)parse_scriptlet_args(line);
  TokenBuffer buf;
  tokenize(line, size & 1, size & 2, buf);
  if (buf.count > TokenBuffer::kTokenizerLimit) __builtin_trap();
  return 0;
}
