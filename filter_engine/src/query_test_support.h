// Helpers shared by the query tests: engines built from a few rule lines and
// a resource storage filled for the tests that need resolved resources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_engine/filter_engine.h"
#include "filter_engine/filter_set.h"
#include "filter_engine/request.h"

namespace filter_engine::testing {

inline FilterEngine engine_of(const std::vector<std::string>& lines, bool debug = true, std::uint8_t permissions = 0) {
  FilterSet set(debug);
  ListParseOptions options;
  options.permissions = permissions;
  set.add_filters(lines, options);
  auto built = FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  EXPECT_TRUE(built.ok());
  return std::move(built.value());
}

inline FilterRequest request_of(const std::string& url, const std::string& source = "",
                                const std::string& type = "other") {
  auto r = FilterRequest::create(url, source, type);
  EXPECT_TRUE(r.has_value()) << url;
  return r ? std::move(*r) : FilterRequest{};
}

}  // namespace filter_engine::testing
