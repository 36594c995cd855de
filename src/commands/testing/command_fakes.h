// Test support for the commands: an in-memory credential store, known
// folders inside a temporary directory, and a tunnel platform that records
// what the tunnel manager does instead of touching the OS.
//
//   auto store = std::make_shared<testing::MemoryCredentialStore>();
//   testing::TempFolders folders;              // removed with the object
//   auto platform = std::make_shared<testing::RecordingTunnelPlatform>();
//   auto tunnel = std::make_shared<AsyncRwLock<tunnel::TunnelManager>>(platform);
//
// Header-only, for test executables and test drivers.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/idle_tun_device.h"
#include "platform/testing/test_folders.h"

#include "platform/credential_store.h"
#include "platform/known_folders.h"
#include "platform/network_config.h"
#include "platform/tun_device.h"
#include "tunnel/bonding/bonded_connection.h"
#include "tunnel/tunnel_platform.h"

namespace quorvel::testing {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  Status validate_entry(std::string_view, std::string_view) const override { return ok(); }
  Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (fail_get) return AppError::keychain("store locked");
    auto it = entries_.find(key(service, entry));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(std::string_view service, std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fail_set) return AppError::keychain("store full");
    entries_[key(service, entry)] = std::string(secret);
    return ok();
  }
  Result<bool> remove(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(mutex_);
    return entries_.erase(key(service, entry)) > 0;
  }
  std::optional<std::string> entry(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key("quorvel", name));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  bool fail_get = false;
  bool fail_set = false;

 private:
  static std::string key(std::string_view service, std::string_view entry) {
    return std::string(service) + "/" + std::string(entry);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// The steps of the tunnel manager on the OS, as texts.
struct TunnelJournal {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return steps;
  }
  void clear() {
    std::lock_guard lock(mutex);
    steps.clear();
  }
};

class RecordingTunnelPlatform final : public tunnel::TunnelPlatform {
 public:
  Result<std::unique_ptr<platform::TunDevice>> open_adapter(const boost::asio::any_io_executor&,
                                                           std::array<std::uint8_t, 4> address,
                                                           std::uint16_t mtu) override {
    journal->add("open adapter " + boost::asio::ip::address_v4(address).to_string() + " mtu " + std::to_string(mtu));
    if (before_open_adapter) before_open_adapter();
    if (adapter_error) return AppError::tunnel(*adapter_error);
    return std::unique_ptr<platform::TunDevice>(std::make_unique<IdleTunDevice>());
  }
  platform::NetworkConfig& network() override { return network_; }
  void spawn_packet_loop(const boost::asio::any_io_executor&, tunnel::PacketLoopArgs args) override {
    journal->add("spawn packet loop");
    // The relay answers the first handshake at once, unless told not to.
    if (relay_answers && args.on_first_handshake) args.on_first_handshake();
    std::lock_guard lock(mutex_);
    loops.push_back(std::move(args));
  }
  std::shared_ptr<Clock> clock() override { return manual_clock ? manual_clock : system_clock(); }
  bool network_helper_stopped() override { return helper_stopped; }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  bonding::BondedConnection start_bonding(const boost::asio::any_io_executor&,
                                          bonding::BondedConnectionConfig config) override {
    return bonding::make_bonded_connection(config);  // no tasks: nothing of this machine is touched
  }

  std::shared_ptr<TunnelJournal> journal = std::make_shared<TunnelJournal>();
  std::optional<std::string> adapter_error;
  // Runs in open_adapter when set (on the tunnel manager's blocking thread),
  // so a test can hold a connect while its tunnel comes up.
  std::function<void()> before_open_adapter;
  bool relay_answers = true;
  // The network helper has stopped (platform/network_helper.h).
  std::atomic<bool> helper_stopped{false};
  // When set, route removals fail with this text (the helper gone, say).
  std::optional<std::string> restore_routes_error;
  // Runs at the start of each route removal when set (on the tunnel
  // manager's blocking thread), so a test can hold a tunnel being put back.
  std::function<void()> before_restore_routes;
  std::shared_ptr<ManualClock> manual_clock;  // the wait for the first handshake; none: the system clock
  std::vector<tunnel::PacketLoopArgs> loops;

 private:
  class Network final : public platform::NetworkConfig {
   public:
    Network(RecordingTunnelPlatform& owner, std::shared_ptr<TunnelJournal> journal)
        : owner_(owner), journal_(std::move(journal)) {}
    Status set_dns_servers(const std::vector<std::string>& servers) override {
      std::string joined;
      for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;
      journal_->add("set dns " + joined);
      return ok();
    }
    Status configure_routes(boost::asio::ip::address_v4 server, boost::asio::ip::address_v4 assigned) override {
      journal_->add("configure routes " + server.to_string() + " " + assigned.to_string());
      return ok();
    }
    Status restore_routes(boost::asio::ip::address_v4 server) override {
      if (owner_.before_restore_routes) owner_.before_restore_routes();
      journal_->add("restore routes " + server.to_string());
      if (owner_.restore_routes_error) return AppError::other(*owner_.restore_routes_error);
      return ok();
    }
    Status restore_dns() override {
      journal_->add("restore dns");
      return ok();
    }

   private:
    RecordingTunnelPlatform& owner_;
    std::shared_ptr<TunnelJournal> journal_;
  };
  std::mutex mutex_;
  Network network_{*this, journal};
};

}  // namespace quorvel::testing
