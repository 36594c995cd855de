#include "platform/linux/net_admin_broker/server.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <system_error>

#include "platform/command_limits.h"
#include "platform/linux/command_wait_linux.h"
#include "platform/linux/net_admin_broker/netlink.h"
#include "platform/linux/privilege_drop_linux.h"

// Older kernel headers lack the UDP segmentation flags (Linux 6.2).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace quorvel::platform::net_admin_server {
namespace {

namespace request = net_admin_request;
namespace netlink = net_admin_netlink;
using net_admin_wire::Words;

// Each tool's output goes back whole in one reply ("ok", its status, its
// two streams), so its row keeps no more than a message carries.
constexpr std::size_t kReplyFraming = 64;
static_assert(std::all_of(std::begin(platform::kCommandLimits), std::end(platform::kCommandLimits),
                          [](const platform::CommandLimit& row) {
                            return (row.command != "ip" && row.command != "nft" && row.command != "resolvectl") ||
                                   row.output + kReplyFraming <= net_admin_wire::kMaxMessage;
                          }),
              "a tool the broker runs may print more than its reply carries");
constexpr char kDismiss = 'O';

std::vector<pid_t>& guardians() {
  static std::vector<pid_t> pids;
  return pids;
}

std::string os_text(const char* what, int error) {
  return std::string(what) + ": " + std::system_category().message(error);
}

Reply error_reply(std::string text) { return Reply{{"error", std::move(text)}, -1}; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// In a child just forked: the capabilities ambient, so the tool it becomes
// holds them, and nothing more to gain.
void prepare_privileged_child(std::uint64_t caps) {
  (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  (void)linux_privilege::raise_ambient(caps);
}

Reply run_checked(const request::RunTool& run, std::uint64_t caps) {
  if (run.pinned) {
    // The host route must be the kernel's own route to that host now.
    ToolOutput lookup;
    std::string error;
    if (!run_tool({"ip", "-4", "route", "get", run.pinned->host}, caps, lookup, error)) return error_reply(error);
    const auto now = lookup.exit_code == 0 ? request::parse_route_get(lookup.out) : std::nullopt;
    if (!now || now->via != run.pinned->via || now->dev != run.pinned->dev) {
      return error_reply("the host route to " + run.pinned->host + " is not the route the system takes to it");
    }
  }
  ToolOutput output;
  std::string error;
  if (!run_tool(run.argv, caps, output, error)) return error_reply(error);
  return Reply{{"ok", std::to_string(output.exit_code), output.out, output.err}, -1};
}

// The record follows what a tool run that succeeded did.
void note(const request::RunTool& run, MadeChanges& made) {
  switch (request::effect_of(run)) {
    case request::Effect::RouteAdded:
      made.routes.push_back(run.argv);
      break;
    case request::Effect::RouteDeleted: {
      auto added = run.argv;
      added[3] = "add";
      std::erase(made.routes, added);
      break;
    }
    case request::Effect::AdapterDeleted:
      made.adapter.reset();
      break;
    case request::Effect::QuicTableAdded:
      made.quic_table_user = static_cast<unsigned>(::getuid());
      break;
    case request::Effect::QuicTableDeleted:
      made.quic_table_user.reset();
      break;
    case request::Effect::None:
      break;
  }
}

// Why the adapter may not take `address`, from the system's own view of its
// addresses and routes; nothing when it may.
std::optional<std::string> address_refusal(const std::array<std::uint8_t, 4>& address, std::uint64_t caps) {
  char text[INET_ADDRSTRLEN];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  ToolOutput addresses, route;
  std::string error;
  if (!run_tool({"ip", "-4", "-o", "addr", "show"}, caps, addresses, error) || addresses.exit_code != 0 ||
      !run_tool({"ip", "-4", "route", "get", "fibmatch", text}, caps, route, error)) {
    return std::string("the system's addresses and routes cannot be read");
  }
  return request::adapter_address_refusal(address, addresses.out, route.exit_code, route.out + route.err);
}

sockaddr in_addr_of(const std::array<std::uint8_t, 4>& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address.data(), 4);
  sockaddr out{};
  std::memcpy(&out, &in, sizeof(in));
  return out;
}

// /dev/net/tun as "Quorvel", exclusively (an existing interface of that
// name is an error, never attached), with the program's offloads.
int open_tun(bool vnet, std::string& error) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    error = os_text("open /dev/net/tun", errno);
    return -1;
  }
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | (vnet ? IFF_VNET_HDR : 0);
  std::memcpy(req.ifr_name, request::kAdapter, sizeof request::kAdapter);
  if (::ioctl(fd.get(), TUNSETIFF, &req) < 0) {
    const int err = errno;
    error = err == EBUSY || err == EEXIST ? std::string("an interface named '") + request::kAdapter + "' already exists"
                                          : os_text("TUNSETIFF", err);
    return -1;
  }
  if (vnet) {
    const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd.get(), TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) < 0 &&
        ::ioctl(fd.get(), TUNSETOFFLOAD, base) < 0) {
      error = os_text("TUNSETOFFLOAD", errno);
      return -1;
    }
  }
  return fd.release();
}

Reply open_adapter(const request::OpenTun& tun, std::uint64_t caps, MadeChanges& made) {
  // A persistent "Quorvel" an earlier run left would otherwise keep the
  // name; a live one of another program makes the open below fail.
  if (delete_persistent_adapter(caps)) std::cerr << "quorvel: deleted a persistent adapter Quorvel left behind" << std::endl;
  if (auto refused = address_refusal(tun.address, caps)) return error_reply("Refused: " + *refused);
  std::string error;
  bool offloads = tun.offload;
  int opened = offloads ? open_tun(true, error) : -1;
  if (opened < 0) {
    offloads = false;
    opened = open_tun(false, error);
  }
  if (opened < 0) return error_reply(error);
  Fd fd(opened);
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return error_reply(os_text("socket", errno));
  ifreq req{};
  std::memcpy(req.ifr_name, request::kAdapter, sizeof request::kAdapter);
  req.ifr_addr = in_addr_of(tun.address);
  if (::ioctl(sock.get(), SIOCSIFADDR, &req) < 0) return error_reply(os_text("set address", errno));
  req.ifr_netmask = in_addr_of(tun.netmask);
  if (::ioctl(sock.get(), SIOCSIFNETMASK, &req) < 0) return error_reply(os_text("set netmask", errno));
  req.ifr_mtu = tun.mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &req) < 0) return error_reply(os_text("set MTU", errno));
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) < 0) return error_reply(os_text("get flags", errno));
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) < 0) return error_reply(os_text("bring up", errno));
  if (::ioctl(sock.get(), SIOCGIFINDEX, &req) < 0) return error_reply(os_text("get index", errno));
  made.adapter = static_cast<unsigned>(req.ifr_ifindex);
  return Reply{{"ok", offloads ? "1" : "0"}, fd.release()};
}

// A reply as `ip` gives one for a netlink request: status 0, or 2 with the
// kernel's answer.
Reply ip_like_reply(int error) {
  if (error == 0) return Reply{{"ok", "0", "", ""}, -1};
  return Reply{{"ok", "2", "", "RTNETLINK answers: " + std::system_category().message(error) + "\n"}, -1};
}

// A checked run that acts on the adapter, on link `index`: its split routes
// and its deletion over netlink with that index, its DNS through resolvectl
// with the index as the link.
Reply act_on_adapter(const std::vector<std::string>& argv, unsigned index, std::uint64_t caps) {
  if (const auto split = request::split_route_of(argv)) {
    return ip_like_reply(netlink::change_route(
        {split->add, split->destination, split->length, index, 5, request::kRouteProtocol}));
  }
  if (request::effect_of(request::RunTool{argv, std::nullopt}) == request::Effect::AdapterDeleted) {
    return ip_like_reply(netlink::delete_link(index));
  }
  return run_checked(request::RunTool{request::resolvectl_on_index(argv, index), std::nullopt}, caps);
}

// Why a run may not act on the adapter now, as its reply: only while
// "Quorvel" is the TUN device this broker made (the index it recorded); a
// link of that name made by someone else (root's, another member's
// adapter) is neither deleted nor routed through. With no link of that name
// there is nothing to act on, and the answer is the tool's own for a
// missing device.
std::optional<Reply> adapter_refusal(const MadeChanges& made) {
  const auto link = netlink::find_link(request::kAdapter);
  if (!link) return Reply{{"ok", "1", "", std::string("Cannot find device \"") + request::kAdapter + "\"\n"}, -1};
  if (!made.adapter || !link->tun || link->index != *made.adapter) {
    return error_reply(std::string("Refused: the link ") + request::kAdapter +
                       " is not the adapter the broker made for the program");
  }
  return std::nullopt;
}

Reply run_on_adapter(const request::RunTool& run, std::uint64_t caps, const MadeChanges& made) {
  if (auto refused = adapter_refusal(made)) return std::move(*refused);
  return act_on_adapter(run.argv, *made.adapter, caps);
}

bool recorded(const MadeChanges& made, const request::RunTool& deletion) {
  auto added = deletion.argv;
  added[3] = "add";
  return std::find(made.routes.begin(), made.routes.end(), added) != made.routes.end();
}

// A route deletion of a route this broker did not record adding. While a
// link "Quorvel" is there, a tunnel is up (this program's, or another
// member's, whose relay route its broker made with the same protocol
// number): a route that is there may carry it and stays, refused with the
// reason; one that is not there is answered as `ip` would, so the
// program's start-up clean-up drops it from its record. With no such link
// no tunnel is up and a route of the program's shape carries no one's: it
// is what a run whose broker was killed left, and the clean-up deletes it.
Reply unrecorded_deletion(const request::RunTool& run, std::uint64_t caps, const MadeChanges& made) {
  std::string route;
  for (std::size_t i = 4; i < run.argv.size(); ++i) route += (route.empty() ? "" : " ") + run.argv[i];
  const auto refused = error_reply("Refused: the route " + route + " is not one the broker added for the program");
  if (request::acts_on_adapter(run.argv)) {
    if (auto not_ours = adapter_refusal(made)) return std::move(*not_ours);
    return refused;
  }
  if (!netlink::find_link(request::kAdapter)) return run_checked(run, caps);
  ToolOutput listed;
  std::string error;
  if (!run_tool(request::listing_of_deletion(run.argv), caps, listed, error)) return error_reply(error);
  // A device that is not there: the deletion's own answer.
  if (listed.exit_code != 0) return Reply{{"ok", std::to_string(listed.exit_code), listed.out, listed.err}, -1};
  return listed.out.find_first_not_of(" \t\r\n") == std::string::npos ? ip_like_reply(ESRCH) : refused;
}

Reply mark_socket(int fd) {
  if (fd < 0) return error_reply("mark needs the socket beside the request");
  int type = 0, domain = 0, protocol = 0;
  socklen_t len = sizeof(int);
  const bool udp = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM &&
                   (len = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) &&
                   (domain == AF_INET || domain == AF_INET6) &&
                   (len = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0) &&
                   protocol == IPPROTO_UDP;
  if (!udp) return error_reply("mark takes only a UDP socket");
  const std::uint32_t mark = request::kTunnelMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return error_reply(os_text("SO_MARK", errno));
  return Reply{{"ok"}, -1};
}

// A netlink socket told of every change of a link; -1 when there is none
// (the broker then sees a persistent adapter only at the end).
int open_link_watch() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (fd.get() < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  return fd.release();
}

// Reads what the watch has; true when a change concerned link `index`, or
// when changes were lost.
bool link_changed(int watch, unsigned index) {
  bool changed = false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(watch, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    if (got <= 0) break;
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); netlink::message_fits(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* info = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(header));
      if (info->ifi_index == static_cast<int>(index)) changed = true;
    }
  }
  return changed;
}

// A process of its own that holds the read end of a pipe whose write end
// goes to the program; when that closes without a dismissal, the tables
// are deleted. It leaves the broker's session and ignores terminal and
// termination signals, so only the program's end (or SIGKILL) ends it.
Reply start_guardian(const request::GuardTables& guard, std::uint64_t caps) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return error_reply(os_text("pipe", errno));
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return error_reply(os_text("fork", errno));
  if (pid == 0) {
    (void)::setsid();
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    // Only the pipe stays open (and the standard streams).
    const int watch = read_end.get();
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != watch) ::close(fd);
    }
    char byte = 0;
    for (;;) {
      const ssize_t got = ::read(watch, &byte, 1);
      if (got == 1 && byte == kDismiss) ::_exit(0);
      if (got == 1 || (got < 0 && errno == EINTR)) continue;
      break;
    }
    const char note[] = "quorvel crash guardian: the program ended without switching off; restoring the firewall\n";
    ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
    for (const auto& table : guard.tables) {
      ToolOutput out;
      std::string error;
      (void)run_tool({"nft", "delete", "table", "inet", table}, caps, out, error);
    }
    ::_exit(0);
  }
  guardians().push_back(pid);
  return Reply{{"ok", std::to_string(pid)}, write_end.release()};
}

}  // namespace

Words MadeChanges::encode() const {
  Words words{"made", adapter ? std::to_string(*adapter) : "",
              quic_table_user ? request::quic_table(*quic_table_user) : ""};
  for (const auto& route : routes) {
    std::string line;
    for (const auto& word : route) line += (line.empty() ? "" : " ") + word;
    words.push_back(line);
  }
  return words;
}

std::optional<MadeChanges> MadeChanges::decode(const Words& words) {
  if (words.size() < 3 || words[0] != "made") return std::nullopt;
  const auto table_user = request::quic_table_user(words[2]);
  if (!words[2].empty() && !table_user) return std::nullopt;
  MadeChanges made;
  if (!words[1].empty()) {
    unsigned index = 0;
    const auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), index);
    if (ec != std::errc() || end != words[1].data() + words[1].size()) return std::nullopt;
    made.adapter = index;
  }
  made.quic_table_user = table_user;
  // Only what the broker itself would run: each route is checked again.
  for (std::size_t i = 3; i < words.size(); ++i) {
    Words request{"run"};
    std::istringstream in(words[i]);
    for (std::string word; in >> word;) request.push_back(word);
    std::string why;
    const auto parsed = request::parse(request, why);
    const auto* run = parsed ? std::get_if<request::RunTool>(&*parsed) : nullptr;
    if (run == nullptr || request::effect_of(*run) != request::Effect::RouteAdded) return std::nullopt;
    made.routes.push_back(run->argv);
  }
  return made;
}

bool delete_persistent_adapter(std::uint64_t caps) {
  const auto link = netlink::find_link(request::kAdapter);
  return link && link->tun && link->persistent && netlink::delete_link(link->index) == 0;
}

void undo(const MadeChanges& made, std::uint64_t caps) {
  // Split routes first (the reverse order of their adds), so traffic never
  // flows into the tunnel without the relay's host route. The kernel
  // deletes each only when it is still the program's (its protocol number).
  for (auto route = made.routes.rbegin(); route != made.routes.rend(); ++route) {
    auto argv = *route;
    argv[3] = "del";
    if (request::acts_on_adapter(argv)) {
      // Through the adapter it made, by its index: gone with it when the
      // adapter is, and never another link that took the name since.
      if (made.adapter) (void)act_on_adapter(argv, *made.adapter, caps);
      continue;
    }
    ToolOutput out;
    std::string error;
    (void)run_tool(argv, caps, out, error);
  }
  // The adapter it made, and any that was made persistent (whoever holds a
  // descriptor of it).
  if (const auto link = netlink::find_link(request::kAdapter);
      link && link->tun && (link->persistent || made.adapter == link->index)) {
    (void)netlink::delete_link(link->index);
  }
  if (made.quic_table_user) {
    ToolOutput out;
    std::string error;
    (void)run_tool({"nft", "delete", "table", "inet", request::quic_table(*made.quic_table_user)}, caps, out, error);
  }
}

bool remove_legacy_quic_table(const ToolRun& run) {
  ToolOutput listed;
  std::string error;
  if (!run({"nft", "-j", "list", "table", "inet", request::kLegacyQuicTable}, listed, error) || listed.exit_code != 0) {
    return false;  // not there (or nft cannot tell): nothing to do
  }
  const auto handle = request::legacy_quic_table_handle(listed.out);
  if (!handle) return false;
  ToolOutput deleted;
  return run({"nft", "delete", "table", "inet", "handle", std::to_string(*handle)}, deleted, error) &&
         deleted.exit_code == 0;
}

bool remove_legacy_quic_table(std::uint64_t caps) {
  return remove_legacy_quic_table([caps](const std::vector<std::string>& argv, ToolOutput& output, std::string& error) {
    return run_tool(argv, caps, output, error);
  });
}

std::string system_tool(const std::string& tool) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + tool;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & S_IXUSR) == 0) continue;
    return path;
  }
  return {};
}

bool run_tool(const std::vector<std::string>& argv, std::uint64_t caps, ToolOutput& output, std::string& error,
              std::span<const platform::CommandLimit> limits) {
  const std::string path = argv.empty() ? std::string() : system_tool(argv[0]);
  if (path.empty()) {
    error = "Failed to run " + (argv.empty() ? std::string("nothing") : argv[0]) + ": not found in the system folders";
    return false;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error = os_text("pipe", errno);
    return false;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    error = os_text("pipe", errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path_variable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale_variable[] = "LC_ALL=C";
  char* env[] = {path_variable, locale_variable, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own: at its limit everything it started goes with it.
    (void)::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    prepare_privileged_child(caps);
    ::execve(path.c_str(), args.data(), env);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    error = os_text("fork", errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return false;
  }
  // Set here too, so the group is there before the wait below can kill it
  // (whichever of the two runs first).
  (void)::setpgid(pid, pid);
  auto code = linux_spawn::await_command({pid, out_pipe[0], err_pipe[0]}, argv, platform::command_limit(argv, limits),
                                         output.out, output.err);
  if (!code) {
    error = code.error().text();
    return false;
  }
  if (*code == 127 && output.out.empty() && output.err.empty()) {
    error = "Failed to run " + argv[0];
    return false;
  }
  output.exit_code = *code;
  return true;
}

Reply handle(const Words& words, int fd, std::uint64_t caps, MadeChanges& made) {
  std::string why;
  const auto parsed = request::parse(words, why);
  if (!parsed) return error_reply("Refused: " + why);
  if (!std::holds_alternative<request::MarkSocket>(*parsed) && fd >= 0) {
    return error_reply("Refused: a descriptor came with a request that takes none");
  }
  if (const auto* run = std::get_if<request::RunTool>(&*parsed)) {
    // A route it did not add is not its to delete.
    Reply reply = request::effect_of(*run) == request::Effect::RouteDeleted && !recorded(made, *run)
                      ? unrecorded_deletion(*run, caps, made)
                  : request::acts_on_adapter(run->argv) ? run_on_adapter(*run, caps, made)
                                                        : run_checked(*run, caps);
    if (reply.words.size() == 4 && reply.words[0] == "ok" && reply.words[1] == "0") note(*run, made);
    return reply;
  }
  if (const auto* tun = std::get_if<request::OpenTun>(&*parsed)) return open_adapter(*tun, caps, made);
  if (std::holds_alternative<request::MarkSocket>(*parsed)) return mark_socket(fd);
  return start_guardian(std::get<request::GuardTables>(*parsed), caps);
}

bool want_sender_credentials(int socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

MadeChanges serve(int socket, const Peer& peer, std::uint64_t caps, int keeper) {
  MadeChanges made;
  Fd links(open_link_watch());
  // A reply the program is not reading yet. Until it has gone no further
  // request is read, and the wait for it is a poll beside the program's
  // end: a program (or a child holding its socket) that stops reading
  // never holds the broker in a send while its end goes unseen.
  std::optional<Words> unsent;
  Fd unsent_fd;
  auto send_now = [&](Words words, int fd) {
    Fd sending(fd);
    if (net_admin_wire::send_message(socket, words, sending.get(), false)) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      unsent = std::move(words);
      unsent_fd.reset(sending.release());
      return true;
    }
    // Gone (EPIPE) ends the service; a reply that cannot be sent at all is dropped.
    return errno != EPIPE;
  };
  for (;;) {
    // Guardians that ended (dismissed) are reaped; the program itself is
    // waited for by the caller.
    std::erase_if(guardians(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    const short socket_events = unsent ? POLLOUT : POLLIN;
    pollfd fds[3] = {{socket, socket_events, 0}, {peer.pidfd, POLLIN, 0}, {links.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return made;
    }
    // The program has ended, even where another process still holds its
    // end of the socket.
    if (fds[1].revents != 0) return made;
    if (fds[2].revents != 0 && link_changed(links.get(), made.adapter.value_or(0)) && made.adapter &&
        delete_persistent_adapter(caps)) {
      // The program's descriptor no longer has an adapter: its tunnel
      // ends the way it does when the adapter is deleted by hand.
      std::cerr << "quorvel: the program made the adapter Quorvel persistent; it is deleted" << std::endl;
      made.adapter.reset();
      if (keeper >= 0) (void)net_admin_wire::send_message(keeper, made.encode());
    }
    if (fds[0].revents == 0) continue;
    if (unsent) {
      Words words = std::move(*unsent);
      unsent.reset();
      if (!send_now(std::move(words), unsent_fd.release())) return made;
      continue;
    }
    auto received = net_admin_wire::receive_message(socket);
    if (!received) {
      if (errno == EBADMSG) {
        if (!send_now({"error", "Refused: a malformed request"}, -1)) return made;
        continue;
      }
      return made;
    }
    if (received->closed) return made;
    Fd came_with(received->fd);
    Reply reply;
    const MadeChanges before = made;
    if (!received->has_sender || received->sender_pid != peer.pid || received->sender_uid != peer.uid) {
      reply = error_reply("Refused: the request does not come from the program the broker started");
    } else {
      reply = handle(received->words, came_with.get(), caps, made);
    }
    if (keeper >= 0 && made != before) (void)net_admin_wire::send_message(keeper, made.encode());
    if (!send_now(std::move(reply.words), reply.fd)) return made;
  }
}

}  // namespace quorvel::platform::net_admin_server
