/*
 * Brings the Wintun adapter up in at most two attempts. Each attempt builds a fresh configuration,
 * finding the driver library again through the injected exists check, and hands it to the injected
 * create hook. Between a failed first attempt and the second, run_cleanup feeds the removal
 * commands to the command runner one by one, then the injected sleep pauses. decode_output_lossy
 * turns the commands' raw output into valid UTF-8 before it reaches the log. All Win32 work stays
 * behind SetupHooks, so the whole flow runs against fakes.
 */
#include "platform/windows/wintun_adapter_setup.h"

#include <fmt/format.h>

#include "util/log.h"

namespace quorvel::platform::wintun {
namespace {

const log::Logger kLog{"quorvel_client_lib::tunnel::platform"};

std::string address_text(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// A missing driver library fails here before hooks.create is ever called, so that failure also
// takes the clean-up and retry path.
Result<std::unique_ptr<TunDevice>> attempt(std::array<std::uint8_t, 4> address, std::uint16_t mtu,
                                           const SetupHooks& hooks) {
  auto config = build_config(address, mtu, hooks.exe_dir, hooks.exists);
  if (!config) return std::move(config).error();
  return hooks.create(*config);
}

// Every command is run however the one before ended. The exit code is not looked at, only whether
// the command could be started and what it printed.
void run_cleanup(CommandRunner& runner) {
  for (const auto& argv : stale_adapter_cleanup_commands()) {
    auto out = runner.run(argv);
    if (!out) {
      kLog.warn("Failed to run Wintun cleanup command", {{"error", out.error()}});
      continue;
    }
    if (!out->stdout_text.empty()) {
      kLog.debug("Wintun cleanup output", {{"stdout", decode_output_lossy(out->stdout_text)}});
    }
    if (!out->stderr_text.empty()) {
      const std::string text = decode_output_lossy(out->stderr_text);
      // Nothing to remove is the expected answer, not worth a record.
      if (text.find("No MSFT_NetAdapter") == std::string::npos) {
        kLog.debug("Wintun cleanup stderr", {{"stderr", text}});
      }
    }
  }
}

}  // namespace

Result<std::filesystem::path> library_path(const std::optional<std::filesystem::path>& exe_dir,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
  // An empty path counts as unknown too, since joining it with the library name would leave the
  // bare name "wintun.dll".
  if (!exe_dir || exe_dir->empty()) {
    return AppError::tunnel("cannot locate wintun.dll: the program's own folder is unknown");
  }
  // The first existing candidate wins, so with both files present the one beside the executable is
  // taken.
  for (const auto& candidate : {*exe_dir / kLibraryName, *exe_dir / "resources" / kLibraryName}) {
    if (exists(candidate)) return candidate;
  }
  return AppError::tunnel(
      fmt::format("wintun.dll is neither in {} nor in its resources folder", exe_dir->string()));
}

Result<TunConfig> build_config(std::array<std::uint8_t, 4> address, std::uint16_t mtu,
                               const std::optional<std::filesystem::path>& exe_dir,
                               const std::function<bool(const std::filesystem::path&)>& exists) {
  auto library = library_path(exe_dir, exists);
  if (!library) return std::move(library).error();
  TunConfig config;
  config.name = kTunAdapterName;
  config.address = address;
  // All four bytes are set, a host mask that prefix_length turns into a prefix of 32 when the
  // address is applied.
  config.netmask = {255, 255, 255, 255};
  config.mtu = mtu;
  config.driver_path = library->string();
  return config;
}

std::vector<std::vector<std::string>> stale_adapter_cleanup_commands() {
  // Each command becomes four arguments, with the whole script as the single fourth one.
  auto powershell = [](std::string command) {
    return std::vector<std::string>{"powershell", "-NoProfile", "-Command", std::move(command)};
  };
  return {
      powershell("Get-NetAdapter -Name 'Quorvel' -ErrorAction SilentlyContinue | "
                 "Remove-NetAdapter -Confirm:$false -ErrorAction SilentlyContinue"),
      // Leftovers of our own under a numbered name ("Quorvel 2"); other
      // programs' Wintun adapters are left alone.
      powershell("Get-NetAdapter | Where-Object { $_.InterfaceDescription -match 'Wintun|Quorvel' -and "
                 "$_.Name -match '^Quorvel( #?\\d+)?$' } | "
                 "Remove-NetAdapter -Confirm:$false -ErrorAction SilentlyContinue"),
  };
}

// Walks the bytes once. An ASCII byte is copied; a lead byte fixes the sequence length and the
// smallest code point that length may encode. Continuation bytes are folded in six bits at a time.
// A complete sequence within range is copied byte for byte, and anything else becomes one
// replacement character.
std::string decode_output_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    // Keeps the lead byte's payload bits: 5, 4 or 3 of them. For an invalid lead the value is
    // computed but never used.
    std::uint32_t code = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    std::size_t taken = 1;
    bool valid = length != 0;
    while (valid && taken < length) {
      // Running out of input mid-sequence makes the sequence invalid. For example "\xE2\x82" at
      // the end stops with taken at 2.
      if (i + taken >= bytes.size()) {
        valid = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
      ++taken;
    }
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates D800–DFFF. For example E0
    // 80 80 decodes to 0, which is under the 0x800 minimum.
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // One replacement per maximal invalid prefix.
      out += kReplacement;
      // Skips the bytes already examined. That is one for a bad lead byte or a bad second byte,
      // otherwise as many as were read before the fault, and the whole sequence when only the
      // range check failed.
      i += std::max<std::size_t>(1, taken);
    }
  }
  return out;
}

// The first attempt's error only reaches the log. The caller sees the second attempt's error
// wrapped in the advice text.
Result<std::unique_ptr<TunDevice>> open_with_stale_cleanup(std::array<std::uint8_t, 4> address, std::uint16_t mtu,
                                                           const SetupHooks& hooks) {
  auto first = attempt(address, mtu, hooks);
  if (first) {
    kLog.info("TUN device created", {{"assigned_ip", address_text(address)}});
    return first;
  }
  kLog.warn("First TUN creation attempt failed, cleaning up stale adapters", {{"error", first.error().text()}});
  // With no runner the clean-up is skipped, but the completion record, the pause and the retry
  // still follow.
  if (hooks.runner) run_cleanup(*hooks.runner);
  kLog.info("Stale Wintun adapter cleanup completed");
  // The pause goes through hooks.sleep, so a test can record it instead of waiting.
  hooks.sleep(std::chrono::milliseconds(500));

  auto second = attempt(address, mtu, hooks);
  if (second) {
    kLog.info("TUN device created (after stale adapter cleanup)", {{"assigned_ip", address_text(address)}});
    return second;
  }
  return AppError::tunnel(fmt::format(
      "Failed to create TUN device after cleanup: {}. Try running the app as Administrator, or check if another "
      "VPN is using the Wintun driver.",
      second.error().text()));
}

}  // namespace quorvel::platform::wintun
