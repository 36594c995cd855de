#include "adblock/sysproxy.h"

#include <mutex>
#include <system_error>

#include "util/atomic_file.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::sysproxy"};

// Takes down the commands a settings back end would run, running none.
class RecordingRunner : public platform::CommandRunner {
 public:
  Result<platform::CommandOutput> run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    return platform::CommandOutput{};
  }
  std::vector<Argv> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Argv> calls_;
};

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

void forget_saved(const std::filesystem::path& file) {
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace

bool points_at(const platform::SystemProxyState& state, std::string_view address) {
  return state.enabled && state.server && *state.server == address;
}

Result<ProxyReset> reset_system_proxy(platform::SystemProxySettings& settings, std::string_view address,
                                      const std::filesystem::path& saved_settings) {
  auto state = settings.read();
  if (state && !points_at(*state, address)) return ProxyReset::NotOurs;
  if (state) {
    if (auto saved = load_saved(saved_settings)) {
      auto restored = settings.restore(*saved);
      if (restored) {
        forget_saved(saved_settings);
        return ProxyReset::Restored;
      }
      kLog.warn("Failed to put the user's proxy settings back; switching the proxy off",
                {{"error", restored.error()}});
    }
  }
  if (auto off = settings.disable(); !off) return off.error();
  return ProxyReset::SwitchedOff;
}

std::vector<Argv> undo_commands(const SettingsFactory& make_settings,
                                const std::optional<platform::SystemProxySnapshot>& snapshot) {
  auto recorder = std::make_shared<RecordingRunner>();
  auto settings = settings_factory(make_settings)(recorder);
  if (snapshot && settings->restore(*snapshot)) return recorder->calls();
  recorder = std::make_shared<RecordingRunner>();
  settings = settings_factory(make_settings)(recorder);
  (void)settings->disable();
  return recorder->calls();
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
  if (auto s = disable(); !s) kLog.error("Failed to restore system proxy settings on drop", {{"error", s.error()}});
}

std::string SystemProxy::address() const { return host_ + ":" + std::to_string(port_); }

Status SystemProxy::enable() {
  const std::string addr = address();
  std::optional<platform::SystemProxySnapshot> saved;
  const auto& file = options_.saved_settings;
  if (!file.empty()) {
    auto state = settings_->read();
    if (state && points_at(*state, addr)) {
      // Ours already (enabled twice, or left by a crashed run): the file of
      // that earlier enable holds the user's values, if there is one.
      saved = load_saved(file);
    } else if (auto snapshot = settings_->snapshot(); !snapshot) {
      kLog.warn("Failed to save the user's proxy settings", {{"error", snapshot.error()}});
    } else if (auto wrote = options_.write_file(file, platform::snapshot_to_json(*snapshot)); !wrote) {
      kLog.warn("Failed to save the user's proxy settings", {{"path", file.string()}, {"error", wrote.error()}});
    } else {
      saved = *snapshot;
    }
  }
  if (options_.start_guardian && !guardian_) {
    auto guardian = options_.start_guardian(undo_commands(options_.make_settings, saved));
    if (guardian) {
      guardian_ = std::move(*guardian);
    } else {
      kLog.warn("Crash guardian not started; a crash is undone at the next start", {{"error", guardian.error()}});
    }
  }

  auto on = settings_->enable(addr, std::string(platform::kProxyBypassList));
  if (!on) {
    // Nothing may stay half switched on: put back what was there.
    Status back = saved ? settings_->restore(*saved) : settings_->disable();
    if (!back && saved) back = settings_->disable();
    if (back) {
      if (saved) forget_saved(file);
      if (guardian_) (void)guardian_->dismiss();
      guardian_.reset();
    } else {
      // The guardian stays: it undoes the rest when the program ends.
      kLog.error("Failed to roll back a partial system proxy change", {{"error", back.error()}});
    }
    return on;
  }
  enabled_ = true;
  kLog.info("System proxy enabled", {{"addr", addr}});
  return ok();
}

Status SystemProxy::disable() {
  if (!enabled_) return ok();
  auto reset = reset_system_proxy(*settings_, address(), options_.saved_settings);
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
