/*
 * Builds rtnetlink requests in a fixed-size message on the stack, sends each on a socket of its
 * own and reads one reply. start lays out the header and the family body, and add_attribute
 * appends attributes after them, growing nlmsg_len. exchange sends the request and receives once,
 * retrying a receive that a signal interrupted. acknowledged asks for an acknowledgement and turns
 * the kernel's nlmsgerr into a positive errno. find_link walks the reply's nested attributes to
 * tell whether a link is TUN and persistent, while delete_link and change_route address a link by
 * its index alone.
 */
#include "platform/linux/net_admin_broker/netlink.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform::net_admin_netlink {
namespace {

// One rtnetlink socket for one exchange.
class Socket {
 public:
  // The descriptor is -1 when socket() fails; callers check get() first and read errno at once,
  // before anything else can change it.
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted so that each descriptor is closed exactly once.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A request: its header, the family's own header and room for attributes.
template <typename Body>
struct Message {
  nlmsghdr header;
  Body body;
  // The room for the attributes that add_attribute appends; every attribute a caller adds must fit
  // in these 64 bytes after the body.
  alignas(NLMSG_ALIGNTO) char attributes[64];
};

template <typename Body>
void start(Message<Body>& message, std::uint16_t type, std::uint16_t flags) {
  // Zeroing leaves every body field the caller does not set at 0, which the kernel reads as
  // unspecified, and clears the padding between attributes.
  std::memset(&message, 0, sizeof message);
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  // Each socket carries one request, so a fixed sequence number is enough to pair the reply with
  // it.
  message.header.nlmsg_seq = 1;
  // Covers the aligned header plus the body: for an ifinfomsg of 16 bytes, 16 + 16 = 32.
  message.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(Body)));
}

template <typename Body>
void add_attribute(Message<Body>& message, std::uint16_t type, const void* data, std::size_t size) {
  // Each attribute starts at the aligned end of the message so far. RTA_DST with 4 bytes gets
  // rta_len 8 and grows nlmsg_len by 8; an IFLA_IFNAME of "eth0" with its NUL (5 bytes) gets
  // rta_len 9 but grows nlmsg_len by RTA_ALIGN(9) = 12.
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&message) + NLMSG_ALIGN(message.header.nlmsg_len));
  attr->rta_type = type;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attr), data, size);
  message.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(message.header.nlmsg_len) + RTA_ALIGN(attr->rta_len));
}

// Sends one request and reads its answer into `buffer`; its length, or -1
// with errno set.
ssize_t exchange(int socket, nlmsghdr& message, char* buffer, std::size_t size) {
  // A zeroed address with nl_pid 0 sends the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket, &message, message.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return -1;
  }
  for (;;) {
    // Only the first datagram of the answer is read into `buffer`.
    const ssize_t got = ::recv(socket, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// A request the kernel answers with an acknowledgement only: 0, or its errno.
template <typename Body>
int acknowledged(Message<Body>& message) {
  Socket socket;
  if (socket.get() < 0) return errno;
  // With NLM_F_ACK the kernel answers success too, with an NLMSG_ERROR message whose error is 0.
  message.header.nlmsg_flags |= NLM_F_ACK;
  alignas(nlmsghdr) char buffer[4096];
  const ssize_t got = exchange(socket.get(), message.header, buffer, sizeof buffer);
  if (got < 0) return errno;
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
  // The first message must be whole, of type NLMSG_ERROR and long enough to hold an nlmsgerr; any
  // other answer counts as EPROTO.
  if (!message_fits(header, static_cast<int>(got)) || header->nlmsg_type != NLMSG_ERROR ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
    return EPROTO;
  }
  // The kernel reports a negative errno, so negating it gives 0 on success and, for example,
  // EEXIST for -EEXIST.
  return -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
}

// The attributes of a netlink message part, by type.
template <typename Visit>
void each_attribute(const void* data, std::size_t length, Visit visit) {
  auto* attr = static_cast<const rtattr*>(data);
  int left = static_cast<int>(length);
  // RTA_OK stops at the first attribute whose header or rta_len runs past the bytes left, so a
  // truncated tail is skipped rather than read.
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) visit(*attr, RTA_DATA(attr), RTA_PAYLOAD(attr));
}

}  // namespace

// `left` is tested first, so the header is read only when a whole header lies in the buffer.
bool message_fits(const nlmsghdr* header, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(left);
}

std::optional<LinkInfo> find_link(const char* name) {
  Socket socket;
  if (socket.get() < 0) return std::nullopt;
  Message<ifinfomsg> ask;
  start(ask, RTM_GETLINK, 0);
  ask.body.ifi_family = AF_UNSPEC;
  // The name goes with its terminating NUL (strlen + 1 bytes), as the kernel expects a C string in
  // IFLA_IFNAME.
  add_attribute(ask, IFLA_IFNAME, name, std::strlen(name) + 1);
  alignas(nlmsghdr) char buffer[32768];
  const ssize_t got = exchange(socket.get(), ask.header, buffer, sizeof buffer);
  // An empty read counts as no link, the same as a failed one.
  if (got <= 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
  // The kernel answers an unknown name with an NLMSG_ERROR message, which fails the type test and
  // gives nothing.
  if (!message_fits(header, static_cast<int>(got)) || header->nlmsg_type != RTM_NEWLINK ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
    return std::nullopt;  // an error message: there is no such link
  }
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  // Both flags stay false unless the matching nested attributes are present.
  LinkInfo link{static_cast<unsigned>(info->ifi_index), false, false};
  each_attribute(IFLA_RTA(info), IFLA_PAYLOAD(header), [&](const rtattr& attr, const void* data, std::size_t size) {
    if (attr.rta_type != IFLA_LINKINFO) return;
    each_attribute(data, size, [&](const rtattr& part, const void* value, std::size_t length) {
      if (part.rta_type == IFLA_INFO_KIND) {
        // The kind may arrive with or without its NUL: "tun" and "tun\0" match, while "tap" or
        // "tunnel" (fourth byte 'n') do not.
        link.tun = length >= 3 && std::memcmp(value, "tun", 3) == 0 && (length == 3 || static_cast<const char*>(value)[3] == 0);
      }
      if (part.rta_type == IFLA_INFO_DATA) {
        each_attribute(value, length, [&](const rtattr& item, const void* flag, std::size_t flag_size) {
          // IFLA_TUN_PERSIST carries one byte, and any nonzero value means persistent.
          if (item.rta_type == IFLA_TUN_PERSIST && flag_size >= 1) link.persistent = *static_cast<const std::uint8_t*>(flag) != 0;
        });
      }
    });
  });
  return link;
}

int delete_link(unsigned index) {
  Message<ifinfomsg> ask;
  start(ask, RTM_DELLINK, 0);
  ask.body.ifi_family = AF_UNSPEC;
  // The request names no link by name, so the kernel deletes only the link with this index.
  ask.body.ifi_index = static_cast<int>(index);
  return acknowledged(ask);
}

int change_route(const RouteChange& change) {
  Message<rtmsg> ask;
  // As `ip route add` asks: a new route, never one replaced.
  start(ask, change.add ? RTM_NEWROUTE : RTM_DELROUTE, change.add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  ask.body.rtm_family = AF_INET;
  ask.body.rtm_dst_len = static_cast<unsigned char>(change.length);
  ask.body.rtm_table = RT_TABLE_MAIN;
  ask.body.rtm_protocol = static_cast<unsigned char>(change.protocol);
  // A delete matches any scope and type; an add without a gateway is a
  // unicast route on the link.
  ask.body.rtm_scope = change.add ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
  // RTN_UNSPEC on a delete matches a route of any type.
  ask.body.rtm_type = change.add ? RTN_UNICAST : RTN_UNSPEC;
  // RTA_DST wants network byte order: host-order 0x80000000 becomes the bytes 128.0.0.0.
  const std::uint32_t destination = htonl(change.destination);
  // RTA_OIF and RTA_PRIORITY each carry a 32-bit value, so the fields are copied into fixed-width
  // locals before being added.
  const std::uint32_t index = change.index;
  const std::uint32_t metric = change.metric;
  add_attribute(ask, RTA_DST, &destination, sizeof destination);
  add_attribute(ask, RTA_OIF, &index, sizeof index);
  add_attribute(ask, RTA_PRIORITY, &metric, sizeof metric);
  return acknowledged(ask);
}

}  // namespace quorvel::platform::net_admin_netlink
