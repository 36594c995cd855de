// FlatBuffers' internal checks, turned into exceptions inside the engine.
//
// The filter_engine target defines FLATBUFFERS_ASSERT to the macro below and
// names this file as FLATBUFFERS_ASSERT_INCLUDE, so every translation unit
// that includes a FlatBuffers header gets it. A failed check (the buffer
// would pass 2 GiB, a required field is missing, an index is out of range)
// throws `FlatBuffersAssertion` instead of aborting the process; the engine
// build catches it and reports a failed build, and the caller keeps its
// previous engine.
//
//   try { fbb.Finish(root); } catch (const filter_engine::FlatBuffersAssertion& e) { ... }
#pragma once

#include <stdexcept>

namespace filter_engine {

class FlatBuffersAssertion : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_flatbuffers_assertion(const char* expression);

}  // namespace filter_engine

#define filter_engine_flatbuffers_assert(condition) \
  ((condition) ? static_cast<void>(0) : ::filter_engine::throw_flatbuffers_assertion(#condition))
