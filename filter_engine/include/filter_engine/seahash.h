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

}  // namespace filter_engine
