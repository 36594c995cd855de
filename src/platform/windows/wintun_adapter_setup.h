// How the Windows back end brings the tunnel's Wintun adapter up: where the
// driver library is taken from, the clean-up of the program's own stale
// adapters and the one retry after it. Portable (no Win32 calls), so it is
// unit-tested on every platform through fakes; wintun_device_win32.cpp plugs
// in the real adapter creation, command runner and sleep.
//
//   auto device = wintun::open_with_stale_cleanup(address, mtu, {
//       .exe_dir = executable_dir(), .exists = file_exists,
//       .create = create_wintun_device, .runner = runner, .sleep = sleep_ms});
//
// The driver library is only ever loaded by full path: when it is neither
// beside the executable nor in its "resources" folder the attempt fails
// instead of leaving the lookup to the DLL search order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "platform/tun_device.h"
#include "util/result.h"

namespace quorvel::platform::wintun {

inline constexpr char kLibraryName[] = "wintun.dll";

// "wintun.dll" beside the executable, else in its "resources" folder; an
// error when the executable's folder is unknown or neither file exists.
Result<std::filesystem::path> library_path(const std::optional<std::filesystem::path>& exe_dir,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

// The adapter configuration of one attempt: name "Quorvel", the address with
// mask 255.255.255.255, the MTU, and the driver library found now.
Result<TunConfig> build_config(std::array<std::uint8_t, 4> address, std::uint16_t mtu,
                               const std::optional<std::filesystem::path>& exe_dir,
                               const std::function<bool(const std::filesystem::path&)>& exists);

// The clean-up commands, as argument vectors: the adapter named "Quorvel",
// then Wintun adapters that bear the program's adapter name (never another
// program's Wintun adapters).
std::vector<std::vector<std::string>> stale_adapter_cleanup_commands();

// Bytes of a command's output as text: UTF-8, invalid sequences replaced by
// U+FFFD.
std::string decode_output_lossy(std::string_view bytes);

struct SetupHooks {
  std::optional<std::filesystem::path> exe_dir;
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<Result<std::unique_ptr<TunDevice>>(const TunConfig&)> create;
  CommandRunner* runner = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One attempt; when it fails: the clean-up commands, a 500 ms pause and a
// second attempt, whose failure is "Failed to create TUN device after
// cleanup: {}. Try running the app as Administrator, or check if another
// VPN is using the Wintun driver.". Logs on quorvel_client_lib::tunnel::platform.
Result<std::unique_ptr<TunDevice>> open_with_stale_cleanup(std::array<std::uint8_t, 4> address, std::uint16_t mtu,
                                                           const SetupHooks& hooks);

}  // namespace quorvel::platform::wintun
