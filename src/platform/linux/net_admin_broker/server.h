// The broker's service loop and its operations, run with the network
// capabilities: it answers the program's requests one at a time on its end
// of the socket pair until the program's end closes, checks that each comes
// from the program it started (the kernel's sender credentials), and keeps
// serving after a request it refuses. It undoes nothing itself: what must
// be put back after a crash belongs to the guardians it starts.
//
//   net_admin_server::Peer peer{child_pid, user_uid};
//   net_admin_server::serve(broker_end, peer, caps);   // returns when the program is gone
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/net_admin_broker/request.h"
#include "platform/linux/net_admin_broker/wire.h"

namespace quorvel::platform::net_admin_server {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};

// Asks the kernel for the sender credentials of every message on `socket`.
bool want_sender_credentials(int socket);

// Serves until the other end closes. `caps` are raised as ambient only in
// the tools and guardians it starts.
void serve(int socket, const Peer& peer, std::uint64_t caps);

// One request's reply (and the descriptor to send beside it, or -1, which
// the caller closes after sending). `fd` is the descriptor that came with
// the request, or -1; it is not closed here.
struct Reply {
  net_admin_wire::Words words;
  int fd = -1;
};
Reply handle(const net_admin_wire::Words& request, int fd, std::uint64_t caps);

// The absolute path of `tool` in the system's own folders (root's, writable
// by no one else); empty when there is none.
std::string system_tool(const std::string& tool);

struct ToolOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs `argv` (argv[0] a tool name) with `caps` ambient, a fixed PATH and
// locale, no new privileges, standard input from /dev/null; gives up after
// 30 s. An error text when it could not be started.
bool run_tool(const std::vector<std::string>& argv, std::uint64_t caps, ToolOutput& output, std::string& error);

}  // namespace quorvel::platform::net_admin_server
