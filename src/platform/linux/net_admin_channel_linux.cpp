#include "platform/linux/net_admin_channel_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/net_admin_broker/wire.h"
#include "platform/network_helper.h"
#include "util/log.h"

namespace quorvel::platform::linux_net_admin {
namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

// A request the broker cannot take: it has ended (or was killed). The user
// is told what that means for them; the OS's own detail goes to the log.
AppError broker_gone(const std::string& detail) {
  kLog.warn("The network helper is not reachable", {{"error", detail}});
  return AppError::other(network_helper_stopped_text());
}

// Whether the broker's end of `socket` is closed, without waiting.
bool peer_closed(int socket) {
  pollfd end{.fd = socket, .events = POLLRDHUP, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&end, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

NetAdminChannel* take_from_environment() {
  const char* text = std::getenv(net_admin_wire::kChannelVariable);
  if (text == nullptr) return nullptr;
  const std::string_view value(text);
  ::unsetenv(net_admin_wire::kChannelVariable);
  int fd = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 3) return nullptr;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return nullptr;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return new NetAdminChannel(fd);  // lives as long as the process
}

}  // namespace

NetAdminChannel* NetAdminChannel::get() {
  static NetAdminChannel* channel = take_from_environment();
  return channel;
}

std::shared_ptr<Watch<bool>> NetAdminChannel::ended() {
  std::call_once(watching_, [this] {
    // Only the end is asked for, never input: a reply waiting to be read
    // stays for call(), and the thread wakes only when the broker is gone.
    // It lives as long as the process, as the channel does.
    std::thread([socket = socket_, ended = ended_] {
      pollfd end{.fd = socket, .events = POLLRDHUP, .revents = 0};
      for (;;) {
        const int ready = ::poll(&end, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;  // cannot tell; the broker is not taken for dead
        if ((end.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) break;
      }
      ended->set(true);
    }).detach();
  });
  return ended_;
}

Result<BrokerReply> NetAdminChannel::call(const std::vector<std::string>& request, int fd) {
  std::lock_guard lock(mutex_);
  if (!net_admin_wire::send_message(socket_, request, fd)) return broker_gone(std::system_category().message(errno));
  auto reply = net_admin_wire::receive_message(socket_);
  if (!reply || reply->closed) {
    return broker_gone(reply ? "it ended" : std::system_category().message(errno));
  }
  auto close_fd = [&] {
    if (reply->fd >= 0) ::close(reply->fd);
  };
  if (reply->words.size() >= 2 && reply->words[0] == "error") {
    close_fd();
    return AppError::other(reply->words[1]);
  }
  if (reply->words.empty() || reply->words[0] != "ok") {
    close_fd();
    return AppError::other("The network-administration broker gave an answer it should not");
  }
  BrokerReply out;
  out.words.assign(reply->words.begin() + 1, reply->words.end());
  out.fd = reply->fd;
  return out;
}

bool NetAdminChannel::stopped() const { return ended_->get() || peer_closed(socket_); }

}  // namespace quorvel::platform::linux_net_admin

namespace quorvel::platform {

bool network_helper_stopped() {
  const auto* broker = linux_net_admin::NetAdminChannel::get();
  return broker != nullptr && broker->stopped();
}

}  // namespace quorvel::platform
