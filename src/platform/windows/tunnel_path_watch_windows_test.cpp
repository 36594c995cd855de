#include "platform/windows/tunnel_path_watch_windows.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace quorvel::platform::windows {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

constexpr std::uint16_t kFamilyInet6 = 23;

// The tunnel's path with its host route pinned to interface 3's gateway, as
// the watch has it once it has looked the relay's route up.
const RouteHop kPinned{.interface_index = 3, .gateway = make_address_v4("192.0.2.1")};
const TunnelPath kPinnedPath{.adapter_index = 7,
                             .adapter_address = make_address_v4("10.99.0.2"),
                             .relay = make_address_v4("198.51.100.2"),
                             .route_protocol = 3,
                             .relay_hop = kPinned};

// The fields the callbacks read from their rows, as Windows fills them for
// the changes that matter and for those that do not.
TEST(WindowsPathEvents, RowsBecomeEventsOnlyForDeletedIpv4Instances) {
  using N = MibNotification;
  EXPECT_EQ(interface_change_event(N::DeleteInstance, kFamilyInet, 7, false), PathEvent::link_removed(7));
  // Disable-NetAdapter: the IP interface goes, the adapter stays.
  EXPECT_EQ(interface_change_event(N::DeleteInstance, kFamilyInet, 7, true), PathEvent::link_state(7, false));
  // An interface's metric is part of every route's through it.
  EXPECT_EQ(interface_change_event(N::Parameter, kFamilyInet, 3, true), PathEvent::routing_changed());
  EXPECT_EQ(interface_change_event(N::AddInstance, kFamilyInet, 3, true), PathEvent::routing_changed());
  EXPECT_EQ(interface_change_event(N::Initial, kFamilyInet, 3, true), std::nullopt);
  EXPECT_EQ(interface_change_event(N::DeleteInstance, kFamilyInet6, 7, false), std::nullopt);

  EXPECT_EQ(route_change_event(N::DeleteInstance, kFamilyInet, 7, {128, 0, 0, 0}, 1),
            PathEvent::route_removed(7, make_address_v4("128.0.0.0"), 1));
  EXPECT_EQ(route_change_event(N::DeleteInstance, kFamilyInet, 3, {198, 51, 100, 2}, 32),
            PathEvent::route_removed(3, make_address_v4("198.51.100.2"), 32));
  // Another program's route added or changed may take the relay's
  // datagrams elsewhere.
  EXPECT_EQ(route_change_event(N::AddInstance, kFamilyInet, 4, {198, 51, 100, 2}, 32),
            PathEvent::route_added(4, make_address_v4("198.51.100.2"), 32));
  // A row changed in place may have been one of ours.
  EXPECT_EQ(route_change_event(N::Parameter, kFamilyInet, 4, {0, 0, 0, 0}, 0),
            PathEvent::route_added(4, make_address_v4("0.0.0.0"), 0, true));
  EXPECT_EQ(route_change_event(N::Initial, kFamilyInet, 7, {0, 0, 0, 0}, 1), std::nullopt);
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
  PathState now{.relay_route = kPinned, .split_routes = true};
  int lookups = 0;
  QueuedPathWatch watch(kPinnedPath, [&](const TunnelPath&, const Recheck&) {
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
  QueuedPathWatch dropped(kPinnedPath, [&](const TunnelPath&, const Recheck&) { return now; });
  dropped.push(PathEvent::link_state(3, false));
  asio::io_context io;
  auto lost = asio::co_spawn(io, dropped.next_loss(), asio::use_future);
  io.run();
  EXPECT_EQ(lost.get(), PathLoss::ConnectionLost);

  // Our host route deleted by name tells so.
  QueuedPathWatch deleted(kPinnedPath, [&](const TunnelPath&, const Recheck&) { return now; });
  deleted.push(PathEvent::route_removed(3, make_address_v4("198.51.100.2"), 32, make_address_v4("192.0.2.1"), 0, 3));
  io.restart();
  auto removed = asio::co_spawn(io, deleted.next_loss(), asio::use_future);
  io.run();
  EXPECT_EQ(removed.get(), PathLoss::RouteRemoved);
}

// Another VPN's more specific route to the relay through its own adapter,
// added: no route of ours went, yet the relay's datagrams go elsewhere.
// The added row wakes a lookup of the relay's route, and asks nothing of
// the split routes.
TEST(QueuedPathWatch, ARouteAddedElsewhereThatTakesTheRelayIsALoss) {
  std::vector<Recheck> asked;
  QueuedPathWatch watch(kPinnedPath, [&](const TunnelPath&, const Recheck& recheck) {
    asked.push_back(recheck);
    return PathState{.relay_route = RouteHop{.interface_index = 12}};
  });
  watch.push(*route_change_event(MibNotification::AddInstance, kFamilyInet, 12, {198, 51, 100, 0}, 24));
  asio::io_context io;
  auto lost = asio::co_spawn(io, watch.next_loss(), asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(lost.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(lost.get(), PathLoss::ConnectionLost);
  EXPECT_EQ(asked, std::vector<Recheck>{Recheck{.relay_route = true}});
}

// Another program rewriting its routes: a burst of rows is taken, and
// looked up, once per spacing, not once per row, and the split routes are
// asked for only after a row of the adapter's. A loss is still seen at the
// next take.
TEST(QueuedPathWatch, ABurstOfChangesCostsOneLookupPerSpacing) {
  auto clock = std::make_shared<ManualClock>();
  PathState now{.relay_route = kPinned};
  std::vector<Recheck> asked;
  QueuedPathWatch watch(
      kPinnedPath,
      [&](const TunnelPath&, const Recheck& recheck) {
        asked.push_back(recheck);
        return now;
      },
      clock);
  asio::io_context io;
  auto loss = asio::co_spawn(io, watch.next_loss(), asio::use_future);
  auto other_route = [&](int i) {
    const auto row = static_cast<std::uint8_t>(i);
    watch.push(*route_change_event(MibNotification::AddInstance, kFamilyInet, 4, {100, 64, 0, row}, 32));
    watch.push(*route_change_event(MibNotification::DeleteInstance, kFamilyInet, 4, {100, 64, 0, row}, 32));
  };
  // 200 changes over 0.5 s, every 5 ms.
  for (int i = 0; i < 100; ++i) {
    other_route(i);
    io.poll();
    clock->advance(std::chrono::milliseconds(5));
    io.poll();
  }
  EXPECT_EQ(loss.wait_for(0s), std::future_status::timeout);
  EXPECT_LE(asked.size(), 6u) << "one lookup per 100 ms of the burst";
  EXPECT_GE(asked.size(), 5u) << "the burst keeps being looked at";
  for (const Recheck& recheck : asked) EXPECT_FALSE(recheck.split_routes) << "no row of the adapter's";

  // Our split route deleted in the middle of the burst.
  now.split_routes = false;
  const std::size_t before = asked.size();
  watch.push(*route_change_event(MibNotification::DeleteInstance, kFamilyInet, 7, {0, 0, 0, 0}, 1, std::nullopt,
                                 kSplitRouteMetric, 3));
  other_route(200);
  io.poll();
  clock->advance(kChangeSpacing);
  io.poll();
  ASSERT_EQ(loss.wait_for(0s), std::future_status::ready) << "seen within one spacing";
  EXPECT_EQ(loss.get(), PathLoss::RouteRemoved);
  ASSERT_GT(asked.size(), before);
  EXPECT_TRUE(asked.back().split_routes);
}

// The relay's route is asked for as the tunnel socket's datagrams go: from
// its own source address. A source the machine no longer has is no route,
// so a loss; a call that could not be made says nothing.
TEST(RelayRouteBy, AsksWithTheSocketsSourceAddress) {
  TunnelPath path = kPinnedPath;
  path.flow = {.source = make_address_v4("192.0.2.2"), .source_port = 40000, .relay_port = 51820};
  struct Call {
    std::optional<asio::ip::address_v4> source;
    asio::ip::address_v4 destination;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  unsigned long rc = 0;
  auto recorded = [&](const std::optional<asio::ip::address_v4>& source, asio::ip::address_v4 destination,
                      RouteHop& best) {
    calls.push_back({source, destination});
    if (rc == 0) best = kPinned;
    return rc;
  };
  const struct {
    const char* what;
    unsigned long rc;
    std::optional<RouteHop> route;
    bool unasked;
  } rows[] = {
      {"answered", 0, kPinned, false},
      {"ERROR_NETWORK_UNREACHABLE: the source is gone", 1231, std::nullopt, false},
      {"ERROR_NOT_FOUND", 1168, std::nullopt, false},
      {"ERROR_INVALID_PARAMETER", 87, std::nullopt, false},
      {"ERROR_NOT_ENOUGH_MEMORY: not asked", 8, std::nullopt, true},
  };
  for (const auto& row : rows) {
    rc = row.rc;
    const RelayLook look = relay_route_by(path, recorded);
    EXPECT_EQ(look.route, row.route) << row.what;
    EXPECT_EQ(look.unasked, row.unasked) << row.what;
  }
  for (const Call& call : calls) EXPECT_EQ(call, (Call{make_address_v4("192.0.2.2"), kPinnedPath.relay}));

  // A judged loss for the source gone, none for a call not made.
  EXPECT_EQ(judge_path_state(path, {.relay_route = std::nullopt}, false), PathLoss::ConnectionLost);
  EXPECT_EQ(judge_path_state(path, {.relay_route = std::nullopt, .relay_unasked = true}, false), std::nullopt);

  calls.clear();
  path.flow.source = asio::ip::address_v4::any();
  rc = 0;
  (void)relay_route_by(path, recorded);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, std::nullopt) << "a source not known is not given";
}

// Another program changes our split route's row in place (a new next hop
// on the uplink): the changed row makes the watch ask for our split rows,
// and their absence on the adapter is the loss. A look that could not ask
// is made again after a pause, without a change to wake it.
TEST(QueuedPathWatch, ARowChangeOfOurRouteIsLookedAtAndALookNotMadeIsMadeAgain) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<Recheck> asked;
  PathState now{.relay_route = kPinned, .split_routes = false};
  QueuedPathWatch watch(
      kPinnedPath,
      [&](const TunnelPath&, const Recheck& recheck) {
        asked.push_back(recheck);
        return now;
      },
      clock);
  watch.push(*route_change_event(MibNotification::Parameter, kFamilyInet, 3, {0, 0, 0, 0}, 1,
                                 make_address_v4("192.0.2.1"), kSplitRouteMetric, 3));
  asio::io_context io;
  auto lost = asio::co_spawn(io, watch.next_loss(), asio::use_future);
  io.poll();
  ASSERT_EQ(lost.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(lost.get(), PathLoss::RouteRemoved);
  EXPECT_EQ(asked, (std::vector<Recheck>{{.relay_route = true, .split_routes = true}}));

  asked.clear();
  now = PathState{.relay_route = std::nullopt, .split_routes = true, .relay_unasked = true};
  QueuedPathWatch unasked(
      kPinnedPath,
      [&](const TunnelPath&, const Recheck& recheck) {
        asked.push_back(recheck);
        return now;
      },
      clock);
  unasked.push(PathEvent::link_state(3, false));
  io.restart();
  auto waiting = asio::co_spawn(io, unasked.next_loss(), asio::use_future);
  io.poll();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "cannot ask: no loss";
  ASSERT_EQ(asked.size(), 1u);
  // The uplink is really gone: the look made again finds so.
  now = PathState{.relay_route = RouteHop{.interface_index = 7}};
  clock->advance(kAskAgainAfter);
  io.poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready) << "asked again after the pause";
  EXPECT_EQ(waiting.get(), PathLoss::ConnectionLost);
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace quorvel::platform::windows
