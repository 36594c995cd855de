/*
 * Turns a failed FlatBuffers check into a FlatBuffersAssertion exception that carries the checked
 * expression.
 */
#include "filter_engine/flatbuffers_assert.h"

#include <string>

namespace filter_engine {

void throw_flatbuffers_assertion(const char* expression) {
  throw FlatBuffersAssertion(std::string("flatbuffers check failed: ") + expression);
}

}  // namespace filter_engine
