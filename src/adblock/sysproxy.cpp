#include "adblock/sysproxy.h"

#include <algorithm>
#include <system_error>

#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::sysproxy"};

SettingsFactory settings_factory(const SettingsFactory& given) {
  if (given) return given;
  return [](std::shared_ptr<platform::CommandRunner> runner) {
    return platform::make_system_proxy_settings(std::move(runner));
  };
}

std::optional<platform::SystemProxySnapshot> load_saved(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  auto snapshot = platform::snapshot_from_json(*text);
  if (!snapshot) {
    kLog.warn("Saved proxy settings are unreadable; switching the proxy off instead",
              {{"path", file.string()}, {"error", snapshot.error()}});
    return std::nullopt;
  }
  return *snapshot;
}

const platform::SystemProxySnapshot::Value* value_named(const platform::SystemProxySnapshot& snapshot,
                                                       const std::string& name) {
  for (const auto& v : snapshot.values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

bool holds_value(const platform::SystemProxySnapshot& current, const platform::SystemProxySnapshot::Value& mine) {
  const auto* now = value_named(current, mine.name);
  return now != nullptr && now->data == mine.data;
}

// Whether every setting that carries the address holds ours: only then is
// a switch in our position ours. A switch alone, or with another address,
// may well be the user's own ("manual" with their own proxy).
bool holds_our_address(const platform::SystemProxySnapshot& current, const platform::SystemProxySnapshot& ours,
                       const std::vector<std::string>& address) {
  if (address.empty()) return false;
  return std::all_of(address.begin(), address.end(), [&](const std::string& name) {
    const auto* mine = value_named(ours, name);
    return mine != nullptr && holds_value(current, *mine);
  });
}

// With no saved copy to compare with, only a switch that is on our way
// together with our address counts as ours.
bool leftover_without_saved(const platform::SystemProxySnapshot& current, const platform::SystemProxySnapshot& ours,
                            const std::vector<std::string>& address) {
  if (ours.values.empty()) return false;
  return holds_value(current, ours.values.front()) && holds_our_address(current, ours, address);
}

Status default_writer(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomically(path, text);
}

// With a note in the saved copy, the switch is ours whatever the address
// holds: the restore may have put the address back and not the switch.
// After a switch-off ("switched_off": the program set out to switch the
// proxy off over the user's values, a restore of theirs did not take) it is
// ours while it reads ours or off, since the switch-off may not have taken
// either; inside a restore ("restoring") while it reads ours.
bool switch_ours_by_note(const platform::SystemProxySettings& settings, const platform::SystemProxySnapshot& current,
                         const platform::SystemProxySnapshot& ours, const platform::SystemProxySnapshot& saved) {
  if (ours.values.empty()) return false;
  if (saved.switched_off) return holds_value(current, ours.values.front()) || settings.reads_switched_off(current);
  if (saved.restoring) return holds_value(current, ours.values.front());
  return false;
}

void forget_saved(const std::filesystem::path& file) {
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace

bool points_at(const platform::SystemProxyState& state, std::string_view address) {
  return state.enabled && state.server && *state.server == address;
}

platform::SystemProxySnapshot settings_to_restore(const platform::SystemProxySnapshot& current,
                                                  const platform::SystemProxySnapshot& ours,
                                                  const platform::SystemProxySnapshot& saved,
                                                  const std::vector<std::string>& address, bool switch_noted) {
  platform::SystemProxySnapshot out{saved.backend, {}};
  for (std::size_t i = 0; i < ours.values.size(); ++i) {
    const auto& mine = ours.values[i];
    const auto* theirs = value_named(saved, mine.name);
    if (theirs == nullptr || holds_value(current, *theirs)) continue;
    bool is_ours = holds_value(current, mine);
    if (i == 0) {
      // The switch: ours on our address, or where a note of the saved copy
      // says so (switch_ours_by_note).
      is_ours = (is_ours && holds_our_address(current, ours, address)) || switch_noted;
    }
    if (is_ours) out.values.push_back(*theirs);
  }
  return out;
}

Result<bool> holds_our_proxy(platform::SystemProxySettings& settings, std::string_view address,
                             const std::filesystem::path& saved_settings) {
  auto current = settings.snapshot();
  if (!current) return current.error();
  const auto ours = settings.enabled_values(std::string(address), std::string(platform::kProxyBypassList));
  const auto carriers = settings.address_settings();
  if (auto saved = load_saved(saved_settings)) {
    return !settings_to_restore(*current, ours, *saved, carriers, switch_ours_by_note(settings, *current, ours, *saved))
                .values.empty();
  }
  return leftover_without_saved(*current, ours, carriers);
}

namespace {

// Notes in the user's saved copy that the program sets out to switch the
// proxy off over their values; before anything more is written.
Status note_switch_off(const std::filesystem::path& saved_settings,
                       const std::optional<platform::SystemProxySnapshot>& saved, const FileWriter& write_file) {
  if (saved && !saved->switched_off) {
    // Said before it is done: a run cut short between the two still puts
    // the user's switch back at the next start.
    auto marked = *saved;
    marked.switched_off = true;
    const FileWriter& write = write_file ? write_file : FileWriter(default_writer);
    if (auto wrote = write(saved_settings, platform::snapshot_to_json(marked)); !wrote) {
      // Unrecorded, the switch-off would lose the user's switch for good.
      return AppError::other("Failed to note the switch-off in the saved proxy settings: " + wrote.error().text());
    }
  }
  return ok();
}

// Switches the proxy off over the user's saved values (their copy says so
// first).
Status switch_off_over_saved(platform::SystemProxySettings& settings, const std::filesystem::path& saved_settings,
                             const std::optional<platform::SystemProxySnapshot>& saved, const FileWriter& write_file) {
  if (auto noted = note_switch_off(saved_settings, saved, write_file); !noted) return noted;
  return platform::disable_and_check(settings);
}

}  // namespace

Result<ProxyReset> reset_system_proxy(platform::SystemProxySettings& settings, std::string_view address,
                                      const std::filesystem::path& saved_settings, IfNotPutBack if_not_put_back,
                                      const FileWriter& write_file) {
  const std::string addr(address);
  const std::string bypass(platform::kProxyBypassList);
  const auto ours = settings.enabled_values(addr, bypass);
  const auto carriers = settings.address_settings();
  auto saved = load_saved(saved_settings);
  // The file stays: it still holds the user's values for the next try.
  auto not_put_back = [&](const AppError& why) -> Result<ProxyReset> {
    kLog.warn("The user's proxy settings did not go back; their saved copy stays", {{"error", why}});
    if (if_not_put_back == IfNotPutBack::LeaveOurs) {
      // Part of a restore may have taken: ours again, whole, so the desktop
      // is as it was before (never a mix of the user's proxy and ours).
      if (auto again = platform::enable_and_check(settings, addr, bypass); !again) {
        kLog.error("Failed to put our proxy settings back in place after a failed restore", {{"error", again.error()}});
        // A mix may be left: the next restore takes the switch for ours.
        if (auto noted = note_switch_off(saved_settings, saved, write_file); !noted) {
          kLog.error("Failed to update the saved proxy settings", {{"error", noted.error()}});
        }
      } else if (saved) {
        // Ours whole again: no restore is under way any more, and a manual
        // proxy the user sets from now on is theirs.
        auto cleared = *saved;
        cleared.restoring = false;
        const FileWriter& write = write_file ? write_file : FileWriter(default_writer);
        if (auto wrote = write(saved_settings, platform::snapshot_to_json(cleared)); !wrote) {
          kLog.error("Failed to update the saved proxy settings", {{"error", wrote.error()}});
        }
      }
      return why;
    }
    if (auto off = switch_off_over_saved(settings, saved_settings, saved, write_file); !off) return off.error();
    return ProxyReset::SwitchedOff;
  };
  auto current = settings.snapshot();
  if (!current) {
    kLog.warn("Failed to read the system proxy settings", {{"error", current.error()}});
    // Nothing was written: the orderly disable leaves everything as it was.
    if (if_not_put_back == IfNotPutBack::LeaveOurs) return current.error();
    if (!saved) return not_put_back(current.error());
    auto back = platform::restore_saved_and_check(settings, *saved, saved_settings, *saved, write_file);
    if (!back) return not_put_back(back.error());
    forget_saved(saved_settings);
    return ProxyReset::Restored;
  }
  if (!saved) {
    if (!leftover_without_saved(*current, ours, carriers)) return ProxyReset::NotOurs;
    if (auto off = platform::disable_and_check(settings); !off) return off.error();
    return ProxyReset::SwitchedOff;
  }
  auto back = settings_to_restore(*current, ours, *saved, carriers, switch_ours_by_note(settings, *current, ours, *saved));
  if (back.values.empty()) {
    forget_saved(saved_settings);  // the restore had finished, or someone else's setting is in place
    return ProxyReset::NotOurs;
  }
  if (auto restored = platform::restore_saved_and_check(settings, back, saved_settings, *saved, write_file); !restored)
    return not_put_back(restored.error());
  forget_saved(saved_settings);
  return ProxyReset::Restored;
}

SystemProxy::SystemProxy(std::shared_ptr<platform::CommandRunner> runner, std::string host, std::uint16_t port,
                         SystemProxyOptions options)
    : host_(std::move(host)), port_(port), options_(std::move(options)) {
  options_.make_settings = settings_factory(options_.make_settings);
  if (!options_.write_file) {
    options_.write_file = [](const std::filesystem::path& path, std::string_view text) {
      return write_file_atomically(path, text);
    };
  }
  settings_ = options_.make_settings(std::move(runner));
}

SystemProxy::~SystemProxy() {
  if (!enabled_) return;
  kLog.warn("SystemProxy dropped while still enabled — restoring system proxy settings");
  // Our proxy goes with its owner: what does not go back is switched off.
  auto reset =
      reset_system_proxy(*settings_, address(), options_.saved_settings, IfNotPutBack::SwitchOff, options_.write_file);
  if (!reset) kLog.error("Failed to restore system proxy settings on drop", {{"error", reset.error()}});
}

std::string SystemProxy::address() const { return host_ + ":" + std::to_string(port_); }

Status SystemProxy::enable() {
  const std::string addr = address();
  const std::string bypass(platform::kProxyBypassList);
  std::optional<platform::SystemProxySnapshot> saved;
  const auto& file = options_.saved_settings;
  if (!file.empty()) {
    auto current = settings_->snapshot();
    if (!current) return AppError::other("Failed to save the current proxy settings: " + current.error().text());
    const auto ours = settings_->enabled_values(addr, bypass);
    const auto carriers = settings_->address_settings();
    auto earlier = load_saved(file);
    if (earlier && !settings_to_restore(*current, ours, *earlier, carriers,
                                        switch_ours_by_note(*settings_, *current, ours, *earlier))
                        .values.empty()) {
      // An earlier run was cut short (or we are enabled twice): its file
      // holds the user's values, the settings partly ours.
      saved = std::move(earlier);
    } else if (!earlier && leftover_without_saved(*current, ours, carriers)) {
      // Ours already, with nothing saved: there are no user values to keep.
    } else if (auto wrote = options_.write_file(file, platform::snapshot_to_json(*current)); !wrote) {
      // Without the saved copy a crash would lose the user's setting:
      // nothing is changed.
      return AppError::other("Failed to save the current proxy settings: " + wrote.error().text());
    } else {
      saved = std::move(*current);
    }
  }
  if (options_.start_guardian && !guardian_) {
    // The saved file, once it holds the user's values; without them the
    // guardian switches our proxy off.
    std::vector<Argv> undo;
    if (auto step = settings_->guardian_restore(saved ? file : std::filesystem::path()); !step.empty()) {
      undo.push_back(std::move(step));
    }
    auto guardian = options_.start_guardian(std::move(undo));
    if (guardian) {
      guardian_ = std::move(*guardian);
    } else {
      kLog.warn("Crash guardian not started; a crash is undone at the next start", {{"error", guardian.error()}});
    }
  }

  // The store's word is not enough: a write it ended with status 0 may
  // not have taken.
  auto on = platform::enable_and_check(*settings_, addr, bypass);
  if (!on) {
    // Nothing may stay half switched on: the user's values go back whole
    // (the copy was taken just now, or is the one a cut-short run left).
    Status undone = ok();
    if (file.empty()) {
      undone = platform::disable_and_check(*settings_);
    } else if (saved) {
      if (auto back = platform::restore_saved_and_check(*settings_, *saved, file, *saved, options_.write_file); back) {
        forget_saved(file);
      } else {
        kLog.warn("The user's proxy settings did not go back; their saved copy stays", {{"error", back.error()}});
        if (auto off = switch_off_over_saved(*settings_, file, saved, options_.write_file); !off) undone = off;
        else undone = back;
      }
    } else if (auto back = reset_system_proxy(*settings_, addr, file, IfNotPutBack::SwitchOff, options_.write_file);
               !back) {
      undone = back.error();
    }
    if (undone) {
      if (guardian_) (void)guardian_->dismiss();
      guardian_.reset();
    } else {
      // The guardian stays: it undoes the rest when the program ends.
      kLog.error("Failed to roll back a partial system proxy change", {{"error", undone.error()}});
    }
    return on;
  }
  if (saved && (saved->switched_off || saved->restoring)) {
    // The switch is ours again: a switch-off or manual proxy by the user
    // from now on is theirs.
    saved->switched_off = false;
    saved->restoring = false;
    if (auto wrote = options_.write_file(file, platform::snapshot_to_json(*saved)); !wrote) {
      kLog.warn("Failed to update the saved proxy settings", {{"error", wrote.error()}});
    }
  }
  enabled_ = true;
  kLog.info("System proxy enabled", {{"addr", addr}});
  return ok();
}

Status SystemProxy::disable() {
  if (!enabled_) return ok();
  // Not back: our proxy is still named there and keeps serving, the
  // guardian keeps watching, and the saved copy waits for the next try.
  auto reset =
      reset_system_proxy(*settings_, address(), options_.saved_settings, IfNotPutBack::LeaveOurs, options_.write_file);
  if (!reset) return reset.error();
  if (*reset == ProxyReset::NotOurs) {
    kLog.info("System proxy was changed by someone else meanwhile; left as it is");
    forget_saved(options_.saved_settings);  // older than what is in place now
  }
  if (guardian_) {
    if (auto s = guardian_->dismiss(); !s) kLog.warn("Failed to dismiss the crash guardian", {{"error", s.error()}});
    guardian_.reset();
  }
  enabled_ = false;
  kLog.info("System proxy disabled");
  return ok();
}

}  // namespace quorvel::adblock
