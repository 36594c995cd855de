// Makes a socket we are about to bind ours alone: no other program, of this
// account or another, can bind the same address and port beside it and be
// handed what was meant for us (a browser's connections to the proxy, the
// replies of the aggregator to a bonding channel, the relay's to the
// tunnel). Called after the socket is opened and before its bind.
//
//   tcp::acceptor acceptor(executor);
//   acceptor.open(tcp::v4());
//   auto alone = platform::make_socket_ours_alone(acceptor.native_handle(), platform::BoundSocket::tcp_listener);
//   if (!alone) return alone.error();     // "Cannot keep the port to this program: <OS reason>"
//   acceptor.bind(endpoint);
//
// Linux: a TCP listener gets SO_REUSEADDR, which lets a restart bind while
// the last run's connections linger in TIME_WAIT; it never lets a second
// socket bind a port that is listening, whoever asks. A UDP socket gets no
// option: with SO_REUSEADDR any account setting it too could bind the same
// address and port and receive its datagrams. SO_REUSEPORT is never set.
// Windows: SO_EXCLUSIVEADDRUSE on both kinds, and never SO_REUSEADDR, which
// there lets any account bind beside a running socket.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace quorvel::platform {

enum class BoundSocket { tcp_listener, udp };

// `native_socket` is a file descriptor on Linux and a SOCKET on Windows.
Status make_socket_ours_alone(std::intptr_t native_socket, BoundSocket kind);

}  // namespace quorvel::platform
