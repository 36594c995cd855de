/*
 * Finds the uid that owns a local TCP socket: first by asking netlink sock_diag for that one
 * socket, then by parsing the kernel's /proc/net/tcp and tcp6 tables. inet_diag_request builds the
 * query, ask_sock_diag sends it on a fresh netlink socket, and uid_from_inet_diag_answer reads the
 * reply. The fallback runs read_proc_tables, then parse_proc_net_tcp, then connection_uid or
 * listener_uid. Endpoints pass through plain on every path so v4-mapped addresses match their IPv4
 * entries, and a time-wait remnant reports no owner on both paths. Owners come back as decimal uid
 * text.
 */
#include "platform/linux/local_socket_owner_linux.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel::platform {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// A v4-mapped IPv6 address is the IPv4 socket it stands for.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

tcp::endpoint plain(const tcp::endpoint& endpoint) { return {plain(endpoint.address()), endpoint.port()}; }

// The inet_diag address is four 32-bit words in network order. IPv4 fills only the first word and
// the other three stay zero.
void put_address(const ip::address& address, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

std::string os_text(int error) { return std::strerror(error); }

// Owns one descriptor and closes it when the scope ends; copying is deleted so it is never closed
// twice, and a negative value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A whole field in `base` that fits its width `max`; nothing for anything
// else (a sign, trailing text, a value wider than the field, which would
// otherwise wrap: 4294967296 is no uid 0).
std::optional<std::uint32_t> field(std::string_view text, int base, std::uint32_t max) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // For example, hex("2686", 0xffff) gives 9862, while hex("100", 0xff) is refused because 256 is
  // above the limit.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> hex(std::string_view text, std::uint32_t max = 0xffffffffu) { return field(text, 16, max); }

// "0100007F:2686" (IPv4) or 32 hex digits and a port (IPv6): each group of
// eight digits is one 32-bit word of the address as it lies in memory.
std::optional<tcp::endpoint> proc_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const auto port = hex(text.substr(colon + 1), 0xffff);
  if (!port || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  unsigned char bytes[16];
  // An IPv4 address has one word and an IPv6 address has four. Each word is parsed as a number and
  // copied in host order, so on a little-endian host "0100007F" lays down the bytes 7F 00 00 01,
  // which is 127.0.0.1.
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    const auto value = hex(address.substr(word * 8, 8));
    if (!value) return std::nullopt;
    const std::uint32_t raw = *value;
    std::memcpy(bytes + word * 4, &raw, 4);
  }
  if (address.size() == 8) {
    ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), bytes, 4);
    return tcp::endpoint(ip::address_v4(v4), static_cast<unsigned short>(*port));
  }
  ip::address_v6::bytes_type v6;
  std::memcpy(v6.data(), bytes, 16);
  return tcp::endpoint(ip::address_v6(v6), static_cast<unsigned short>(*port));
}

// This is the kernel's TCP listen state as the table and INET_DIAG show it.
constexpr unsigned kListening = 0x0A;
// The timer a time-wait socket shows (in the table and in INET_DIAG): the
// kernel's remnant of a socket whose owner has closed it, which it keeps
// without an owner (uid 0 in both).
constexpr unsigned kTimeWaitTimer = 3;
// The range of an error an NLMSG_ERROR carries (the negated errno).
constexpr int kLargestErrno = 4095;

}  // namespace

std::vector<std::uint8_t> inet_diag_request(const tcp::endpoint& local, const tcp::endpoint& remote,
                                            std::uint32_t sequence) {
  const tcp::endpoint from = plain(local);
  tcp::endpoint to = plain(remote);
  // A listener's "peer" is the unspecified address of the same family.
  if (to.address().is_unspecified()) to = tcp::endpoint(from.address().is_v4() ? tcp::v4() : tcp::v6(), 0);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  message.header.nlmsg_seq = sequence;
  // The family follows the local address after plain, so a v4-mapped local socket is queried as
  // AF_INET.
  message.request.sdiag_family = from.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the socket matches whether it is listening, established or in
  // time-wait.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(from.port());
  message.request.id.idiag_dport = htons(to.port());
  put_address(from.address(), message.request.id.idiag_src);
  put_address(to.address(), message.request.id.idiag_dst);
  // With no cookie, the kernel matches the socket by addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::uint8_t> bytes(sizeof message);
  std::memcpy(bytes.data(), &message, sizeof message);
  return bytes;
}

Result<std::optional<uid_t>> uid_from_inet_diag_answer(const std::uint8_t* data, std::size_t size,
                                                       std::uint32_t sequence) {
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= size) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    // Stops at a length shorter than a header or one that runs past the received bytes, so a
    // truncated reply is never read beyond size.
    if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) break;
    const std::uint8_t* payload = data + offset + NLMSG_HDRLEN;
    const std::size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
    // Messages carrying another sequence number are skipped.
    if (header.nlmsg_seq == sequence) {
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error;
        if (payload_size < sizeof error) break;
        std::memcpy(&error, payload, sizeof error);
        // ENOENT means no such socket, which is a success with no owner.
        if (error.error == -ENOENT) return std::optional<uid_t>{};
        // Only -4095 to -1 is taken as an errno; any other value is reported as malformed.
        if (error.error < -kLargestErrno || error.error >= 0) {
          return AppError::other("sock_diag: an error answer with no error in it (" + std::to_string(error.error) + ")");
        }
        return AppError::other("sock_diag: " + os_text(-error.error));
      }
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        inet_diag_msg msg;
        if (payload_size < sizeof msg) break;
        std::memcpy(&msg, payload, sizeof msg);
        // The socket itself has gone: its remnant has no owner to tell.
        if (msg.idiag_timer == kTimeWaitTimer) return std::optional<uid_t>{};
        return std::optional<uid_t>(static_cast<uid_t>(msg.idiag_uid));
      }
    }
    // NLMSG_ALIGN rounds the length up to the next 4-byte boundary, where the next message starts.
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return AppError::other("sock_diag: an answer that names no socket");
}

std::vector<ProcTcpEntry> parse_proc_net_tcp(std::string_view text) {
  std::vector<ProcTcpEntry> entries;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> w;
    for (std::string word; fields >> word && w.size() < 8;) w.push_back(word);
    // The fields are sl, local, remote, st, tx:rx, tr:when, retrnsmt and uid. The header line is
    // skipped because its first word does not end in a colon.
    if (w.size() < 8 || w[0].empty() || w[0].back() != ':') continue;
    auto local = proc_endpoint(w[1]);
    auto remote = proc_endpoint(w[2]);
    auto state = hex(w[3], 0xff);
    const auto colon = w[5].find(':');
    // The timer is the part of "tr:when" before the colon, for example 03 in "03:00000ABC".
    auto timer = colon == std::string::npos ? std::nullopt : hex(std::string_view(w[5]).substr(0, colon), 0xff);
    auto uid = field(w[7], 10, 0xffffffffu);
    if (!local || !remote || !state || !timer || !uid) continue;
    // A timer of 3 marks a time-wait remnant, which has no owner.
    const auto owner = *timer == kTimeWaitTimer ? std::nullopt : std::optional<uid_t>(static_cast<uid_t>(*uid));
    entries.push_back({*local, *remote, *state, owner});
  }
  return entries;
}

std::optional<uid_t> connection_uid(const std::vector<ProcTcpEntry>& entries, const tcp::endpoint& local,
                                    const tcp::endpoint& remote) {
  const auto from = plain(local);
  const auto to = plain(remote);
  for (const auto& entry : entries) {
    // A time-wait entry answers "no owner", as its socket has gone.
    if (entry.state != kListening && plain(entry.local) == from && plain(entry.remote) == to) return entry.uid;
  }
  return std::nullopt;
}

std::optional<uid_t> listener_uid(const std::vector<ProcTcpEntry>& entries, const tcp::endpoint& local) {
  const auto at = plain(local);
  std::optional<uid_t> wildcard;
  for (const auto& entry : entries) {
    if (entry.state != kListening || entry.local.port() != at.port()) continue;
    const auto address = plain(entry.local.address());
    if (address == at.address()) return entry.uid;
    // 0.0.0.0 takes IPv4 connections; [::] (unless it is IPv6 only, which
    // the table does not say) takes both.
    if (!wildcard && address.is_unspecified() && (address.is_v6() || at.address().is_v4())) wildcard = entry.uid;
  }
  return wildcard;
}

Result<std::optional<uid_t>> LinuxLocalSocketOwners::ask_sock_diag(const tcp::endpoint& local,
                                                                   const tcp::endpoint& remote) {
  // The counter is shared across threads, so each query carries its own sequence number and the
  // answer can be matched to it.
  static std::atomic<std::uint32_t> next_sequence{1};
  const std::uint32_t sequence = next_sequence.fetch_add(1);
  // A new socket is opened for each query, and Fd closes it on every return.
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return AppError::other("sock_diag: " + os_text(errno));
  const auto request = inet_diag_request(local, remote, sequence);
  sockaddr_nl kernel{};
  // nl_pid 0 sends the message to the kernel.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return AppError::other("sock_diag: " + os_text(errno));
  }
  // The kernel answers before sendto returns; the wait only guards against
  // one that never does.
  pollfd wait{fd.get(), POLLIN, 0};
  // Waits at most one second: a timeout (0) and a poll failure (negative) both give "no answer".
  if (::poll(&wait, 1, 1000) <= 0) return AppError::other("sock_diag: no answer");
  alignas(nlmsghdr) std::uint8_t buffer[8192];
  const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (got < 0) return AppError::other("sock_diag: " + os_text(errno));
  return uid_from_inet_diag_answer(buffer, static_cast<std::size_t>(got), sequence);
}

Result<std::vector<ProcTcpEntry>> LinuxLocalSocketOwners::read_proc_tables() {
  std::vector<ProcTcpEntry> all;
  bool read_any = false;
  // Either file may be absent; the read fails only when neither can be opened.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(path);
    if (!file) continue;
    read_any = true;
    std::ostringstream text;
    text << file.rdbuf();
    auto entries = parse_proc_net_tcp(text.str());
    all.insert(all.end(), entries.begin(), entries.end());
  }
  if (!read_any) return AppError::other("neither /proc/net/tcp nor /proc/net/tcp6 can be read");
  return all;
}

// The effective uid as decimal text, the same form the owner lookups return.
SocketOwner LinuxLocalSocketOwners::current_user() { return {std::to_string(::geteuid())}; }

Result<std::optional<SocketOwner>> LinuxLocalSocketOwners::connection_owner(const tcp::endpoint& local,
                                                                            const tcp::endpoint& remote) {
  auto asked = ask_sock_diag(local, remote);
  // A netlink answer that names a uid settles the lookup. A netlink error, "no socket" or a
  // time-wait remnant all fall through to the tables.
  if (asked && *asked) return std::optional<SocketOwner>(SocketOwner{std::to_string(**asked)});
  // No answer over netlink (no sock_diag here, or it found nothing): the
  // table the kernel keeps in /proc.
  auto tables = read_proc_tables();
  if (!tables) {
    // When the tables cannot be read, a successful netlink answer of "no owner" stands; otherwise
    // the netlink error is returned.
    if (asked) return std::optional<SocketOwner>{};
    return asked.error();
  }
  if (auto uid = connection_uid(*tables, local, remote)) return std::optional<SocketOwner>(SocketOwner{std::to_string(*uid)});
  return std::optional<SocketOwner>{};
}

Result<std::optional<SocketOwner>> LinuxLocalSocketOwners::listener_owner(const tcp::endpoint& local) {
  // An unspecified peer of the local family is what makes inet_diag_request query the socket as a
  // listener.
  const tcp::endpoint none(plain(local.address()).is_v4() ? tcp::v4() : tcp::v6(), 0);
  auto asked = ask_sock_diag(local, none);
  if (asked && *asked) return std::optional<SocketOwner>(SocketOwner{std::to_string(**asked)});
  auto tables = read_proc_tables();
  if (!tables) {
    if (asked) return std::optional<SocketOwner>{};
    return asked.error();
  }
  if (auto uid = listener_uid(*tables, local)) return std::optional<SocketOwner>(SocketOwner{std::to_string(*uid)});
  return std::optional<SocketOwner>{};
}

// The shared pointer is handed out as the platform-neutral LocalSocketOwners interface.
std::shared_ptr<LocalSocketOwners> make_local_socket_owners() { return std::make_shared<LinuxLocalSocketOwners>(); }

}  // namespace quorvel::platform
