// QuicBlocker: keeps the firewall rule that drops outbound UDP to port 443
// while ad blocking is on, so browsers fall back from QUIC (HTTP/3) to TCP
// and therefore through the intercepting proxy.
//
//   QuicBlocker quic(runner, {.start_guardian = platform::start_guardian_process});
//   if (auto s = quic.enable(); !s) ...    // blocking goes on without it
//   if (auto s = quic.disable(); !s) ...   // still active: a later disable tries again
//
// The rule's name is its only handle: disabling removes every rule of that
// name. A crash guardian process started at enable removes the rule if the
// program dies without a disable. Dropping an active object disables it.
// Each call blocks while OS tools run; async callers wrap it in
// run_blocking (util/blocking.h). No lock of its own: its owner serialises
// the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/firewall_rule.h"
#include "platform/guardian_process.h"
#include "util/result.h"

namespace quorvel::adblock {

inline constexpr const char* kQuicRuleName = "Quorvel-BlockQUIC";
inline constexpr std::uint16_t kQuicPort = 443;

using RulesFactory =
    std::function<std::shared_ptr<platform::FirewallRules>(std::shared_ptr<platform::CommandRunner>)>;

struct QuicBlockerOptions {
  std::string rule_name = kQuicRuleName;
  // Null: no guardian process. Given the commands that remove the rule.
  std::function<Result<std::unique_ptr<platform::GuardianProcess>>(std::vector<std::vector<std::string>>)>
      start_guardian;
  // Default: platform::make_firewall_rules.
  RulesFactory make_rules;
};

class QuicBlocker {
 public:
  QuicBlocker(std::shared_ptr<platform::CommandRunner> runner, QuicBlockerOptions options = {});
  ~QuicBlocker();
  QuicBlocker(const QuicBlocker&) = delete;
  QuicBlocker& operator=(const QuicBlocker&) = delete;

  Status enable();
  Status disable();
  bool active() const { return active_; }

 private:
  std::shared_ptr<platform::FirewallRules> firewall_;
  QuicBlockerOptions options_;
  bool active_ = false;
  std::unique_ptr<platform::GuardianProcess> guardian_;
};

// The commands that remove `rule_name`, prepared in advance for the crash
// guardian (the rules of `make_rules`, default the platform's).
std::vector<std::vector<std::string>> quic_undo_commands(const RulesFactory& make_rules,
                                                         const std::string& rule_name = kQuicRuleName);

}  // namespace quorvel::adblock
