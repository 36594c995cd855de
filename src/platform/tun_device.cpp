/*
 * Turns a device's reported write count into a status. An error passes through unchanged, and any
 * count short of the packet's size becomes a tunnel error, because the device has then dropped the
 * packet.
 */
#include "platform/tun_device.h"

#include <fmt/format.h>

namespace quorvel::platform {

Status check_tun_write(std::size_t size, const Result<std::size_t>& written) {
  if (!written) return written.error();
  if (*written == 0) return AppError::tunnel("failed to write whole buffer (device took 0 bytes)");
  // For example, 1400 taken of 1500 offered reads "device took 1400 of 1500 bytes".
  if (*written != size) {
    return AppError::tunnel(fmt::format("partial packet write: device took {} of {} bytes", *written, size));
  }
  return ok();
}

boost::asio::awaitable<Status> write_tun_packet(TunDevice& device, std::span<const std::uint8_t> packet) {
  // An empty packet is never offered to the device, so its zero count cannot read as a failure.
  if (packet.empty()) co_return ok();
  auto written = co_await device.write(packet);
  co_return check_tun_write(packet.size(), written);
}

}  // namespace quorvel::platform
