// SeaHash, the 64-bit hash the engine uses for every text it indexes: rule
// tokens, request tokens, domain and host names. Standard seeds, so hashes
// are stable across builds and match the serialized engine.
//
//   std::uint64_t h = filter_engine::seahash("example.com");
#pragma once

#include <cstdint>
#include <string_view>

namespace filter_engine {

std::uint64_t seahash(std::string_view bytes);
std::uint64_t seahash(const void* data, std::size_t size);

// The key of an entity entry, "name.*" (the name under any public suffix),
// from the SeaHash of the name. Entities share the engine's tables and
// domain lists with host names; a key of their own keeps "google.*" apart
// from the host "google", which is itself a public suffix ("blog.google" is
// not the entity google). Odd multiplier: no two names share a key that
// did not share a hash.
constexpr std::uint64_t entity_key(std::uint64_t name_hash) {
  return name_hash * 0x9E3779B97F4A7C15ULL + 0x2E2AULL;
}

}  // namespace filter_engine
