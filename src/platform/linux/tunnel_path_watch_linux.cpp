// TunnelPathWatch on a NETLINK_ROUTE socket bound to the link, IPv4
// address, IPv4 route and IPv4 rule groups. Only the kernel's own messages
// count (sender port 0). When the kernel reports that messages were lost
// (ENOBUFS, a full receive buffer) the adapter's state and the routes are
// looked at directly instead.
#include "platform/linux/tunnel_path_watch_linux.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/linux/net_admin_channel_linux.h"
#include "platform/linux/network_config_linux.h"
#include "platform/tunnel_socket_mark.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/watch.h"

namespace quorvel::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace linux_netlink {

namespace {

template <typename T>
bool read_struct(std::span<const std::uint8_t> bytes, std::size_t offset, T& out) {
  if (offset + sizeof(T) > bytes.size()) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The attributes that follow a message's fixed header, by type (the last
// one of a type wins, as the kernel sends each once).
struct Attributes {
  std::span<const std::uint8_t> bytes;
  std::size_t start = 0;

  std::optional<std::span<const std::uint8_t>> find(unsigned short type) const {
    std::optional<std::span<const std::uint8_t>> found;
    for (std::size_t at = start; at + sizeof(rtattr) <= bytes.size();) {
      rtattr attr{};
      read_struct(bytes, at, attr);
      if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > bytes.size()) break;
      if (attr.rta_type == type) {
        found = bytes.subspan(at + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
      }
      at += RTA_ALIGN(attr.rta_len);
    }
    return found;
  }
  std::optional<asio::ip::address_v4> address(unsigned short type) const {
    auto value = find(type);
    if (!value || value->size() != 4) return std::nullopt;
    asio::ip::address_v4::bytes_type raw;
    std::memcpy(raw.data(), value->data(), 4);
    return asio::ip::address_v4(raw);
  }
  std::optional<std::uint32_t> u32(unsigned short type) const {
    auto value = find(type);
    if (!value || value->size() != 4) return std::nullopt;
    std::uint32_t out = 0;
    std::memcpy(&out, value->data(), 4);
    return out;
  }
};

// An IPv4 route of any type and table; `unicast` tells whether it is one
// that carries traffic somewhere (not a blackhole, unreachable, local or
// other special route).
struct ReadRoute {
  RouteRow row;
  bool unicast = false;
};

std::optional<ReadRoute> read_route(std::span<const std::uint8_t> body) {
  rtmsg route{};
  if (!read_struct(body, 0, route) || route.rtm_family != AF_INET) return std::nullopt;
  const Attributes attrs{body, NLMSG_ALIGN(sizeof(rtmsg))};
  ReadRoute read;
  RouteRow& row = read.row;
  row.table = attrs.u32(RTA_TABLE).value_or(route.rtm_table);
  row.destination = attrs.address(RTA_DST).value_or(asio::ip::address_v4::any());
  row.prefix_length = route.rtm_dst_len;
  row.oif = attrs.u32(RTA_OIF).value_or(0);
  row.gateway = attrs.address(RTA_GATEWAY);
  row.metric = attrs.u32(RTA_PRIORITY).value_or(0);
  row.protocol = route.rtm_protocol;
  read.unicast = route.rtm_type == RTN_UNICAST;
  return read;
}

std::string route_text(const RouteRow& row) {
  return fmt::format("{}/{}{} oif {} metric {} proto {}", row.destination.to_string(), row.prefix_length,
                     row.gateway ? " via " + row.gateway->to_string() : std::string(), row.oif, row.metric,
                     row.protocol);
}

std::optional<ReadEvent> read_message(std::uint16_t type, std::uint16_t flags, std::span<const std::uint8_t> body) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      ifinfomsg info{};
      if (!read_struct(body, 0, info) || info.ifi_index <= 0) return std::nullopt;
      const auto index = static_cast<std::uint32_t>(info.ifi_index);
      if (type == RTM_DELLINK) {
        return ReadEvent{PathEvent::link_removed(index), fmt::format("RTM_DELLINK index {}", index)};
      }
      const bool up = (info.ifi_flags & IFF_UP) != 0;
      return ReadEvent{PathEvent::link_state(index, up),
                       fmt::format("RTM_NEWLINK index {} flags {:#x}", index, info.ifi_flags)};
    }
    case RTM_DELADDR: {
      ifaddrmsg info{};
      if (!read_struct(body, 0, info) || info.ifa_family != AF_INET) return std::nullopt;
      const Attributes attrs{body, NLMSG_ALIGN(sizeof(ifaddrmsg))};
      // IFA_LOCAL is the interface's own address; IFA_ADDRESS the peer's on
      // a point-to-point link, the same otherwise.
      auto address = attrs.address(IFA_LOCAL);
      if (!address) address = attrs.address(IFA_ADDRESS);
      if (!address) return std::nullopt;
      return ReadEvent{
          PathEvent::address_removed(info.ifa_index, *address),
          fmt::format("RTM_DELADDR {}/{} index {}", address->to_string(), info.ifa_prefixlen, info.ifa_index)};
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      const auto read = read_route(body);
      if (!read) return std::nullopt;
      const RouteRow& row = read->row;
      const bool removed = type == RTM_DELROUTE;
      // `ip route replace` and `ip route change` of a route that was there:
      // the kernel sends only this, naming the route as it is now.
      const bool replaced = !removed && (flags & NLM_F_REPLACE) != 0;
      const std::string name = removed ? "RTM_DELROUTE" : replaced ? "RTM_NEWROUTE (replace)" : "RTM_NEWROUTE";
      // Another table (a policy rule's) or a special route can divert the
      // relay's datagrams as well as a route of the main table can.
      if (row.table != kMainTable || !read->unicast) {
        return ReadEvent{PathEvent::route_changed_elsewhere(row.destination, row.prefix_length, replaced),
                         fmt::format("{} {} table {}{}", name, route_text(row), row.table,
                                     read->unicast ? "" : " (not unicast)")};
      }
      PathEvent event =
          PathEvent::route_removed(row.oif, row.destination, row.prefix_length, row.gateway, row.metric, row.protocol);
      if (!removed) event.kind = PathEvent::Kind::RouteAdded;
      event.replaced = replaced;
      return ReadEvent{event, fmt::format("{} {}", name, route_text(row))};
    }
    case RTM_NEWRULE:
    case RTM_DELRULE: {
      fib_rule_hdr rule{};
      if (!read_struct(body, 0, rule) || rule.family != AF_INET) return std::nullopt;
      const Attributes attrs{body, NLMSG_ALIGN(sizeof(fib_rule_hdr))};
      return ReadEvent{PathEvent::routing_changed(),
                       fmt::format("{} priority {} table {}", type == RTM_NEWRULE ? "RTM_NEWRULE" : "RTM_DELRULE",
                                   attrs.u32(FRA_PRIORITY).value_or(0), attrs.u32(FRA_TABLE).value_or(rule.table))};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<RouteRow> parse_routes(std::span<const std::uint8_t> datagram) {
  std::vector<RouteRow> out;
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= datagram.size();) {
    nlmsghdr header{};
    read_struct(datagram, at, header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) break;
    if (header.nlmsg_type == RTM_NEWROUTE) {
      const auto read = read_route(datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN));
      if (read && read->unicast) out.push_back(read->row);
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return out;
}

bool has_split_routes(const std::vector<RouteRow>& rows, std::uint32_t adapter_index) {
  bool lower = false, upper = false;
  for (const RouteRow& row : rows) {
    if (row.table != kMainTable || row.prefix_length != 1 || row.oif != adapter_index ||
        row.metric != kSplitRouteMetric || row.protocol != kTunnelRouteProtocol) {
      continue;
    }
    if (row.destination.to_uint() == 0) lower = true;
    if (row.destination.to_uint() == 0x80000000u) upper = true;
  }
  return lower && upper;
}

std::vector<ReadEvent> parse_messages(std::span<const std::uint8_t> datagram) {
  std::vector<ReadEvent> out;
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= datagram.size();) {
    nlmsghdr header{};
    read_struct(datagram, at, header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) break;
    const auto body = datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (auto event = read_message(header.nlmsg_type, header.nlmsg_flags, body)) out.push_back(std::move(*event));
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return out;
}

}  // namespace linux_netlink

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

// An RTM_GETROUTE request with room for the few attributes it carries.
class RouteRequest {
 public:
  RouteRequest(std::uint16_t flags, const rtmsg& route) {
    header_.nlmsg_type = RTM_GETROUTE;
    header_.nlmsg_flags = flags;
    header_.nlmsg_seq = 1;
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, &route, sizeof(route));
    length_ = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg)));
  }
  void add_u32(unsigned short type, std::uint32_t value) { add(type, &value, sizeof(value)); }
  void add_bytes(unsigned short type, const void* value, std::size_t size) { add(type, value, size); }
  void set_route(const rtmsg& route) { std::memcpy(bytes_.data() + NLMSG_HDRLEN, &route, sizeof(route)); }
  void add_address(unsigned short type, asio::ip::address_v4 address) {
    const auto raw = address.to_bytes();
    add(type, raw.data(), raw.size());
  }
  bool dump() const { return (header_.nlmsg_flags & NLM_F_DUMP) != 0; }
  std::span<const std::uint8_t> bytes() {
    header_.nlmsg_len = static_cast<std::uint32_t>(length_);
    std::memcpy(bytes_.data(), &header_, sizeof(header_));
    return {bytes_.data(), length_};
  }

 private:
  void add(unsigned short type, const void* value, std::size_t size) {
    rtattr attr{};
    attr.rta_type = type;
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(bytes_.data() + length_, &attr, sizeof(attr));
    std::memcpy(bytes_.data() + length_ + RTA_LENGTH(0), value, size);
    length_ += RTA_SPACE(size);
  }
  nlmsghdr header_{};
  std::array<std::uint8_t, 128> bytes_{};
  std::size_t length_ = 0;
};

// What the kernel said to a request: its route rows, or that it has none
// (an error answer: no route to the address, "Network is unreachable" for a
// source address no interface has, no such interface); or `unasked` when
// it could not be asked at all (no socket: the descriptor limit reached; no
// answer in time), which says nothing about the routes.
struct Answer {
  std::optional<std::vector<linux_netlink::RouteRow>> rows;
  bool unasked = false;
  int error = 0;  // the kernel's error answer, for the log
};

Answer unasked() { return Answer{.rows = std::nullopt, .unasked = true}; }

// `request` sent on a socket of its own, and the kernel's answer. Needs no
// capability.
Answer ask_routes(RouteRequest request) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return unasked();
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // The kernel answers at once; a second is more than enough and keeps a
  // stuck answer from holding the watch.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (request.dump()) {
    // Lets the kernel filter a dump by the request's table, protocol, type
    // and interface. A kernel without it (before 4.20) sends every route,
    // and has_split_routes picks ours.
    const int on = 1;
    (void)::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof(on));
  }
  const bool dump = request.dump();
  const auto bytes = request.bytes();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return unasked();
  }
  std::vector<linux_netlink::RouteRow> rows;
  std::vector<std::uint8_t> buffer(dump ? 32 * 1024 : 4 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unasked();
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    // A lookup is answered by one message, a dump ends with NLMSG_DONE.
    bool done = !dump;
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= datagram.size();) {
      nlmsghdr header{};
      std::memcpy(&header, datagram.data() + at, sizeof(header));
      if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) break;
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(error))) {
          std::memcpy(&error, datagram.data() + at + NLMSG_HDRLEN, sizeof(error));
        }
        if (error.error != 0) return Answer{.rows = std::nullopt, .unasked = false, .error = -error.error};
        done = true;
      }
      if (header.nlmsg_type == NLMSG_DONE) done = true;
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
    for (const auto& row : linux_netlink::parse_routes(datagram)) rows.push_back(row);
    if (done) return Answer{.rows = std::move(rows)};
  }
}

void add_u16(RouteRequest& request, unsigned short type, std::uint16_t value) {
  // Ports go in network order, as in the socket's own address.
  const std::uint16_t wire = htons(value);
  std::uint8_t raw[2];
  std::memcpy(raw, &wire, 2);
  request.add_bytes(type, raw, 2);
}

// The route the kernel takes now for the tunnel socket's datagrams to
// `relay` (`ip route get RELAY from SOURCE ipproto udp sport S dport D mark
// M`): through the policy rules, from whichever table answers. What of the
// flow is not known is left out of the question.
struct RelayAnswer {
  std::optional<linux_netlink::RouteRow> row;
  bool unasked = false;
  int error = 0;
};

RelayAnswer relay_route_now(asio::ip::address_v4 relay, const TunnelFlow& flow) {
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = 32;
  route.rtm_flags = RTM_F_LOOKUP_TABLE;  // the answer names the table it came from
  RouteRequest request(NLM_F_REQUEST, route);
  request.add_address(RTA_DST, relay);
  if (!flow.source.is_unspecified()) {
    route.rtm_src_len = 32;
    request.set_route(route);
    request.add_address(RTA_SRC, flow.source);
  }
  const std::uint8_t udp = IPPROTO_UDP;
  request.add_bytes(RTA_IP_PROTO, &udp, 1);
  if (flow.source_port != 0) add_u16(request, RTA_SPORT, flow.source_port);
  if (flow.relay_port != 0) add_u16(request, RTA_DPORT, flow.relay_port);
  request.add_u32(RTA_MARK, flow.mark);
  // A socket bound to its interface is routed out of it (`oif`).
  if (flow.interface_index != 0) request.add_u32(RTA_OIF, flow.interface_index);
  const Answer answer = ask_routes(request);
  RelayAnswer out{.row = std::nullopt, .unasked = answer.unasked, .error = answer.error};
  if (answer.rows && !answer.rows->empty()) out.row = answer.rows->front();
  return out;
}

std::optional<RouteHop> route_to(asio::ip::address_v4 relay, const TunnelFlow& flow) {
  const auto answer = relay_route_now(relay, flow);
  if (!answer.row) return std::nullopt;
  return RouteHop{.interface_index = answer.row->oif, .gateway = answer.row->gateway};
}

// The main table's routes of our protocol on the adapter: a handful, however
// large the table.
Answer our_routes_on(std::uint32_t adapter_index) {
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_protocol = static_cast<unsigned char>(kTunnelRouteProtocol);
  route.rtm_type = RTN_UNICAST;
  RouteRequest request(NLM_F_REQUEST | NLM_F_DUMP, route);
  request.add_u32(RTA_OIF, adapter_index);
  return ask_routes(request);
}

// The path's routes as the kernel has them now, as far as `recheck` asks;
// `detail` gets what was found, for the log.
void split_routes_now(const TunnelPath& path, PathState& state, std::string& detail) {
  // A table that cannot be read (the adapter gone: told by its own
  // messages; no socket to ask on) says nothing against the split routes.
  if (const auto answer_rows = our_routes_on(path.adapter_index); answer_rows.rows) {
    state.split_routes = linux_netlink::has_split_routes(*answer_rows.rows, path.adapter_index);
  }
  detail += state.split_routes ? ", split routes present" : ", split routes missing";
}

// Bonded: each channel's route, as its socket's datagrams to the
// aggregator are routed.
void channel_routes_now(const TunnelPath& path, PathState& state, std::string& detail) {
  const std::vector<TunnelFlow> flows = path.channel_flows();
  detail = fmt::format("{} channel(s):", flows.size());
  for (const TunnelFlow& flow : flows) {
    const auto answer = relay_route_now(path.relay, flow);
    state.relay_unasked = state.relay_unasked || answer.unasked;
    std::optional<RouteHop> hop;
    if (answer.row) hop = RouteHop{.interface_index = answer.row->oif, .gateway = answer.row->gateway};
    detail += fmt::format(" {}:{} oif {} -> {}", flow.source.to_string(), flow.source_port, flow.interface_index,
                          answer.row ? fmt::format("oif {}", answer.row->oif)
                                     : std::string(answer.error != 0 ? std::strerror(answer.error) : "none"));
    state.channel_routes.push_back({.flow = flow, .route = hop});
  }
}

PathState path_state_now(const TunnelPath& path, const Recheck& recheck, std::string& detail) {
  PathState state;
  if (path.channel_flows) {
    channel_routes_now(path, state, detail);
    if (recheck.split_routes) split_routes_now(path, state, detail);
    return state;
  }
  const auto answer = relay_route_now(path.relay, path.flow);
  const auto& relay = answer.row;
  if (relay) state.relay_route = RouteHop{.interface_index = relay->oif, .gateway = relay->gateway};
  state.relay_unasked = answer.unasked;
  if (relay) {
    detail = fmt::format("relay route {}oif {} table {}",
                         relay->gateway ? "via " + relay->gateway->to_string() + " " : std::string(), relay->oif,
                         relay->table);
  } else if (answer.unasked) {
    detail = "relay route not asked (no socket to ask on)";
  } else {
    detail = fmt::format("relay route none ({})", answer.error != 0 ? std::strerror(answer.error) : "no answer row");
  }
  if (recheck.split_routes) split_routes_now(path, state, detail);
  return state;
}

std::string hop_text(const std::optional<RouteHop>& hop) {
  if (!hop) return "none";
  return fmt::format("{}oif {}", hop->gateway ? "via " + hop->gateway->to_string() + " " : std::string(),
                     hop->interface_index);
}

// The adapter's state as the kernel has it now.
enum class AdapterNow { Up, Down, Gone };

AdapterNow adapter_now(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return AdapterNow::Gone;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return AdapterNow::Up;  // cannot tell: the messages alone decide
  ifreq req{};
  std::memcpy(req.ifr_name, name, sizeof(name));
  const int got = ::ioctl(sock, SIOCGIFFLAGS, &req);
  ::close(sock);
  if (got < 0) return errno == ENODEV ? AdapterNow::Gone : AdapterNow::Up;
  return (req.ifr_flags & IFF_UP) != 0 ? AdapterNow::Up : AdapterNow::Down;
}

class LinuxTunnelPathWatch final : public TunnelPathWatch {
 public:
  LinuxTunnelPathWatch(const asio::any_io_executor& executor, int fd, const TunnelPath& path,
                       std::shared_ptr<Watch<bool>> helper_ended)
      : executor_(executor),
        fd_(fd),
        path_(path),
        helper_ended_(helper_ended ? std::move(helper_ended) : std::make_shared<Watch<bool>>(false)),
        buffer_(64 * 1024) {}

  asio::awaitable<std::optional<PathLoss>> next_loss() override {
    for (;;) {
      std::optional<PathLoss> best;
      std::string detail;
      bool lost_messages = false;
      bool read_any = false;
      // What the changes read call for looking up, and whether our host
      // route was deleted by name among them.
      Recheck recheck;
      bool host_route_deleted = false;
      if (helper_ended_->get()) {
        kLog.warn("The network helper ended", {{"loss", path_loss_message(PathLoss::HelperStopped)}});
        co_return PathLoss::HelperStopped;
      }
      // Everything queued now: a removal comes as several messages (down,
      // addresses, the link itself) and the most telling one is told.
      for (;;) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == ENOBUFS) {
            lost_messages = true;
            continue;
          }
          kLog.warn("Network change messages cannot be read", {{"error", std::strerror(errno)}});
          co_return std::nullopt;
        }
        if (from.nl_pid != 0) continue;  // not the kernel's
        read_any = true;
        for (const auto& read : linux_netlink::parse_messages({buffer_.data(), static_cast<std::size_t>(n)})) {
          const auto& event = read.event;
          recheck |= recheck_for(path_, event);
          // Routes are judged by looking them up; a message naming our
          // host route only tells how it went.
          if (event.kind == PathEvent::Kind::RouteRemoved) {
            if (classify_path_event(path_, event) == PathLoss::RouteRemoved && event.prefix_length == 32) {
              host_route_deleted = true;
            }
            continue;
          }
          const auto loss = classify_path_event(path_, event);
          if (loss && (!best || tells_more(*loss, *best))) {
            best = loss;
            detail = read.detail;
          }
        }
      }
      if (read_any || lost_messages) pacer_.took(clock_->now());
      if (lost_messages) {
        kLog.warn("Network change messages were lost; looking at the adapter and routes themselves");
        recheck = {.relay_route = true, .split_routes = true};
      }
      if (best || lost_messages) {
        // What the messages say so far, against the adapter as it is now:
        // a removal that is still under way shows as down in its first
        // messages.
        const AdapterNow now = adapter_now(path_.adapter_index);
        if (now == AdapterNow::Gone && best != PathLoss::AdapterRemoved) {
          best = PathLoss::AdapterRemoved;
          detail += detail.empty() ? "interface index gone" : "; interface index gone";
        } else if (now == AdapterNow::Down && (!best || tells_more(PathLoss::AdapterSwitchedOff, *best))) {
          best = PathLoss::AdapterSwitchedOff;
          detail += detail.empty() ? "interface down" : "; interface down";
        }
      }
      // A look that could not ask is made again, with what it was to ask.
      recheck |= std::exchange(ask_again_, Recheck{});
      if (recheck.any()) {
        std::string found;
        const PathState state = path_state_now(path_, recheck, found);
        if (state.relay_unasked) {
          if (!asking_again_) kLog.warn("The tunnel's routes cannot be looked up now; asking again", {{"detail", found}});
          asking_again_ = true;
          ask_again_ = recheck;
        } else {
          asking_again_ = false;
        }
        const auto loss = judge_path_state(path_, state, host_route_deleted);
        if (loss && (!best || tells_more(*loss, *best))) {
          best = loss;
          detail += fmt::format("{}{} (pinned {})", detail.empty() ? "" : "; ", found, hop_text(path_.relay_hop));
        }
      }
      if (best) {
        kLog.warn("The tunnel's path changed", {{"loss", path_loss_message(*best)}, {"detail", detail}});
        co_return *best;
      }
      // Cancelled through the coroutine's slot, these throw. While changes
      // keep coming they wait in the socket's buffer until the next take.
      auto ended = [](bool value) { return value; };
      if (const auto next = pacer_.next_take(); clock_->now() < next) {
        co_await (helper_ended_->wait_until(ended) || clock_->sleep_until(next));
      } else if (ask_again_.any()) {
        co_await (readable() || helper_ended_->wait_until(ended) || clock_->sleep_for(kAskAgainAfter));
      } else {
        co_await (readable() || helper_ended_->wait_until(ended));
      }
    }
  }

  ~LinuxTunnelPathWatch() override { ::close(fd_); }
  LinuxTunnelPathWatch(const LinuxTunnelPathWatch&) = delete;
  LinuxTunnelPathWatch& operator=(const LinuxTunnelPathWatch&) = delete;

 private:
  // Waits until the socket has a message. The socket is known to the runtime's
  // reactor only for this wait: registered for good, each datagram that
  // arrives while the watch holds off would wake the runtime's threads
  // (the reactor is edge-triggered) for nothing, hundreds of times a
  // second while another program rewrites its table.
  asio::awaitable<void> readable() {
    asio::posix::stream_descriptor descriptor(executor_, fd_);
    struct Release {
      asio::posix::stream_descriptor& descriptor;
      ~Release() { (void)descriptor.release(); }
    } release{descriptor};
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }

  asio::any_io_executor executor_;
  int fd_;  // the subscribed NETLINK_ROUTE socket, owned
  TunnelPath path_;
  std::shared_ptr<Watch<bool>> helper_ended_;  // never set without a helper
  std::shared_ptr<Clock> clock_ = system_clock();
  std::vector<std::uint8_t> buffer_;
  ChangePacer pacer_;
  // What a look that could not ask was to look at, asked again after a
  // pause; whether that was already logged.
  Recheck ask_again_;
  bool asking_again_ = false;
};

}  // namespace

Result<std::unique_ptr<TunnelPathWatch>> watch_tunnel_path(const asio::any_io_executor& executor,
                                                           const TunnelPath& path) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return AppError::tunnel(fmt::format("netlink socket: {}", std::strerror(errno)));
  // Room for a burst of route changes (another program rewriting its table).
  const int room = 1 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
    const int err = errno;
    ::close(fd);
    return AppError::tunnel(fmt::format("netlink subscription: {}", std::strerror(err)));
  }
  TunnelPath watched = path;
  watched.route_protocol = kTunnelRouteProtocol;
  // Looked up before the routes are made, as the host route is pinned to
  // the same answer.
  if (!watched.channel_flows) {
    if (!watched.relay_hop) watched.relay_hop = route_to(path.relay, path.flow);
    if (!watched.relay_hop) {
      kLog.warn("No route to the relay; its route is not watched", {{"relay", path.relay.to_string()}});
    }
  }
  std::shared_ptr<Watch<bool>> helper_ended;
  if (auto* helper = linux_net_admin::NetAdminChannel::get()) helper_ended = helper->ended();
  return std::unique_ptr<TunnelPathWatch>(
      std::make_unique<LinuxTunnelPathWatch>(executor, fd, watched, std::move(helper_ended)));
}

std::optional<std::uint32_t> interface_index_of(const std::string& name) {
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace quorvel::platform
