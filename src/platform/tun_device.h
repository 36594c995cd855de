// TunDevice: the virtual network adapter (layer 3) that carries the tunnel's
// IP packets between the operating system and the packet loop. Linux uses
// /dev/net/tun; Windows uses the Wintun driver, loaded by full path.
//
//   TunConfig config{.address = {10, 64, 0, 2}, .mtu = 1420};
//   auto tun = platform::create_tun_device(executor, config);   // named "Quorvel", up
//   if (!tun) return tun.error();
//   Result<std::size_t> n = co_await (*tun)->read(buffer);      // one IP packet
//   Status written = co_await platform::write_tun_packet(**tun, packet);
//
// Reads and writes move exactly one IP packet per call; on a device opened
// with offloads (`offloads()` true, Linux only) they move one frame instead:
// a 10-byte virtio-net header and an IP packet of up to 64 KB, a TCP or UDP
// super-segment whose checksum may be left unfinished (see
// tunnel/offload/tcp_offload.h). Buffers for such reads hold 65545 bytes. `try_read` and
// `try_write` are the same without waiting, so a loop that has just been
// woken can drain the device in a batch without a wake-up per packet. One
// task may read while another writes (each on its own strand); a pending
// wait ends when its coroutine is cancelled through its cancellation slot,
// and a pending read also on `cancel()`. Dropping the object removes the
// adapter it created (and no other).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace quorvel::platform {

inline constexpr char kTunAdapterName[] = "Quorvel";

struct TunConfig {
  std::string name = kTunAdapterName;
  std::array<std::uint8_t, 4> address{};
  std::array<std::uint8_t, 4> netmask{255, 255, 255, 255};
  std::uint16_t mtu = 1420;
  // Linux: ask the system for segmentation and checksum offloads (frames
  // with a virtio-net header). Where the running kernel has none the device
  // opens without them; `offloads()` tells. Ignored on Windows.
  bool offload = false;
  // Windows: the driver library (wintun.dll), an absolute path; it is never
  // looked up through the library search order. Unused on Linux.
  std::string driver_path;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Waits for one IP packet and copies it into `buffer`; its size.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // One IP packet if one is waiting now; nullopt when none is.
  virtual Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buffer) = 0;
  // Hands one IP packet to the system; the number of bytes taken.
  virtual boost::asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> packet) = 0;
  // The same when it can be done without waiting; nullopt when it cannot.
  virtual Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> packet) = 0;

  // Ends a pending read (it fails); for the loop's stop. Call it on the
  // strand that reads.
  virtual void cancel() = 0;

  virtual const std::string& name() const = 0;

  // True when reads and writes carry frames with a virtio-net header.
  virtual bool offloads() const { return false; }
};

// Creates the adapter of `config`, gives it its address, mask and MTU and
// brings it up.
Result<std::unique_ptr<TunDevice>> create_tun_device(const boost::asio::any_io_executor& executor,
                                                     const TunConfig& config);

// The tunnel's adapter "Quorvel" with the address (mask 255.255.255.255)
// and MTU of a connection, with offloads where the system has them. Logs "TUN device created" on target
// quorvel_client_lib::tunnel::platform. On Windows a failed first attempt
// is followed by a clean-up of the program's own stale adapters, a 500 ms
// pause and one more attempt; that path blocks the calling thread.
Result<std::unique_ptr<TunDevice>> open_tun_adapter(const boost::asio::any_io_executor& executor,
                                                    std::array<std::uint8_t, 4> address, std::uint16_t mtu);

// Writes one whole IP packet. A device that takes fewer bytes than the
// packet holds has dropped it: that is an error for this packet (the tail is
// never sent as a packet of its own). An empty packet succeeds unwritten.
boost::asio::awaitable<Status> write_tun_packet(TunDevice& device, std::span<const std::uint8_t> packet);
// The same check on a count a device reported for `size` bytes offered.
Status check_tun_write(std::size_t size, const Result<std::size_t>& written);

}  // namespace quorvel::platform
