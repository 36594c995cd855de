#include "platform/local_interfaces.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// Every machine has loopback; it must never be listed, and nothing listed
// has an empty name or an unspecified address.
TEST(LocalInterfacesLinuxTest, ListsNamedAddressesWithoutLoopback) {
  auto links = list_local_interfaces();
  ASSERT_TRUE(links) << links.error().display();
  for (const LocalInterface& link : *links) {
    EXPECT_FALSE(link.name.empty());
    EXPECT_FALSE(link.address.is_loopback()) << link.name;
    EXPECT_FALSE(link.address.is_unspecified()) << link.name;
    EXPECT_NE(link.index, 0u) << link.name;
  }
}

}  // namespace
}  // namespace quorvel::platform
