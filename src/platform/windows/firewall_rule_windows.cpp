/*
 * Runs netsh advfirewall firewall through a CommandRunner to add, delete and look up named Windows
 * Firewall rules, and judges each outcome from netsh's exit code and printed text. Every operation
 * goes through netsh(), which prefixes the full netsh path and decodes both captured streams
 * before any string matching. Failures carry stderr, then a blank, then stdout.
 */
#include "platform/windows/firewall_rule_windows.h"

#include "platform/windows/wintun_adapter_setup.h"

namespace quorvel::platform::windows {
namespace {

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// Either stream may carry the message, so both are searched.
bool names_no_rule(const std::string& out, const std::string& err) {
  for (const auto* text : {&err, &out}) {
    if (contains(*text, "No rules") || contains(*text, "not found")) return true;
  }
  return false;
}

}  // namespace

WindowsFirewallRules::WindowsFirewallRules(std::shared_ptr<CommandRunner> runner, std::string system_dir)
    : runner_(std::move(runner)), netsh_(system_dir + "\\netsh.exe") {}

Result<CommandOutput> WindowsFirewallRules::netsh(std::vector<std::string> args) {
  // The command is named by the full path built from system_dir in the constructor.
  args.insert(args.begin(), {netsh_, "advfirewall", "firewall"});
  auto out = runner_->run(args);
  if (!out) return AppError::other("Failed to run netsh: " + out.error().text());
  // Captured texts are used untrimmed, as UTF-8.
  out->stdout_text = wintun::decode_output_lossy(out->stdout_text);
  out->stderr_text = wintun::decode_output_lossy(out->stderr_text);
  return out;
}

Status WindowsFirewallRules::add_outbound_udp_block(const std::string& name, std::uint16_t remote_port) {
  auto out = netsh({"add", "rule", "name=" + name, "dir=out", "action=block", "protocol=UDP",
                    "remoteport=" + std::to_string(remote_port), "profile=any"});
  if (!out) return out.error();
  if (out->exit_code == 0) return ok();
  // A nonzero exit that reports the rule already exists still counts as success, so adding the
  // same rule twice is harmless.
  if (contains(out->stdout_text, "already exists") || contains(out->stderr_text, "already exists")) return ok();
  return AppError::other(out->stderr_text + " " + out->stdout_text);
}

Status WindowsFirewallRules::remove(const std::string& name) {
  auto out = netsh({"delete", "rule", "name=" + name});
  if (!out) return out.error();
  if (out->exit_code == 0 || names_no_rule(out->stdout_text, out->stderr_text)) return ok();
  return AppError::other(out->stderr_text + " " + out->stdout_text);
}

Result<bool> WindowsFirewallRules::exists(const std::string& name) {
  auto out = netsh({"show", "rule", "name=" + name});
  if (!out) return out.error();
  // The name in the output with no no-rule message means the rule exists. Only after that is the
  // exit code used: code 0, or a no-rule message, means absent.
  if (contains(out->stdout_text, name) && !names_no_rule(out->stdout_text, out->stderr_text)) return true;
  if (out->exit_code == 0 || names_no_rule(out->stdout_text, out->stderr_text)) return false;
  return AppError::other(out->stderr_text + " " + out->stdout_text);
}

}  // namespace quorvel::platform::windows
