/*
 * Tests the JSON form of a system proxy snapshot: a snapshot holding one set value and one unset
 * value comes back equal, and each malformed text yields no snapshot.
 */
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(SystemProxySnapshotFile, RoundTripsAndRefusesMalformedFiles) {
  SystemProxySnapshot snap{"gnome", {{"org.gnome.system.proxy:mode", "'auto'"}, {"x:y", std::nullopt}}};
  auto back = snapshot_from_json(snapshot_to_json(snap));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, snap);
  // Each text is empty, is not an object, lacks a field, or gives a field the wrong type.
  for (const char* bad : {"", "{}", "[]", R"({"backend": "gnome"})", R"({"backend": 1, "values": []})",
                          R"({"backend": "gnome", "values": [{"name": "a"}]})",
                          R"({"backend": "gnome", "values": [{"name": "a", "data": 5}]})",
                          R"({"backend": "gnome", "values": {}})"}) {
    EXPECT_FALSE(snapshot_from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::platform
