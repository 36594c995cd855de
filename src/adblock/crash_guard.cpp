#include "adblock/crash_guard.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <csignal>
#include <exception>
#include <mutex>
#include <system_error>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "platform/local_socket_owner.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::crash_guard"};

std::atomic<bool> g_panic{false};
// The targets of the installed hooks. Replaced targets are kept alive for
// good: a hook may be reading them on another thread.
std::atomic<const CrashGuardTargets*> g_targets{nullptr};
std::once_flag g_install_once;
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
#if !defined(_WIN32)
struct sigaction g_previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];
#endif

// A listener at our address is taken for a running copy of ours only when
// it is this user's own: another account's program there would be handed
// the user's traffic if the stale settings stayed. (At this program's
// start-up its own proxy does not listen yet.)
bool own_user_listening(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  auto owners = platform::make_local_socket_owners();
  auto owner = owners->listener_owner({address, port});
  return owner && *owner && **owner == owners->current_user();
}

std::string address_of(const CrashGuardTargets& t) { return t.proxy_host + ":" + std::to_string(t.proxy_port); }

// Set once the undo ran on the dying path, so the abort that follows a
// terminate does not run it a second time.
std::atomic<bool> g_undone{false};

void on_terminate() {
  if (!g_undone.exchange(true)) crash_panic_hook();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

#if !defined(_WIN32)
void on_fatal_signal(int sig) {
  if (!g_undone.exchange(true)) {
    ::alarm(5);
    crash_panic_hook();
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  ::raise(sig);
}
#endif

}  // namespace

void emergency_disable_proxy(const CrashGuardTargets& targets) {
  if (targets.proxy) {
    auto reset = reset_system_proxy(*targets.proxy, address_of(targets), targets.saved_proxy_settings);
    if (!reset) kLog.debug("Emergency proxy reset failed", {{"error", reset.error()}});
  }
#if defined(_WIN32)
  kLog.info("Emergency: Windows proxy disabled via registry");
#else
  kLog.info("Emergency: system proxy disabled");
#endif
}

void emergency_remove_quic_rule(const CrashGuardTargets& targets) {
  if (targets.firewall) (void)targets.firewall->remove(targets.rule_name);
}

void cleanup_stale_state(const CrashGuardTargets& targets) {
  const std::string addr = address_of(targets);
  if (targets.proxy) {
    // Any one of our values counts: a run cut short between two writes
    // leaves a mix of ours and the user's.
    auto ours = holds_our_proxy(*targets.proxy, addr, targets.saved_proxy_settings);
    if (ours && *ours) {
      const auto& listening = targets.proxy_listening ? targets.proxy_listening : own_user_listening;
      if (!listening(targets.proxy_host, targets.proxy_port)) {
        kLog.warn("Detected stale system proxy from previous crash — resetting", {{"addr", addr}});
        auto reset = reset_system_proxy(*targets.proxy, addr, targets.saved_proxy_settings);
        if (!reset) kLog.debug("Stale proxy reset failed", {{"error", reset.error()}});
      }
    } else if (ours && !targets.saved_proxy_settings.empty()) {
      // Nothing of ours in place: a saved copy left there is older than
      // what the user has now (their restore finished, its removal did
      // not), and must never be put back over their own settings.
      std::error_code ec;
      if (std::filesystem::remove(targets.saved_proxy_settings, ec)) {
        kLog.info("Removed stale saved proxy settings; nothing of ours is in place",
                  {{"path", targets.saved_proxy_settings.string()}});
      }
    }
  }
  if (targets.firewall) {
    auto there = targets.firewall->exists(targets.rule_name);
    if (there && *there) {
      kLog.warn("Found stale QUIC blocking rule from previous crash — removing");
      (void)targets.firewall->remove(targets.rule_name);
    }
  }
}

void crash_panic_hook() {
  g_panic.store(true);
  kLog.error("Adblock system panic detected — performing emergency cleanup");
  if (const CrashGuardTargets* targets = g_targets.load()) {
    emergency_disable_proxy(*targets);
    emergency_remove_quic_rule(*targets);
  }
}

void install_crash_panic_hook(CrashGuardTargets targets) {
  g_targets.store(new CrashGuardTargets(std::move(targets)));
  std::call_once(g_install_once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
#if !defined(_WIN32)
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_NODEFER;
      ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
#endif
  });
  kLog.info("Adblock crash recovery panic hook installed");
}

bool panic_flag() { return g_panic.load(); }

}  // namespace quorvel::adblock
