#include "platform/windows/tunnel_path_watch_windows.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

namespace quorvel::platform::windows {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

constexpr std::uint16_t kFamilyInet6 = 23;


// The fields the callbacks read from their rows, as Windows fills them for
// the changes that matter and for those that do not.
TEST(WindowsPathEvents, RowsBecomeEventsOnlyForDeletedIpv4Instances) {
  using N = MibNotification;
  EXPECT_EQ(interface_change_event(N::DeleteInstance, kFamilyInet, 7, false), PathEvent::link_removed(7));
  // Disable-NetAdapter: the IP interface goes, the adapter stays.
  EXPECT_EQ(interface_change_event(N::DeleteInstance, kFamilyInet, 7, true), PathEvent::link_state(7, false));
  EXPECT_EQ(interface_change_event(N::Parameter, kFamilyInet, 7, true), std::nullopt);
  EXPECT_EQ(interface_change_event(N::AddInstance, kFamilyInet, 7, true), std::nullopt);
  EXPECT_EQ(interface_change_event(N::DeleteInstance, kFamilyInet6, 7, false), std::nullopt);

  EXPECT_EQ(route_change_event(N::DeleteInstance, kFamilyInet, 7, {128, 0, 0, 0}, 1),
            PathEvent::route_removed(7, make_address_v4("128.0.0.0"), 1));
  EXPECT_EQ(route_change_event(N::DeleteInstance, kFamilyInet, 3, {198, 51, 100, 2}, 32),
            PathEvent::route_removed(3, make_address_v4("198.51.100.2"), 32));
  EXPECT_EQ(route_change_event(N::AddInstance, kFamilyInet, 7, {0, 0, 0, 0}, 1), std::nullopt);
  EXPECT_EQ(route_change_event(N::Parameter, kFamilyInet, 7, {0, 0, 0, 0}, 1), std::nullopt);
  EXPECT_EQ(route_change_event(N::DeleteInstance, kFamilyInet6, 7, {0, 0, 0, 0}, 1), std::nullopt);
  EXPECT_EQ(route_change_event(N::DeleteInstance, kFamilyInet, 7, {0, 0, 0, 0}, 64), std::nullopt);

  EXPECT_EQ(address_change_event(N::DeleteInstance, kFamilyInet, 7, {10, 99, 0, 2}),
            PathEvent::address_removed(7, make_address_v4("10.99.0.2")));
  EXPECT_EQ(address_change_event(N::Initial, kFamilyInet, 7, {10, 99, 0, 2}), std::nullopt);
  EXPECT_EQ(address_change_event(N::DeleteInstance, kFamilyInet6, 7, {10, 99, 0, 2}), std::nullopt);
}

// Events pushed from another thread reach the waiting task; what is no
// loss is passed over, and of a burst the most telling loss is told.
TEST(QueuedPathWatch, TellsTheMostTellingLossOfWhatWasPushed) {
  const TunnelPath path{
      .adapter_index = 7, .adapter_address = make_address_v4("10.99.0.2"), .relay = make_address_v4("198.51.100.2")};
  QueuedPathWatch watch(path);
  asio::io_context io;
  auto first = asio::co_spawn(io, watch.next_loss(), asio::use_future);
  std::thread runner([&] { io.run(); });
  std::thread callbacks([&] {
    watch.push(PathEvent::route_removed(3, make_address_v4("10.0.0.0"), 8));  // no loss
    watch.push(PathEvent::route_removed(7, make_address_v4("0.0.0.0"), 1, std::nullopt, kSplitRouteMetric));
  });
  callbacks.join();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), PathLoss::RouteRemoved);
  runner.join();

  watch.push(PathEvent::address_removed(7, make_address_v4("10.99.0.2")));
  watch.push(PathEvent::link_removed(7));
  watch.push(PathEvent::route_removed(7, make_address_v4("128.0.0.0"), 1));
  io.restart();
  auto burst = asio::co_spawn(io, watch.next_loss(), asio::use_future);
  io.run();
  EXPECT_EQ(burst.get(), PathLoss::AdapterRemoved);
}

// With a lookup, a route row deleted is only a reason to look: another
// program's route to the relay or on the adapter going leaves ours, and
// nothing is lost; the relay's route no longer through the pinned hop is.
TEST(QueuedPathWatch, RouteDeletionsAreJudgedByWhatTheLookupFinds) {
  const RouteHop pinned{.interface_index = 3, .gateway = make_address_v4("192.0.2.1")};
  const TunnelPath path{.adapter_index = 7,
                        .adapter_address = make_address_v4("10.99.0.2"),
                        .relay = make_address_v4("198.51.100.2"),
                        .route_protocol = 3,
                        .relay_hop = pinned};
  PathState now{.relay_route = pinned, .split_routes = true};
  int lookups = 0;
  QueuedPathWatch watch(path, [&](const TunnelPath&) {
    ++lookups;
    return now;
  });
  // Another program's /32 to the relay and its own 0.0.0.0/1 on the
  // adapter, deleted: ours are still there.
  watch.push(PathEvent::route_removed(3, make_address_v4("198.51.100.2"), 32, make_address_v4("192.0.2.1"), 900, 3));
  watch.push(PathEvent::route_removed(7, make_address_v4("0.0.0.0"), 1, std::nullopt, 99, 3));
  {
    asio::io_context io;
    auto quiet = asio::co_spawn(io, watch.next_loss(), asio::use_future);
    io.run_for(200ms);
    EXPECT_EQ(quiet.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(lookups, 1);
  }

  // The uplink's routes went: the relay's datagrams would follow a split
  // route into the adapter.
  now.relay_route = RouteHop{.interface_index = 7};
  QueuedPathWatch dropped(path, [&](const TunnelPath&) { return now; });
  dropped.push(PathEvent::link_state(3, false));
  asio::io_context io;
  auto lost = asio::co_spawn(io, dropped.next_loss(), asio::use_future);
  io.run();
  EXPECT_EQ(lost.get(), PathLoss::ConnectionLost);

  // Our host route deleted by name tells so.
  QueuedPathWatch deleted(path, [&](const TunnelPath&) { return now; });
  deleted.push(PathEvent::route_removed(3, make_address_v4("198.51.100.2"), 32, make_address_v4("192.0.2.1"), 0, 3));
  io.restart();
  auto removed = asio::co_spawn(io, deleted.next_loss(), asio::use_future);
  io.run();
  EXPECT_EQ(removed.get(), PathLoss::RouteRemoved);
}

}  // namespace
}  // namespace quorvel::platform::windows
