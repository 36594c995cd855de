// The program's end of the socket to the network-administration broker
// (`quorvel`, net_admin_broker/), when the broker started it: the broker
// names the descriptor in QUORVEL_NET_ADMIN_FD. The TUN adapter, the
// tunnel socket's mark, ip, nft and resolvectl and the firewall guardian go
// through it; this process itself holds no capability.
//
//   if (auto* broker = linux_net_admin::NetAdminChannel::get()) {
//     auto reply = broker->call({"run", "ip", "-4", "route", "get", "192.0.2.1"});
//     if (!reply) return reply.error();        // refused, or the broker is gone (its
//                                              // words: network_helper.h)
//     // reply->words: the words after "ok"; reply->fd: a descriptor, or -1
//   }
//
// Without the variable (root, or a test holding the right itself) there is
// no channel and the back end does the same work in this process. Calls
// from several threads take turns: one request, one reply.
//
// The broker can die while the program runs (a kill -9 under the file
// capability leaves no keeper): ended() turns true once the socket reaches
// its end, so that a running tunnel can end instead of looking up while
// nothing can change or undo its routes any more.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/watch.h"

namespace quorvel::platform::linux_net_admin {

struct BrokerReply {
  std::vector<std::string> words;  // after "ok"
  int fd = -1;                     // owned by the caller; close-on-exec
};

class NetAdminChannel {
 public:
  // The channel of this process, taken from the environment on the first
  // call (the variable is then removed, the descriptor made close-on-exec so
  // that no program this one starts gets it); nullptr without one.
  static NetAdminChannel* get();

  // Sends one request (with `fd` beside it when not negative) and waits for
  // its reply. A refusal is an error with the broker's text.
  Result<BrokerReply> call(const std::vector<std::string>& request, int fd = -1);

  // Turns true once the broker's end of the socket is closed (it ended or
  // was killed). Watched by a thread of its own from the first call on.
  std::shared_ptr<Watch<bool>> ended();
  // The same, asked of the socket now (platform::network_helper_stopped).
  bool stopped() const;

  explicit NetAdminChannel(int socket) : socket_(socket) {}

 private:
  std::mutex mutex_;
  int socket_;
  std::once_flag watching_;
  std::shared_ptr<Watch<bool>> ended_ = std::make_shared<Watch<bool>>(false);
};

}  // namespace quorvel::platform::linux_net_admin
