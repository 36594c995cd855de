/*
 * Tests the pure decisions behind the tunnel's path watch: whether one network-change event means
 * the path is lost, whether a looked-up routing state means it is lost, which lookups an event
 * calls for, and how a loss is worded and ranked. Most tests are tables of rows, each with a
 * label, an input and the expected result. Each row is run against a TunnelPath built from the
 * shared kPath, and a failure prints the row's label. Tests that need a route protocol, a pinned
 * relay hop or channel flows copy kPath and set those fields first.
 */
#include "platform/tunnel_path_watch.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

using boost::asio::ip::make_address_v4;

// Shared path: the adapter has interface index 7 and its own address, and the relay is reached by
// a host route. In the rows, indexes 2 and 3 stand for other interfaces and 0 for a route with no
// device.
const TunnelPath kPath{
    .adapter_index = 7, .adapter_address = make_address_v4("10.99.0.2"), .relay = make_address_v4("198.51.100.2")};

// With no route protocol or pinned hop set, a loss comes only from the adapter's own index or
// exact address, from a /1 split route on the adapter, or from the relay's /32 on any interface. A
// default route, another /1 network or the relay's /24 never counts.
TEST(ClassifyPathEvent, OnlyWhatTheTunnelNeedsIsALoss) {
  const auto any = make_address_v4("0.0.0.0");
  const auto upper = make_address_v4("128.0.0.0");
  // A row's loss left empty means the event must not be classified as a loss.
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
      {"lower split route", PathEvent::route_removed(7, any, 1, std::nullopt, 5), PathLoss::RouteRemoved},
      {"upper split route", PathEvent::route_removed(7, upper, 1, std::nullopt, 5), PathLoss::RouteRemoved},
      {"a split-sized route elsewhere", PathEvent::route_removed(2, any, 1, std::nullopt, 5), std::nullopt},
      {"the default route", PathEvent::route_removed(2, any, 0), std::nullopt},
      {"a default route on the adapter", PathEvent::route_removed(7, any, 0), std::nullopt},
      {"another /1 on the adapter", PathEvent::route_removed(7, make_address_v4("64.0.0.0"), 1), std::nullopt},
      {"relay host route", PathEvent::route_removed(2, make_address_v4("198.51.100.2"), 32), PathLoss::RouteRemoved},
      {"relay host route without a device", PathEvent::route_removed(0, make_address_v4("198.51.100.2"), 32),
       PathLoss::RouteRemoved},
      {"the relay's network", PathEvent::route_removed(2, make_address_v4("198.51.100.0"), 24), std::nullopt},
      {"another host route", PathEvent::route_removed(2, make_address_v4("198.51.100.3"), 32), std::nullopt},
  };
  // Streaming row.what into the expectation names the failing row, since one loop checks every
  // row.
  for (const auto& row : rows) EXPECT_EQ(classify_path_event(kPath, row.event), row.loss) << row.what;
}

// Index 0 is read as "adapter unknown", not as an index to match. Otherwise a deviceless link or
// /1 event (index 0) would equal it. The relay's host route is still matched by its prefix, so it
// stays a loss.
TEST(ClassifyPathEvent, NoAdapterIndexMatchesNothingOfTheAdapter) {
  TunnelPath unknown = kPath;
  unknown.adapter_index = 0;
  EXPECT_EQ(classify_path_event(unknown, PathEvent::link_removed(0)), std::nullopt);
  EXPECT_EQ(classify_path_event(unknown, PathEvent::route_removed(0, make_address_v4("0.0.0.0"), 1)), std::nullopt);
  EXPECT_EQ(classify_path_event(unknown, PathEvent::route_removed(0, make_address_v4("198.51.100.2"), 32)),
            PathLoss::RouteRemoved);
}

// Only our own routes count: our protocol, our metric on the adapter, and
// for the host route the interface and gateway it was pinned to. Another
// program's route of the same prefix going away leaves ours in place.
TEST(ClassifyPathEvent, OnlyOurRoutesCount) {
  // Once a route protocol is set, a removed route must carry that protocol to count. A route of
  // the same prefix owned by another program is then ignored.
  TunnelPath path = kPath;
  path.route_protocol = 81;
  // A pinned hop ties the host route to this interface and gateway. A removed relay /32 on another
  // interface or through another gateway is not ours.
  path.relay_hop = RouteHop{.interface_index = 2, .gateway = make_address_v4("192.0.2.1")};
  const auto any = make_address_v4("0.0.0.0");
  const auto relay = make_address_v4("198.51.100.2");
  const auto gateway = make_address_v4("192.0.2.1");
  // In these rows the trailing route_removed arguments are the gateway, metric and protocol, as
  // the row labels show. A split route must match both metric 5 and protocol 81. route_added is
  // never a loss.
  const struct {
    const char* what;
    PathEvent event;
    std::optional<PathLoss> loss;
  } rows[] = {
      {"our split route", PathEvent::route_removed(7, any, 1, std::nullopt, 5, 81), PathLoss::RouteRemoved},
      {"another's split route at metric 99", PathEvent::route_removed(7, any, 1, std::nullopt, 99, 81), std::nullopt},
      {"another's split route at metric 5", PathEvent::route_removed(7, any, 1, std::nullopt, 5, 3), std::nullopt},
      {"our host route", PathEvent::route_removed(2, relay, 32, gateway, 0, 81), PathLoss::RouteRemoved},
      {"another's host route at metric 900", PathEvent::route_removed(2, relay, 32, gateway, 900, 3), std::nullopt},
      {"a host route of ours elsewhere", PathEvent::route_removed(3, relay, 32, gateway, 0, 81), std::nullopt},
      {"a host route of ours through another gateway",
       PathEvent::route_removed(2, relay, 32, make_address_v4("192.0.2.9"), 0, 81), std::nullopt},
      {"a route added", PathEvent::route_added(7, any, 1), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(classify_path_event(path, row.event), row.loss) << row.what;
}

// After a change the routes as looked up decide: the relay reached other
// than through the pinned hop is a loss, whether or not a message named it.
TEST(JudgePathState, TheRelayRouteAndOurSplitRoutesAsTheyAreNow) {
  // judge_path_state compares the relay route as looked up now with the pinned hop. Any other hop,
  // including one into the adapter or none at all, gives ConnectionLost. That becomes RouteRemoved
  // when our host route was deleted by name. A missing split route gives RouteRemoved whatever the
  // relay route is.
  TunnelPath path = kPath;
  const RouteHop pinned{.interface_index = 2, .gateway = make_address_v4("192.0.2.1")};
  path.relay_hop = pinned;
  // Interface 7 is the adapter itself: once the host route is flushed, the relay's datagrams would
  // be routed into the tunnel.
  const RouteHop into_adapter{.interface_index = 7, .gateway = std::nullopt};
  const RouteHop other_gateway{.interface_index = 2, .gateway = make_address_v4("192.0.2.9")};
  const struct {
    const char* what;
    PathState state;
    bool host_route_deleted;
    std::optional<PathLoss> loss;
  } rows[] = {
      {"as pinned", {pinned, true}, false, std::nullopt},
      {"flushed: the relay's datagrams lead into the adapter", {into_adapter, true}, false, PathLoss::ConnectionLost},
      {"no route at all", {std::nullopt, true}, false, PathLoss::ConnectionLost},
      {"through another gateway", {other_gateway, true}, false, PathLoss::ConnectionLost},
      {"our host route deleted by name", {into_adapter, true}, true, PathLoss::RouteRemoved},
      {"a split route of ours missing", {pinned, false}, false, PathLoss::RouteRemoved},
      // No socket to ask on: nothing was said about the relay's route.
      {"the relay's route not asked", {.relay_route = std::nullopt, .relay_unasked = true}, false, std::nullopt},
      {"not asked, a split route missing", {.relay_route = std::nullopt, .split_routes = false, .relay_unasked = true},
       false, PathLoss::RouteRemoved},
  };
  // The third argument tells whether a removal message named our host route. It picks RouteRemoved
  // over ConnectionLost for the same looked-up state.
  for (const auto& row : rows) {
    EXPECT_EQ(judge_path_state(path, row.state, row.host_route_deleted), row.loss) << row.what;
  }
  // With no pinned hop there is nothing to compare against, so even a route into the adapter is
  // not judged a loss.
  path.relay_hop.reset();
  EXPECT_EQ(judge_path_state(path, {into_adapter, true}, false), std::nullopt) << "no pinned hop: not judged";
}

// Bonded, the sockets that carry the tunnel are its channels: the relay is
// lost when none of them leads out any more (one channel's loss is the link
// monitor's), whatever the plain socket's pinned hop says.
TEST(JudgePathState, ABondedTunnelIsLostWhenNoChannelLeadsOut) {
  // Setting channel_flows makes the judgement go by channel_routes instead of relay_hop. The
  // lambda's result is not used by these rows, which set channel_routes directly.
  TunnelPath path = kPath;
  path.relay_hop = RouteHop{.interface_index = 2, .gateway = make_address_v4("192.0.2.1")};
  path.channel_flows = [] { return std::vector<TunnelFlow>{}; };
  const TunnelFlow wired{.source = make_address_v4("192.0.2.2"), .source_port = 40001, .relay_port = 51830,
                         .interface_index = 2};
  const TunnelFlow wireless{.source = make_address_v4("198.18.0.2"), .source_port = 40002, .relay_port = 51830,
                            .interface_index = 3};
  // With no interface_index, the channel is unbound: any route out counts for it, but a route into
  // the adapter does not.
  const TunnelFlow unbound{.source = make_address_v4("198.18.0.2"), .source_port = 40003, .relay_port = 51830};
  const RouteHop out_wired{.interface_index = 2, .gateway = make_address_v4("192.0.2.1")};
  const RouteHop out_wireless{.interface_index = 3, .gateway = make_address_v4("198.18.0.1")};
  const RouteHop into_adapter{.interface_index = 7, .gateway = std::nullopt};
  using Channels = std::vector<PathState::ChannelRoute>;
  // A bound channel counts as leading out only through its own interface. The relay is lost only
  // when no channel leads out, and an empty list is not judged at all.
  const struct {
    const char* what;
    Channels channels;
    bool unasked;
    bool host_route_deleted;
    std::optional<PathLoss> loss;
  } rows[] = {
      {"no channel yet: nothing to judge", {}, false, false, std::nullopt},
      {"both channels lead out", {{wired, out_wired}, {wireless, out_wireless}}, false, false, std::nullopt},
      {"one channel without a route, the other out", {{wired, std::nullopt}, {wireless, out_wireless}}, false, false,
       std::nullopt},
      {"the plain socket's hop is not what carries: a channel out of another gateway",
       {{wireless, out_wireless}}, false, false, std::nullopt},
      {"no channel has a route", {{wired, std::nullopt}, {wireless, std::nullopt}}, false, false,
       PathLoss::ConnectionLost},
      {"a bound channel routed out of another interface", {{wired, out_wireless}}, false, false,
       PathLoss::ConnectionLost},
      {"an unbound channel into the adapter", {{unbound, into_adapter}}, false, false, PathLoss::ConnectionLost},
      {"an unbound channel out of any uplink", {{unbound, out_wired}}, false, false, std::nullopt},
      {"none out, our host route deleted by name", {{wired, std::nullopt}}, false, true, PathLoss::RouteRemoved},
      {"not asked (no socket to ask on)", {{wired, std::nullopt}}, true, false, std::nullopt},
  };
  for (const auto& row : rows) {
    // A default PathState has split_routes true: the "no channel yet" row passes with it, and
    // split_missing below has to set it false to fail.
    PathState state;
    state.channel_routes = row.channels;
    state.relay_unasked = row.unasked;
    EXPECT_EQ(judge_path_state(path, state, row.host_route_deleted), row.loss) << row.what;
  }
  // Split routes are checked in bonded mode too, even with no channel routes at all.
  PathState split_missing;
  split_missing.split_routes = false;
  EXPECT_EQ(judge_path_state(path, split_missing, false), PathLoss::RouteRemoved) << "our split routes still count";
}

// Whatever can move the relay's route calls for a lookup of it; only what
// can touch our split routes calls for asking for them.
TEST(RecheckFor, TheRelayAfterAnyRoutingChangeOurSplitRoutesAfterTheAdapters) {
  // Fields not named in these designated initializers stay false. none asks for no lookup, relay
  // asks for the relay route only, and both asks for the relay route and the split routes.
  const auto any = make_address_v4("0.0.0.0");
  const Recheck none{};
  const Recheck relay{.relay_route = true};
  const Recheck both{.relay_route = true, .split_routes = true};
  // A link coming up asks for nothing. An event on the adapter, or a route with no device, asks
  // for both. Any other routing change asks for the relay route. An event naming a split prefix or
  // the relay's /32 in any table, or any route replaced in place, also asks for both.
  const struct {
    const char* what;
    PathEvent event;
    Recheck recheck;
  } rows[] = {
      {"a rule, or a route of another table", PathEvent::routing_changed(), relay},
      {"a route added on another link", PathEvent::route_added(2, make_address_v4("100.64.0.1"), 32), relay},
      {"a route deleted on another link", PathEvent::route_removed(2, make_address_v4("100.64.0.1"), 32), relay},
      {"a route deleted on the adapter", PathEvent::route_removed(7, any, 1, std::nullopt, 5), both},
      {"a route deleted without a device", PathEvent::route_removed(0, any, 1), both},
      {"another link down", PathEvent::link_state(2, false), relay},
      {"the adapter down", PathEvent::link_state(7, false), both},
      {"a link up", PathEvent::link_state(2, true), none},
      {"another link removed", PathEvent::link_removed(2), relay},
      {"the adapter removed", PathEvent::link_removed(7), both},
      {"an address of another link", PathEvent::address_removed(2, make_address_v4("192.0.2.2")), relay},
      {"the adapter's address", PathEvent::address_removed(7, make_address_v4("10.99.0.2")), both},
      // Whatever names a prefix of ours, in any table, of any kind: ours may
      // have been replaced, or another program's may now stand beside it.
      {"a split route's prefix added on another link", PathEvent::route_added(2, any, 1), both},
      {"the upper split prefix in another table", PathEvent::route_changed_elsewhere(make_address_v4("128.0.0.0"), 1),
       both},
      {"the relay's /32 added on another link", PathEvent::route_added(2, kPath.relay, 32), both},
      {"the relay's /32 in another table", PathEvent::route_changed_elsewhere(kPath.relay, 32), both},
      // A route replaced in place is told as what it is now, whatever it was.
      {"a route replaced on another link", PathEvent::route_added(2, make_address_v4("100.64.0.0"), 10, true), both},
      {"a route replaced in another table",
       PathEvent::route_changed_elsewhere(make_address_v4("100.64.0.0"), 10, true), both},
      {"a more specific route beside ours", PathEvent::route_added(2, make_address_v4("128.0.0.0"), 2), relay},
      {"another table's default", PathEvent::route_changed_elsewhere(any, 0), relay},
  };
  // Recheck is compared as a whole, so a row fails if it asks for a lookup too many as well as one
  // too few.
  for (const auto& row : rows) EXPECT_EQ(recheck_for(kPath, row.event), row.recheck) << row.what;
  // routing_changed carries no link, address or route, so it only leads to a recheck and never to
  // a loss.
  EXPECT_EQ(classify_path_event(kPath, PathEvent::routing_changed()), std::nullopt) << "a wake-up, no loss by itself";
}

// The message for HelperStopped also tells the user what to do, unlike the others.
TEST(PathLossMessage, SaysWhatHappenedMostTellingFirst) {
  EXPECT_EQ(path_loss_message(PathLoss::AdapterRemoved), "The tunnel adapter was removed");
  EXPECT_EQ(path_loss_message(PathLoss::AdapterSwitchedOff), "The tunnel adapter was switched off");
  EXPECT_EQ(path_loss_message(PathLoss::AddressRemoved), "The tunnel adapter lost its address");
  EXPECT_EQ(path_loss_message(PathLoss::RouteRemoved), "A route of the tunnel was removed");
  EXPECT_EQ(path_loss_message(PathLoss::ConnectionLost), "The network connection was lost");
  EXPECT_EQ(path_loss_message(PathLoss::HelperStopped), "Quorvel's network helper stopped. Restart Quorvel to connect.");
  // tells_more orders the losses so the more telling one is reported: HelperStopped over
  // AdapterRemoved, over AdapterSwitchedOff, over RouteRemoved, over ConnectionLost.
  EXPECT_TRUE(tells_more(PathLoss::HelperStopped, PathLoss::AdapterRemoved));
  EXPECT_TRUE(tells_more(PathLoss::RouteRemoved, PathLoss::ConnectionLost));
  EXPECT_TRUE(tells_more(PathLoss::AdapterRemoved, PathLoss::AdapterSwitchedOff));
  EXPECT_TRUE(tells_more(PathLoss::AdapterSwitchedOff, PathLoss::RouteRemoved));
  // RouteRemoved does not outrank AddressRemoved. A loss never outranks itself, so the comparison
  // is strict.
  EXPECT_FALSE(tells_more(PathLoss::RouteRemoved, PathLoss::AddressRemoved));
  EXPECT_FALSE(tells_more(PathLoss::RouteRemoved, PathLoss::RouteRemoved));
}

}  // namespace
}  // namespace quorvel::platform
