// The crash guard: what undoes the ad blocker's changes to the system (the
// system proxy pointing at our local proxy, the QUIC block rule) when the
// program does not get to undo them itself.
//
//   CrashGuardTargets targets{.proxy = settings, .firewall = rules,
//                             .saved_proxy_settings = folder / kSavedProxyFileName};
//   cleanup_stale_state(targets);          // at service creation: a dead run's leftovers
//   install_crash_panic_hook(targets);     // at each start: terminate and fatal signals
//
// Three lines of defence: the guardian processes that SystemProxy and
// QuicBlocker start at enable (they cover SIGKILL and anything else that
// ends the process); the hooks here, which run the undo on the dying
// process's own thread for an unhandled exception (std::terminate) and for
// fatal signals; and the clean-up at the next start, for when all of that
// died too. The undo never touches a proxy setting that no longer points
// at us, and puts the user's saved settings back where there are some.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "adblock/quic.h"
#include "adblock/sysproxy.h"
#include "platform/firewall_rule.h"
#include "platform/system_proxy.h"

namespace quorvel::adblock {

struct CrashGuardTargets {
  std::shared_ptr<platform::SystemProxySettings> proxy;
  std::shared_ptr<platform::FirewallRules> firewall;
  std::string proxy_host{kProxyHost};
  std::uint16_t proxy_port = kProxyPort;
  std::string rule_name = kQuicRuleName;
  // The user's own proxy settings saved by SystemProxy; empty: none.
  std::filesystem::path saved_proxy_settings;
  // Whether a listener of this user's own is there (another running copy).
  // Default: the listener's owner, asked of the OS; another account's
  // listener is not ours.
  std::function<bool(const std::string& host, std::uint16_t port)> proxy_listening;
};

// Undoes our system proxy setting (see reset_system_proxy); the outcome is
// only logged.
void emergency_disable_proxy(const CrashGuardTargets& targets);
// Removes every rule of the QUIC rule's name; the outcome is ignored.
void emergency_remove_quic_rule(const CrashGuardTargets& targets);

// Removes what a crashed earlier run left: any of our proxy values still in
// place (see holds_our_proxy) with no listener of this user's own at our
// address (another running copy would be), put back from the saved settings; with
// nothing of ours in place, a saved settings file that is still there
// (stale); and a QUIC rule of our name. Never fails; blocks for a few tool
// runs and one look-up of the listener.
void cleanup_stale_state(const CrashGuardTargets& targets);

// Makes std::terminate and the fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) run the emergency undo before the process goes the way
// it would have gone (the previous terminate handler, the signal's previous
// action). Installed once per process; a later call only replaces the
// targets. The undo in a signal handler gets five seconds before SIGALRM
// ends the process, so a fault inside it cannot hang the program (the
// guardian processes still undo then).
void install_crash_panic_hook(CrashGuardTargets targets);

// What a hook runs: sets the panic flag, logs, undoes both changes. Runs
// every time it is called.
void crash_panic_hook();

// True once a crash hook ran in this process; read by the proxy watchdog.
bool panic_flag();

}  // namespace quorvel::adblock
