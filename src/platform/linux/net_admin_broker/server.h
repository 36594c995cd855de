// The broker's service loop and its operations, run with the network
// capabilities: it answers the program's requests one at a time on its end
// of the socket pair until the program ends (or its end closes), checks that
// each comes from the program it started (the kernel's sender credentials),
// and keeps serving after a request it refuses. A reply the program does
// not read yet waits beside the watch of its end, never in a send. It keeps a record of what it
// made (the adapter, the routes, the QUIC table) and takes all of it back
// when the program has ended: nothing it made outlives it. An adapter the
// program makes persistent while it runs (its descriptor allows that
// without any right) is deleted at once, and the program sees it vanish.
//
//   net_admin_server::Peer peer{child_pid, user_uid, child_pidfd};
//   auto made = net_admin_server::serve(broker_end, peer, caps, keeper_end);
//   net_admin_server::undo(made, caps);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/command_limits.h"
#include "platform/linux/net_admin_broker/request.h"
#include "platform/linux/net_admin_broker/wire.h"

namespace quorvel::platform::net_admin_server {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  int pidfd = -1;  // readable once the program has ended; -1: only the socket's end counts
};

// What the broker made for its program and has not seen taken back.
struct MadeChanges {
  std::optional<unsigned> adapter;                // the index of the "Quorvel" it made
  std::vector<std::vector<std::string>> routes;   // the `ip -4 route add` argument vectors
  // The user whose QUIC table it made (the broker's own).
  std::optional<unsigned> quic_table_user;
  bool operator==(const MadeChanges&) const = default;

  // As a message for the keeper, and back.
  net_admin_wire::Words encode() const;
  static std::optional<MadeChanges> decode(const net_admin_wire::Words& words);
};

// Deletes what `made` lists: its routes (by their protocol number), the
// adapter it made and any TUN device "Quorvel" made persistent, and the
// QUIC table. Blocks while the tools run.
void undo(const MadeChanges& made, std::uint64_t caps);

// Deletes "Quorvel" when it is a persistent TUN device (an earlier run's, or
// one a program made persistent); true when one was deleted.
bool delete_persistent_adapter(std::uint64_t caps);

// A tool run as run_tool does it (tests: a recording stand-in).
struct ToolOutput;
using ToolRun = std::function<bool(const std::vector<std::string>& argv, ToolOutput& output, std::string& error)>;

// Deletes the shared QUIC table an earlier version made for every account
// (request.h: kLegacyQuicTable) when it holds exactly what that version
// put in it, by the handle it was listed with (a table made anew since is
// not touched); true when it was deleted. The broker does this before it
// starts its program.
bool remove_legacy_quic_table(const ToolRun& run);
bool remove_legacy_quic_table(std::uint64_t caps);

// Asks the kernel for the sender credentials of every message on `socket`.
bool want_sender_credentials(int socket);

// Serves until the program ends or the other end closes; returns what it
// made and did not see taken back. `caps` are raised as ambient only in the
// tools and guardians it starts. Each change of that record is also sent to
// `keeper` (a socket, or -1), which takes it back should the broker be
// killed.
MadeChanges serve(int socket, const Peer& peer, std::uint64_t caps, int keeper = -1);

// One request's reply (and the descriptor to send beside it, or -1, which
// the caller closes after sending). `fd` is the descriptor that came with
// the request, or -1; it is not closed here. What it makes or takes back is
// noted in `made`.
struct Reply {
  net_admin_wire::Words words;
  int fd = -1;
};
Reply handle(const net_admin_wire::Words& request, int fd, std::uint64_t caps, MadeChanges& made);

// The absolute path of `tool` in the system's own folders (root's, writable
// by no one else); empty when there is none.
std::string system_tool(const std::string& tool);

struct ToolOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs `argv` (argv[0] a tool name) with `caps` ambient, a fixed PATH and
// locale, no new privileges, standard input from /dev/null, in a process
// group of its own, within its row of `limits` (command_limits.h: the
// time for its output and its end, the output kept; at either the whole
// group is killed; command_wait_linux.h). An error text when it could not
// be started or was stopped.
bool run_tool(const std::vector<std::string>& argv, std::uint64_t caps, ToolOutput& output, std::string& error,
              std::span<const platform::CommandLimit> limits = platform::kCommandLimits);

}  // namespace quorvel::platform::net_admin_server
