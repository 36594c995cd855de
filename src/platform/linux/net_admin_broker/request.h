// The closed set of requests the network-administration broker serves, and
// the check of each against exactly the shapes the program needs. A request
// is a list of words; what reaches a command line is rebuilt here from the
// checked fields (addresses in canonical form, interface names, the
// program's own nft tables), and the tool is named, never a path: the
// broker finds it in the system's own folders.
//
//   std::string why;
//   auto request = net_admin_request::parse({"run", "ip", "-4", "route", "get", "192.0.2.1"}, why);
//   if (!request) reply({"error", why});
//
// Requests:
//   run <tool> <arguments>...        ip, nft or resolvectl in the shapes below
//   tun <address> 255.255.255.255 <mtu> <0|1 offloads>   the adapter "Quorvel", its descriptor back
//                                    (an address of no one else: see adapter_address_refusal)
//   mark                             a UDP socket beside it gets the tunnel's mark
//   guard <nft table>...             (its user's QUIC table) a guardian that deletes it when the
//                                    program ends without dismissing it; its pipe back
//
// Shapes of `run` (adapter "Quorvel", <if> another interface, <own> "Quorvel-..."):
//   ip -o link show dev Quorvel         ip -d -o link show dev Quorvel
//   ip link delete dev Quorvel          ip -4 route get <ipv4>
//   ip -4 route add|del <ipv4>/32 [via <ipv4>] dev <if> [proto 81]
//   ip -4 route add|del 0.0.0.0/1|128.0.0.0/1 dev Quorvel metric 5 [proto 81]
//   resolvectl dns Quorvel <ip>...      resolvectl domain Quorvel ~.
//   resolvectl revert Quorvel
//   nft <the QUIC block script of the broker's user: table
//        Quorvel-BlockQUIC-<uid>, UDP port 443, meta skuid <uid>>
//   nft delete table inet Quorvel-BlockQUIC-<uid>
//   nft list table inet Quorvel-BlockQUIC-<uid>      (<uid>: the broker's user)
//
// Every route the broker adds or deletes carries the protocol number 81,
// the program's own, whether the request names it or not: the kernel
// deletes a route only when its protocol matches, so no route of anyone
// else can go (an earlier version's unmarked routes stay; see README). And
// while a tunnel is up the broker deletes only a route it recorded adding
// itself: another member's broker marks its routes with the same number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::platform::net_admin_request {

inline constexpr char kAdapter[] = "Quorvel";
inline constexpr std::uint32_t kTunnelMark = 0x51560001;
// The routing protocol number of the program's routes ("proto 81").
inline constexpr unsigned kRouteProtocol = 81;
// The ad blocker's QUIC block: one nft table per user, named after the
// user ("Quorvel-BlockQUIC-1000"), whose rule drops only that user's
// sockets' UDP to port 443. A broker makes, lists and deletes its own
// user's table and no other.
inline constexpr char kQuicTablePrefix[] = "Quorvel-BlockQUIC-";
inline constexpr std::uint16_t kQuicPort = 443;
std::string quic_table(unsigned user);
// The one table for every account an earlier version made ("add table inet
// Quorvel-BlockQUIC", a chain "output" hooked at output, priority 0, policy
// accept, with the rules "meta mark 0x51560001 accept" and "udp dport 443
// drop"): left behind by a crash, it drops every account's UDP to 443 until
// a reboot, since no broker of now makes, lists or deletes it.
inline constexpr char kLegacyQuicTable[] = "Quorvel-BlockQUIC";
// The table's handle when `nft_json` (what `nft -j list table inet
// Quorvel-BlockQUIC` printed) shows that table holding exactly what the
// earlier version put in it, and nothing else; nothing otherwise (a table
// someone changed, or made anew with other rules, is not the program's).
std::optional<std::uint64_t> legacy_quic_table_handle(std::string_view nft_json);

// A host route to the relay must be the route the kernel takes to it right
// now: the broker looks that up before it adds one.
struct PinnedRoute {
  std::string host;
  std::string via;  // empty for a device-only route
  std::string dev;
  bool operator==(const PinnedRoute&) const = default;
};

struct RunTool {
  std::vector<std::string> argv;      // the tool's name first
  std::optional<PinnedRoute> pinned;  // for `ip -4 route add <host>/32 ...`
  bool operator==(const RunTool&) const = default;
};

// What a request that succeeded made or took back, for the broker's record
// of what it undoes when the program ends.
enum class Effect { None, RouteAdded, RouteDeleted, QuicTableAdded, QuicTableDeleted, AdapterDeleted };
Effect effect_of(const RunTool& run);

// Whether `argv` acts on the adapter (deletes it, routes through it, sets
// its DNS): such a run is for the adapter the broker made, nothing else
// that bears its name. Reading the link is not.
bool acts_on_adapter(const std::vector<std::string>& argv);
// What acts on the adapter names it by the index the broker recorded, never
// by a name, so that it reaches exactly the link the broker checked even if
// the name changes hands meanwhile, and no link named like an index ("if7",
// which `ip` resolves as a name first) stands in for it. Its split routes
// and its deletion go to the kernel over netlink with the index; resolvectl
// reads a number as a link index before it looks for a name.
struct SplitRoute {
  bool add = true;
  std::uint32_t destination = 0;  // host order: 0.0.0.0 or 128.0.0.0
  unsigned length = 1;
  bool operator==(const SplitRoute&) const = default;
};
// The split route a checked `run` adds or deletes, if it is one.
std::optional<SplitRoute> split_route_of(const std::vector<std::string>& argv);
// A checked resolvectl `run` with the adapter's index in place of its name.
std::vector<std::string> resolvectl_on_index(std::vector<std::string> argv, unsigned index);
// For a checked `ip -4 route del` of a host route: the listing of the
// routes that deletion would take (`ip -4 route show exact ...`).
std::vector<std::string> listing_of_deletion(const std::vector<std::string>& argv);

struct OpenTun {
  std::array<std::uint8_t, 4> address{};
  std::array<std::uint8_t, 4> netmask{};
  std::uint16_t mtu = 0;
  bool offload = false;
  bool operator==(const OpenTun&) const = default;
};

struct MarkSocket {
  bool operator==(const MarkSocket&) const = default;
};

struct GuardTables {
  std::vector<std::string> tables;
  bool operator==(const GuardTables&) const = default;
};

using Request = std::variant<RunTool, OpenTun, MarkSocket, GuardTables>;

// The checked request of the program of `user` (the broker's own user,
// ::getuid(), unless given), or nothing with the reason in `why`.
std::optional<Request> parse(const std::vector<std::string>& words, std::string& why, unsigned user);
std::optional<Request> parse(const std::vector<std::string>& words, std::string& why);

// The nft script of the QUIC block of `user`: its table, UDP to `port`
// dropped for that user's sockets only.
std::string quic_block_script(unsigned user, std::uint16_t port);

// "Quorvel-" and up to 56 letters, digits, '-' or '_'.
bool own_table(std::string_view name);
// The user whose QUIC table `name` is, if it is one.
std::optional<unsigned> quic_table_user(std::string_view name);
// An interface name the kernel allows that no command line reads as an option.
bool interface_name(std::string_view name);
// The route from the first line of `ip -4 route get` output, if unicast.
std::optional<PinnedRoute> parse_route_get(std::string_view output);

// Why `address` cannot be the adapter's, or nothing when it can. Refused:
// 0/8, 127/8, 169.254/16, 224/4 and 240/4; an address inside a network of
// an interface address of the machine (`ip -4 -o addr show`, peers
// included); and one whose route (`ip -4 route get fibmatch <address>`,
// exit status and output) is local, broadcast or any other special type,
// or more specific than /1. A network without a route to it is fine.
std::optional<std::string> adapter_address_refusal(const std::array<std::uint8_t, 4>& address,
                                                   std::string_view addr_show, int fibmatch_exit,
                                                   std::string_view fibmatch_output);


}  // namespace quorvel::platform::net_admin_request
