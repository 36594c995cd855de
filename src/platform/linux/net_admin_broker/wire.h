// The messages between the program and its network-administration broker:
// one SOCK_SEQPACKET datagram per request or reply, a list of words (each a
// 32-bit little-endian length and its bytes), with at most one descriptor
// beside it (SCM_RIGHTS). The broker also reads the sender's credentials of
// every request (SCM_CREDENTIALS), which the kernel fills in and a sender
// cannot forge.
//
//   net_admin_wire::send_message(socket, {"run", "ip", "-4", "route", "get", "192.0.2.1"});
//   auto reply = net_admin_wire::receive_message(socket);   // {"ok", "0", out, err}
//
// Plain C++ and system calls only: the broker links nothing else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::net_admin_wire {

using Words = std::vector<std::string>;

// The environment variable that names the program's end of the socket.
inline constexpr char kChannelVariable[] = "QUORVEL_NET_ADMIN_FD";
inline constexpr std::size_t kMaxMessage = 128 * 1024;
inline constexpr std::size_t kMaxWords = 64;

std::string encode(const Words& words);
// Nothing for a message that is not a whole list of words within the limits.
std::optional<Words> decode(std::string_view bytes);

// Sends one message, with `fd` beside it when it is not negative. False
// (errno set) when it could not be sent; with `wait` false, also when it
// cannot be sent at once (EAGAIN: the other end is not reading).
bool send_message(int socket, const Words& words, int fd = -1, bool wait = true);

struct Received {
  bool closed = false;  // the other end is gone
  Words words;
  int fd = -1;          // owned by the receiver; close-on-exec
  bool has_sender = false;
  pid_t sender_pid = 0;
  uid_t sender_uid = 0;
};

// Waits for one message. Nothing (errno set) on a receive error or a
// malformed message (more than one descriptor, truncated, undecodable);
// any descriptor that came with such a message is closed.
std::optional<Received> receive_message(int socket);

}  // namespace quorvel::platform::net_admin_wire
