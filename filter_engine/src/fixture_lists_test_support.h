// The shared filter-list fixtures (FILTER_LISTS_DIR, the real public lists)
// for the tests that read them. Under CI (CI=true) a missing fixture fails
// the test: a fresh clone without the fixtures beside it must not pass by
// skipping the tests that matter most. Elsewhere such a test is skipped
// with a message that names the folder.
//
//   TEST(Lists, Parse) {
//     FE_FIXTURE_LIST(text, "easylist.txt");
//     ... use text ...
//   }
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace filter_engine::testing {

inline std::string fixture_lists_dir() { return FILTER_LISTS_DIR; }

inline bool fixtures_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The list's text; empty when the file cannot be read (or is empty).
inline std::string fixture_list_text(const std::string& name) {
  std::ifstream in(fixture_lists_dir() + "/" + name, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string missing_fixture_message(const std::string& name) {
  return "filter-list fixture " + name + " not found in " + fixture_lists_dir() +
         (fixtures_required() ? " (required under CI=true)" : " (skipped; CI=true makes this a failure)");
}

}  // namespace filter_engine::testing

// Declares `var` with the fixture list's text, or ends the test: a failure
// under CI, a skip elsewhere.
#define FE_FIXTURE_LIST(var, name)                                                         \
  const std::string var = ::filter_engine::testing::fixture_list_text(name);               \
  if (var.empty()) {                                                                       \
    if (::filter_engine::testing::fixtures_required())                                     \
      FAIL() << ::filter_engine::testing::missing_fixture_message(name);                   \
    else                                                                                   \
      GTEST_SKIP() << ::filter_engine::testing::missing_fixture_message(name);             \
  }
