// TunnelPathWatch on a NETLINK_ROUTE socket bound to the link, IPv4 address
// and IPv4 route groups. Only the kernel's own messages count (sender port
// 0). When the kernel reports that messages were lost (ENOBUFS, a full
// receive buffer) the adapter's state is looked at directly instead.
#include "platform/linux/tunnel_path_watch_linux.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/linux/net_admin_channel_linux.h"
#include "platform/linux/network_config_linux.h"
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

std::optional<RouteRow> read_route(std::span<const std::uint8_t> body) {
  rtmsg route{};
  if (!read_struct(body, 0, route) || route.rtm_family != AF_INET || route.rtm_type != RTN_UNICAST) {
    return std::nullopt;
  }
  const Attributes attrs{body, NLMSG_ALIGN(sizeof(rtmsg))};
  const std::uint32_t table = attrs.u32(RTA_TABLE).value_or(route.rtm_table);
  if (table != RT_TABLE_MAIN) return std::nullopt;
  RouteRow row;
  row.destination = attrs.address(RTA_DST).value_or(asio::ip::address_v4::any());
  row.prefix_length = route.rtm_dst_len;
  row.oif = attrs.u32(RTA_OIF).value_or(0);
  row.gateway = attrs.address(RTA_GATEWAY);
  row.metric = attrs.u32(RTA_PRIORITY).value_or(0);
  row.protocol = route.rtm_protocol;
  return row;
}

std::optional<ReadEvent> read_message(std::uint16_t type, std::span<const std::uint8_t> body) {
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
      const auto row = read_route(body);
      if (!row) return std::nullopt;
      const bool removed = type == RTM_DELROUTE;
      PathEvent event = PathEvent::route_removed(row->oif, row->destination, row->prefix_length, row->gateway,
                                                 row->metric, row->protocol);
      if (!removed) event.kind = PathEvent::Kind::RouteAdded;
      return ReadEvent{event, fmt::format("{} {}/{}{} oif {} metric {} proto {}", removed ? "RTM_DELROUTE" : "RTM_NEWROUTE",
                                          row->destination.to_string(), row->prefix_length,
                                          row->gateway ? " via " + row->gateway->to_string() : std::string(),
                                          row->oif, row->metric, row->protocol)};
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
      if (auto row = read_route(datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN))) {
        out.push_back(*row);
      }
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return out;
}

bool has_split_routes(const std::vector<RouteRow>& table, std::uint32_t adapter_index) {
  bool lower = false, upper = false;
  for (const RouteRow& row : table) {
    if (row.prefix_length != 1 || row.oif != adapter_index || row.metric != kSplitRouteMetric ||
        row.protocol != kTunnelRouteProtocol) {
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
    if (auto event = read_message(header.nlmsg_type, body)) out.push_back(std::move(*event));
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return out;
}

}  // namespace linux_netlink

namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

// One RTM_GETROUTE request on a socket of its own, and the route rows of
// its answer; nothing when the kernel could not be asked or answered with
// an error (no route to the address). Needs no capability.
std::optional<std::vector<linux_netlink::RouteRow>> ask_routes(std::optional<asio::ip::address_v4> destination) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // The kernel answers at once; a second is more than enough and keeps a
  // stuck answer from holding the watch.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  struct {
    nlmsghdr header;
    rtmsg route;
    rtattr dst_attr;
    std::uint8_t dst[4];
  } request{};
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | (destination ? 0 : NLM_F_DUMP);
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_table = RT_TABLE_MAIN;
  std::size_t length = NLMSG_LENGTH(sizeof(rtmsg));
  if (destination) {
    request.route.rtm_dst_len = 32;
    request.dst_attr.rta_type = RTA_DST;
    request.dst_attr.rta_len = RTA_LENGTH(4);
    const auto bytes = destination->to_bytes();
    std::memcpy(request.dst, bytes.data(), 4);
    length = NLMSG_ALIGN(length) + RTA_LENGTH(4);
  }
  request.header.nlmsg_len = static_cast<std::uint32_t>(length);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::nullopt;
  }
  std::vector<linux_netlink::RouteRow> rows;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    // A lookup is answered by one message, a dump ends with NLMSG_DONE.
    bool done = destination.has_value();
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= datagram.size();) {
      nlmsghdr header{};
      std::memcpy(&header, datagram.data() + at, sizeof(header));
      if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) break;
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(error))) {
          std::memcpy(&error, datagram.data() + at + NLMSG_HDRLEN, sizeof(error));
        }
        if (error.error != 0) return std::nullopt;
        done = true;
      }
      if (header.nlmsg_type == NLMSG_DONE) done = true;
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
    for (const auto& row : linux_netlink::parse_routes(datagram)) rows.push_back(row);
    if (done) return rows;
  }
}

// The route the kernel takes to `address` now (`ip route get`).
std::optional<RouteHop> route_to(asio::ip::address_v4 address) {
  const auto rows = ask_routes(address);
  if (!rows || rows->empty()) return std::nullopt;
  return RouteHop{.interface_index = rows->front().oif, .gateway = rows->front().gateway};
}

// The path's routes as the kernel has them now.
PathState path_state_now(const TunnelPath& path) {
  PathState state;
  state.relay_route = route_to(path.relay);
  // A table that cannot be read says nothing against the split routes.
  if (const auto table = ask_routes(std::nullopt)) {
    state.split_routes = linux_netlink::has_split_routes(*table, path.adapter_index);
  }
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
      : socket_(executor, fd), path_(path), helper_ended_(std::move(helper_ended)), buffer_(64 * 1024) {}

  asio::awaitable<std::optional<PathLoss>> next_loss() override {
    for (;;) {
      std::optional<PathLoss> best;
      std::string detail;
      bool lost_messages = false;
      // Whether a change could have touched the routes (the kernel flushes
      // an interface's routes without a message when it goes down).
      bool look_again = false;
      bool host_route_deleted = false;
      if (helper_ended_ && helper_ended_->get()) {
        kLog.warn("The network helper ended", {{"loss", path_loss_message(PathLoss::HelperStopped)}});
        co_return PathLoss::HelperStopped;
      }
      // Everything queued now: a removal comes as several messages (down,
      // addresses, the link itself) and the most telling one is told.
      for (;;) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof(from);
        const ssize_t n = ::recvfrom(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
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
        for (const auto& read : linux_netlink::parse_messages({buffer_.data(), static_cast<std::size_t>(n)})) {
          const auto& event = read.event;
          const bool link_went = event.kind == PathEvent::Kind::LinkRemoved ||
                                 (event.kind == PathEvent::Kind::LinkState && !event.up);
          if (link_went || event.kind == PathEvent::Kind::AddressRemoved ||
              event.kind == PathEvent::Kind::RouteRemoved || event.kind == PathEvent::Kind::RouteAdded) {
            look_again = true;
          }
          // Routes are judged by looking them up below; a message naming
          // our host route only tells how it went.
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
      if (lost_messages) kLog.warn("Network change messages were lost; looking at the adapter and routes themselves");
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
      if (look_again || lost_messages) {
        const PathState state = path_state_now(path_);
        const auto loss = judge_path_state(path_, state, host_route_deleted);
        if (loss && (!best || tells_more(*loss, *best))) {
          best = loss;
          detail += fmt::format("{}relay route {} (pinned {}), split routes {}", detail.empty() ? "" : "; ",
                                hop_text(state.relay_route), hop_text(path_.relay_hop),
                                state.split_routes ? "present" : "missing");
        }
      }
      if (best) {
        kLog.warn("The tunnel's path changed", {{"loss", path_loss_message(*best)}, {"detail", detail}});
        co_return *best;
      }
      // Cancelled through the coroutine's slot, this throws.
      if (helper_ended_) {
        auto ended = [](bool value) { return value; };
        co_await (socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                  helper_ended_->wait_until(ended));
      } else {
        co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      }
    }
  }

 private:
  asio::posix::stream_descriptor socket_;
  TunnelPath path_;
  std::shared_ptr<Watch<bool>> helper_ended_;  // null without a helper
  std::vector<std::uint8_t> buffer_;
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
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
    const int err = errno;
    ::close(fd);
    return AppError::tunnel(fmt::format("netlink subscription: {}", std::strerror(err)));
  }
  TunnelPath watched = path;
  watched.route_protocol = kTunnelRouteProtocol;
  // Looked up before the routes are made, as the host route is pinned to
  // the same answer.
  if (!watched.relay_hop) watched.relay_hop = route_to(path.relay);
  if (!watched.relay_hop) kLog.warn("No route to the relay; its route is not watched", {{"relay", path.relay.to_string()}});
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
