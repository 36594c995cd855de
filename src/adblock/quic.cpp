/*
 * Manages the firewall rule that blocks QUIC. The constructor fixes the rules factory and builds
 * the firewall from it. enable starts the optional crash guardian with the undo commands and then
 * adds the rule; disable removes the rule before dismissing the guardian. The undo commands come
 * from running the same factory against a runner that only records, so the guardian receives the
 * commands a real removal would run.
 */
#include "adblock/quic.h"

#include <mutex>

#include "util/log.h"

namespace quorvel::adblock {
namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::quic"};

// Records each argv under its lock and answers with an empty output, without running anything.
class RecordingRunner : public platform::CommandRunner {
 public:
  Result<platform::CommandOutput> run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    calls.push_back(argv);
    return platform::CommandOutput{};
  }
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls;
};

RulesFactory rules_factory(const RulesFactory& given) {
  if (given) return given;
  return [](std::shared_ptr<platform::CommandRunner> runner) { return platform::make_firewall_rules(std::move(runner)); };
}

}  // namespace

std::vector<std::vector<std::string>> quic_undo_commands(const RulesFactory& make_rules, const std::string& rule_name) {
  auto recorder = std::make_shared<RecordingRunner>();
  (void)rules_factory(make_rules)(recorder)->remove(rule_name);
  return recorder->calls;
}

QuicBlocker::QuicBlocker(std::shared_ptr<platform::CommandRunner> runner, QuicBlockerOptions options)
    : options_(std::move(options)) {
  // Stored already resolved, so that enable hands quic_undo_commands the same factory that built
  // firewall_.
  options_.make_rules = rules_factory(options_.make_rules);
  firewall_ = options_.make_rules(std::move(runner));
}

QuicBlocker::~QuicBlocker() {
  if (!active_) return;
  kLog.info("QuicBlocker dropping — removing QUIC block rules");
  if (auto s = disable(); !s) kLog.error("Failed to clean up QUIC block rules on drop", {{"error", s.error()}});
}

Status QuicBlocker::enable() {
  if (active_) {
    kLog.debug("QUIC blocker already active");
    return ok();
  }
  // The guardian starts before the rule is added, so the rule is never added unguarded when a
  // guardian is wanted. A guardian that fails to start costs only a warning.
  if (options_.start_guardian && !guardian_) {
    auto guardian = options_.start_guardian(quic_undo_commands(options_.make_rules, options_.rule_name));
    if (guardian) {
      guardian_ = std::move(*guardian);
    } else {
      kLog.warn("Crash guardian not started; a crash is undone at the next start", {{"error", guardian.error()}});
    }
  }
  if (auto s = firewall_->add_outbound_udp_block(options_.rule_name, kQuicPort); !s) {
    // A failed add dismisses and drops the guardian, so the next enable starts a fresh one.
    if (guardian_) (void)guardian_->dismiss();
    guardian_.reset();
    return AppError::other("Failed to add QUIC blocking rule: " + s.error().text());
  }
  active_ = true;
  kLog.info("QUIC/HTTP3 blocking enabled (UDP:443 drop rule added)");
  return ok();
}

Status QuicBlocker::disable() {
  if (!active_) return ok();
  // A rule already gone counts as removed; any other failure keeps the
  // blocker active so that a later disable (or the drop) tries again.
  if (auto s = firewall_->remove(options_.rule_name); !s) {
    kLog.warn("Failed to remove QUIC blocking rule", {{"error", s.error()}});
    return AppError::other("Failed to remove QUIC blocking rule: " + s.error().text());
  }
  // The guardian is dismissed only after the rule is gone. A failed dismissal is logged, but the
  // blocker still counts as disabled.
  if (guardian_) {
    if (auto s = guardian_->dismiss(); !s) kLog.warn("Failed to dismiss the crash guardian", {{"error", s.error()}});
    guardian_.reset();
  }
  active_ = false;
  kLog.info("QUIC/HTTP3 blocking disabled (UDP:443 drop rule removed)");
  return ok();
}

}  // namespace quorvel::adblock
