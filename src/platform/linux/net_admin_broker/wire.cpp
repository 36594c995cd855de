/*
 * Turns a list of words into length-prefixed bytes and back, and moves one such list per datagram
 * over a socket. send_message encodes the words, checks the size limit, and attaches `fd` as
 * SCM_RIGHTS when it is not negative. receive_message reads into a kMaxMessage buffer, collecting
 * any descriptors and SCM_CREDENTIALS. It closes the descriptors of a truncated or
 * multi-descriptor message, then decodes the payload. An empty read with no descriptor is reported
 * as the peer's end.
 */
#include "platform/linux/net_admin_broker/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorvel::platform::net_admin_wire {

std::string encode(const Words& words) {
  std::string out;
  for (const auto& word : words) {
    const auto size = static_cast<std::uint32_t>(word.size());
    // The length goes out low byte first: "ip" becomes 02 00 00 00 'i' 'p'. An empty list encodes
    // to an empty string.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    out += word;
  }
  return out;
}

std::optional<Words> decode(std::string_view bytes) {
  if (bytes.size() > kMaxMessage) return std::nullopt;
  Words words;
  std::size_t at = 0;
  // An empty input leaves the loop at once and decodes to an empty list.
  while (at < bytes.size()) {
    // A 65th word, or fewer than 4 bytes left for a length, fails the whole message.
    if (bytes.size() - at < 4 || words.size() == kMaxWords) return std::nullopt;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    at += 4;
    // Comparing with the bytes left, rather than adding size to at, keeps a huge length from
    // wrapping past the end.
    if (size > bytes.size() - at) return std::nullopt;
    words.emplace_back(bytes.substr(at, size));
    at += size;
  }
  return words;
}

bool send_message(int socket, const Words& words, int fd, bool wait) {
  const std::string bytes = encode(words);
  // The check comes after encoding because each word adds 4 header bytes.
  if (bytes.size() > kMaxMessage) {
    errno = EMSGSIZE;
    return false;
  }
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    // A partial send returns false without setting errno.
    if (sent >= 0) return static_cast<std::size_t>(sent) == bytes.size();
    if (errno != EINTR) return false;
  }
}

std::optional<Received> receive_message(int socket) {
  std::string buffer(kMaxMessage, '\0');
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for a few descriptors, so that a message with too many is seen
  // (and its descriptors closed) rather than cut short silently.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    // MSG_CMSG_CLOEXEC makes every received descriptor close-on-exec from the start.
    got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  Received received;
  std::vector<int> fds;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET) continue;
    if (cmsg->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        fds.push_back(fd);
      }
    } else if (cmsg->cmsg_type == SCM_CREDENTIALS && cmsg->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(cmsg), sizeof cred);
      received.has_sender = true;
      received.sender_pid = cred.pid;
      received.sender_uid = cred.uid;
    }
  }
  auto refuse = [&] {
    for (int fd : fds) ::close(fd);
    errno = EBADMSG;
    return std::nullopt;
  };
  // This runs before the end-of-stream check, so descriptors from a bad message are closed, never
  // leaked.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || fds.size() > 1) return refuse();
  // Zero bytes with a descriptor is not an end; it decodes as an empty list with that descriptor.
  if (got == 0 && fds.empty()) {
    received.closed = true;
    return received;
  }
  auto words = decode(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  if (!words) return refuse();
  received.words = std::move(*words);
  if (!fds.empty()) received.fd = fds.front();
  return received;
}

}  // namespace quorvel::platform::net_admin_wire
