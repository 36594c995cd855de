// The Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI (bare IP
// packets, no packet-information prefix). With offloads asked for it adds
// IFF_VNET_HDR and enables checksum and TCP segmentation offload (and UDP
// segmentation where the kernel has it) with TUNSETOFFLOAD; a kernel that
// refuses gets a plain device instead. The interface is not made
// persistent, so the kernel removes it when the descriptor closes: dropping
// the device removes exactly the interface it created. An interface of the
// same name that already exists is left alone and creation fails. Under the
// network-administration broker the program holds no right to open the
// device: the broker opens and sets up "Quorvel" and passes the descriptor.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/linux/net_admin_channel_linux.h"
#include "platform/tun_device.h"
#include "util/log.h"

// Older kernel headers lack the UDP segmentation flags (Linux 6.2).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace quorvel::platform {
namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

std::string errno_text(const char* what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr in_addr_of(const std::array<std::uint8_t, 4>& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address.data(), 4);
  sockaddr out{};
  std::memcpy(&out, &in, sizeof(in));
  return out;
}

Status configure_interface(const std::string& name, const TunConfig& config) {
  FdCloser sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return AppError::tunnel(errno_text("socket", errno));
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());

  req.ifr_addr = in_addr_of(config.address);
  if (::ioctl(sock.get(), SIOCSIFADDR, &req) < 0) return AppError::tunnel(errno_text("set address", errno));
  req.ifr_netmask = in_addr_of(config.netmask);
  if (::ioctl(sock.get(), SIOCSIFNETMASK, &req) < 0) return AppError::tunnel(errno_text("set netmask", errno));
  req.ifr_mtu = config.mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &req) < 0) return AppError::tunnel(errno_text("set MTU", errno));
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) < 0) return AppError::tunnel(errno_text("get flags", errno));
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) < 0) return AppError::tunnel(errno_text("bring up", errno));
  return ok();
}

class LinuxTunDevice final : public TunDevice {
 public:
  // `write_fd` is a duplicate of `fd`, so that a reading task and a writing
  // task never share a descriptor object.
  LinuxTunDevice(const boost::asio::any_io_executor& executor, int fd, int write_fd, std::string name,
                 bool offloads)
      : descriptor_(executor, fd), write_descriptor_(executor, write_fd), name_(std::move(name)),
        offloads_(offloads) {}

  bool offloads() const override { return offloads_; }

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto got = try_read(buffer);
      if (!got) co_return std::move(got).error();
      if (*got) co_return **got;
      boost::system::error_code ec;
      co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return AppError::tunnel(ec.message());
    }
  }

  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return AppError::tunnel(std::strerror(errno));
    }
  }

  boost::asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> packet) override {
    for (;;) {
      auto done = try_write(packet);
      if (!done) co_return std::move(done).error();
      if (*done) co_return **done;
      boost::system::error_code ec;
      co_await write_descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return AppError::tunnel(ec.message());
    }
  }

  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> packet) override {
    for (;;) {
      const ssize_t n = ::write(write_descriptor_.native_handle(), packet.data(), packet.size());
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return AppError::tunnel(std::strerror(errno));
    }
  }

  void cancel() override {
    boost::system::error_code ignored;
    descriptor_.cancel(ignored);
  }

  const std::string& name() const override { return name_; }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::posix::stream_descriptor write_descriptor_;
  std::string name_;
  bool offloads_;
};

// Opens /dev/net/tun as `name`; with `vnet` the frames carry a virtio-net
// header and the offloads are enabled, or the open fails (the caller falls
// back to a plain device).
Result<int> open_tun(const std::string& name, bool vnet) {
  FdCloser fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return AppError::tunnel(errno_text("open /dev/net/tun", errno));
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (vnet) req.ifr_flags |= IFF_VNET_HDR;
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  // Without IFF_TUN_EXCL an existing persistent device of that name would be
  // attached instead of failing; the flag makes "exists" an error.
  req.ifr_flags |= IFF_TUN_EXCL;
  if (::ioctl(fd.get(), TUNSETIFF, &req) < 0) {
    const int err = errno;
    if (err == EBUSY || err == EEXIST) {
      return AppError::tunnel(fmt::format("an interface named '{}' already exists", name));
    }
    return AppError::tunnel(errno_text("TUNSETIFF", err));
  }
  if (vnet) {
    const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd.get(), TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) < 0 &&
        ::ioctl(fd.get(), TUNSETOFFLOAD, base) < 0) {
      return AppError::tunnel(errno_text("TUNSETOFFLOAD", errno));
    }
  }
  return fd.release();
}

std::string dotted(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// Under the broker: it opens and sets up the adapter "Quorvel" (the only
// one it makes) and hands its descriptor over.
Result<std::unique_ptr<TunDevice>> create_through(linux_net_admin::NetAdminChannel& broker,
                                                  const boost::asio::any_io_executor& executor,
                                                  const TunConfig& config) {
  if (config.name != kTunAdapterName) {
    return AppError::tunnel(fmt::format("only the adapter '{}' can be made here, not '{}'", kTunAdapterName, config.name));
  }
  auto reply = broker.call({"tun", dotted(config.address), dotted(config.netmask), std::to_string(config.mtu),
                            config.offload ? "1" : "0"});
  if (!reply) return AppError::tunnel(reply.error().text());
  FdCloser fd(reply->fd);
  if (fd.get() < 0 || reply->words.size() != 1) return AppError::tunnel("the adapter's descriptor did not come back");
  const bool offloads = reply->words[0] == "1";
  if (config.offload && !offloads) kLog.info("TUN offloads unavailable; using plain packets");
  FdCloser write_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (write_fd.get() < 0) return AppError::tunnel(errno_text("dup", errno));
  return std::unique_ptr<TunDevice>(
      std::make_unique<LinuxTunDevice>(executor, fd.release(), write_fd.release(), config.name, offloads));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> create_tun_device(const boost::asio::any_io_executor& executor,
                                                     const TunConfig& config) {
  if (config.name.empty() || config.name.size() >= IFNAMSIZ || config.name.find('/') != std::string::npos) {
    return AppError::tunnel(fmt::format("invalid interface name '{}'", config.name));
  }
  if (auto* broker = linux_net_admin::NetAdminChannel::get()) return create_through(*broker, executor, config);
  bool offloads = config.offload;
  Result<int> opened = AppError::tunnel("not opened");
  if (offloads) {
    opened = open_tun(config.name, true);
    if (!opened) {
      kLog.info("TUN offloads unavailable; using plain packets", {{"reason", opened.error().text()}});
      offloads = false;
    }
  }
  if (!offloads) opened = open_tun(config.name, false);
  if (!opened) return std::move(opened).error();
  FdCloser fd(*opened);
  const std::string name = config.name;
  if (auto configured = configure_interface(name, config); !configured) return std::move(configured).error();
  FdCloser write_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (write_fd.get() < 0) return AppError::tunnel(errno_text("dup", errno));
  return std::unique_ptr<TunDevice>(
      std::make_unique<LinuxTunDevice>(executor, fd.release(), write_fd.release(), name, offloads));
}

Result<std::unique_ptr<TunDevice>> open_tun_adapter(const boost::asio::any_io_executor& executor,
                                                    std::array<std::uint8_t, 4> address, std::uint16_t mtu) {
  TunConfig config;
  config.address = address;
  config.mtu = mtu;
  config.offload = true;
  auto device = create_tun_device(executor, config);
  if (device) {
    kLog.info("TUN device created",
              {{"assigned_ip", fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3])}});
  }
  return device;
}

}  // namespace quorvel::platform
