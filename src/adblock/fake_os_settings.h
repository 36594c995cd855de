// Test doubles of the OS settings the ad blocker changes: a system proxy,
// firewall rules and the user's root store kept in memory (or, for tests
// whose process dies, in files), with failures that a test switches on.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/firewall_rule.h"
#include "platform/root_store.h"
#include "platform/system_proxy.h"

namespace quorvel::adblock::testing {

class MemoryProxySettings : public platform::SystemProxySettings {
 public:
  platform::SystemProxyState state;
  // Enable writes the server and bypass, then the switch write is refused.
  bool fail_enable_at_switch = false;
  bool fail_disable = false;
  bool fail_read = false;
  bool fail_restore = false;
  // Every write ends as done and changes nothing.
  bool drop_writes = false;
  int writes = 0;

  Status enable(const std::string& server, const std::string& bypass) override {
    ++writes;
    if (drop_writes) return ok();
    state.server = server;
    state.bypass = bypass;
    if (fail_enable_at_switch) return AppError::other("Failed to enable proxy: refused");
    state.enabled = true;
    return ok();
  }
  Status disable() override {
    ++writes;
    if (fail_disable) return AppError::other("Failed to disable proxy: refused");
    if (drop_writes) return ok();
    state.enabled = false;
    return ok();
  }
  Result<platform::SystemProxyState> read() override {
    if (fail_read) return AppError::other("cannot read");
    return state;
  }
  Result<platform::SystemProxySnapshot> snapshot() override {
    return platform::SystemProxySnapshot{
        "memory", {{"enabled", state.enabled ? "1" : "0"}, {"server", state.server}, {"bypass", state.bypass}}};
  }
  platform::SystemProxySnapshot enabled_values(const std::string& server, const std::string& bypass) override {
    return {"memory", {{"enabled", "1"}, {"server", server}, {"bypass", bypass}}};
  }
  bool reads_switched_off(const platform::SystemProxySnapshot& current) const override {
    for (const auto& v : current.values) {
      if (v.name == "enabled") return v.data != std::optional<std::string>("1");
    }
    return false;
  }
  std::vector<std::string> address_settings() const override { return {"server"}; }
  Status restore(const platform::SystemProxySnapshot& snap) override {
    ++writes;
    if (fail_restore || snap.backend != "memory") return AppError::other("restore refused");
    if (drop_writes) return ok();
    for (const auto& v : snap.values) {
      if (v.name == "enabled") state.enabled = v.data == std::optional<std::string>("1");
      if (v.name == "server") state.server = v.data;
      if (v.name == "bypass") state.bypass = v.data;
    }
    return ok();
  }
};

class MemoryFirewall : public platform::FirewallRules {
 public:
  std::set<std::string> rules;
  bool fail_remove = false;
  int removals = 0;

  Status add_outbound_udp_block(const std::string& name, std::uint16_t) override {
    rules.insert(name);
    return ok();
  }
  Status remove(const std::string& name) override {
    ++removals;
    if (fail_remove) return AppError::other("refused");
    rules.erase(name);
    return ok();
  }
  Result<bool> exists(const std::string& name) override { return rules.count(name) > 0; }
};

// The user's root store: keeps the text of each certificate file
// installed, and holds a root when it keeps that root's file text.
class MemoryRootStore : public platform::RootStore {
 public:
  // The install fails with this text, keeping nothing.
  std::optional<std::string> fail;
  // The install ends as done and keeps nothing.
  bool drop_installs = false;
  // Runs at each install, before anything is kept (a test's look at the
  // other doubles at that moment).
  std::function<void()> on_install;

  Status install_user_root(const std::filesystem::path& certificate) override {
    if (on_install) on_install();
    std::lock_guard lock(mutex_);
    ++installs_;
    if (fail) return AppError::other(*fail);
    if (!drop_installs) kept_.push_back(text_of(certificate));
    return ok();
  }
  Result<bool> contains(const platform::RootCertificate& root) override {
    const std::string wanted = text_of(root.file);
    std::lock_guard lock(mutex_);
    for (const auto& text : kept_) {
      if (text == wanted) return true;
    }
    return false;
  }
  // A root of another pair, kept as if installed earlier.
  void keep(std::string text) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(text));
  }
  int installs() {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  std::vector<std::string> kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  static std::string text_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::mutex mutex_;
  int installs_ = 0;
  std::vector<std::string> kept_;
};

// Leaves a file behind for each undo, so a test sees them after the
// process that ran them died.
class MarkerProxySettings : public MemoryProxySettings {
 public:
  explicit MarkerProxySettings(std::filesystem::path marker) : marker_(std::move(marker)) {}
  Status disable() override {
    std::ofstream(marker_) << "proxy off";
    return MemoryProxySettings::disable();
  }

 private:
  std::filesystem::path marker_;
};

class MarkerFirewall : public MemoryFirewall {
 public:
  explicit MarkerFirewall(std::filesystem::path marker) : marker_(std::move(marker)) {}
  Status remove(const std::string& name) override {
    std::ofstream(marker_) << "rule removed";
    return MemoryFirewall::remove(name);
  }

 private:
  std::filesystem::path marker_;
};

}  // namespace quorvel::adblock::testing
