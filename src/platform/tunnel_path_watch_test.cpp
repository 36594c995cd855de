#include "platform/tunnel_path_watch.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

using boost::asio::ip::make_address_v4;

const TunnelPath kPath{
    .adapter_index = 7, .adapter_address = make_address_v4("10.99.0.2"), .relay = make_address_v4("198.51.100.2")};

TEST(ClassifyPathEvent, OnlyWhatTheTunnelNeedsIsALoss) {
  const auto any = make_address_v4("0.0.0.0");
  const auto upper = make_address_v4("128.0.0.0");
  const struct {
    const char* what;
    PathEvent event;
    std::optional<PathLoss> loss;
  } rows[] = {
      {"adapter deleted", PathEvent::link_removed(7), PathLoss::AdapterRemoved},
      {"another interface deleted", PathEvent::link_removed(3), std::nullopt},
      {"adapter set down", PathEvent::link_state(7, false), PathLoss::AdapterSwitchedOff},
      {"adapter up (again)", PathEvent::link_state(7, true), std::nullopt},
      {"another interface down", PathEvent::link_state(2, false), std::nullopt},
      {"adapter's address removed", PathEvent::address_removed(7, make_address_v4("10.99.0.2")),
       PathLoss::AddressRemoved},
      {"another address of the adapter", PathEvent::address_removed(7, make_address_v4("10.99.0.9")), std::nullopt},
      {"the same address elsewhere", PathEvent::address_removed(2, make_address_v4("10.99.0.2")), std::nullopt},
      {"lower split route", PathEvent::route_removed(7, any, 1), PathLoss::RouteRemoved},
      {"upper split route", PathEvent::route_removed(7, upper, 1), PathLoss::RouteRemoved},
      {"a split-sized route elsewhere", PathEvent::route_removed(2, any, 1), std::nullopt},
      {"the default route", PathEvent::route_removed(2, any, 0), std::nullopt},
      {"a default route on the adapter", PathEvent::route_removed(7, any, 0), std::nullopt},
      {"another /1 on the adapter", PathEvent::route_removed(7, make_address_v4("64.0.0.0"), 1), std::nullopt},
      {"relay host route", PathEvent::route_removed(2, make_address_v4("198.51.100.2"), 32), PathLoss::RouteRemoved},
      {"relay host route without a device", PathEvent::route_removed(0, make_address_v4("198.51.100.2"), 32),
       PathLoss::RouteRemoved},
      {"the relay's network", PathEvent::route_removed(2, make_address_v4("198.51.100.0"), 24), std::nullopt},
      {"another host route", PathEvent::route_removed(2, make_address_v4("198.51.100.3"), 32), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(classify_path_event(kPath, row.event), row.loss) << row.what;
}

TEST(ClassifyPathEvent, NoAdapterIndexMatchesNothingOfTheAdapter) {
  TunnelPath unknown = kPath;
  unknown.adapter_index = 0;
  EXPECT_EQ(classify_path_event(unknown, PathEvent::link_removed(0)), std::nullopt);
  EXPECT_EQ(classify_path_event(unknown, PathEvent::route_removed(0, make_address_v4("0.0.0.0"), 1)), std::nullopt);
  EXPECT_EQ(classify_path_event(unknown, PathEvent::route_removed(0, make_address_v4("198.51.100.2"), 32)),
            PathLoss::RouteRemoved);
}

TEST(PathLossMessage, SaysWhatHappenedMostTellingFirst) {
  EXPECT_EQ(path_loss_message(PathLoss::AdapterRemoved), "The tunnel adapter was removed");
  EXPECT_EQ(path_loss_message(PathLoss::AdapterSwitchedOff), "The tunnel adapter was switched off");
  EXPECT_EQ(path_loss_message(PathLoss::AddressRemoved), "The tunnel adapter lost its address");
  EXPECT_EQ(path_loss_message(PathLoss::RouteRemoved), "A route of the tunnel was removed");
  EXPECT_TRUE(tells_more(PathLoss::AdapterRemoved, PathLoss::AdapterSwitchedOff));
  EXPECT_TRUE(tells_more(PathLoss::AdapterSwitchedOff, PathLoss::RouteRemoved));
  EXPECT_FALSE(tells_more(PathLoss::RouteRemoved, PathLoss::AddressRemoved));
  EXPECT_FALSE(tells_more(PathLoss::RouteRemoved, PathLoss::RouteRemoved));
}

}  // namespace
}  // namespace quorvel::platform
