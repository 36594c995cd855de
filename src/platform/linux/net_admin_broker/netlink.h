// The broker's own rtnetlink requests: the ones that name a link by its
// index. `ip` takes a device only by name ("dev if7" is the link named
// "if7" while one exists, and index 7 only otherwise), so what acts on the
// adapter the broker made goes to the kernel here, carrying the index the
// broker recorded when it made it: no other link can stand in for it.
//
//   auto link = net_admin_netlink::find_link("Quorvel");   // index, TUN, persistent
//   int error = net_admin_netlink::change_route({true, 0x00000000, 1, link->index, 5, 81});
//   error = net_admin_netlink::delete_link(link->index);    // 0, or the kernel's errno
//
// Plain C++ and system calls only: the broker links nothing else.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::platform::net_admin_netlink {

// A link as the kernel describes it: its index, whether it is a TUN device
// and whether that is persistent.
struct LinkInfo {
  unsigned index = 0;
  bool tun = false;
  bool persistent = false;
};

// The link of that name, asked over netlink (`ip -d` would also look
// through every process's descriptors for a TUN device's); nothing when
// there is none.
std::optional<LinkInfo> find_link(const char* name);

// Deletes link `index`; 0, or the errno the kernel answered.
int delete_link(unsigned index);

// A route of the main table straight out of link `index` (no gateway, scope
// link), as `ip -4 route add|del <destination>/<length> dev <link> metric
// <metric> proto <protocol>` makes or deletes it. An add fails when the
// route is there already.
struct RouteChange {
  bool add = true;
  std::uint32_t destination = 0;  // host order
  unsigned length = 0;
  unsigned index = 0;
  unsigned metric = 0;
  unsigned protocol = 0;
};
// 0, or the errno the kernel answered.
int change_route(const RouteChange& change);

// NLMSG_OK, without the macro's comparison of the message's unsigned length
// with the signed bytes left.
bool message_fits(const nlmsghdr* header, int left);

}  // namespace quorvel::platform::net_admin_netlink
