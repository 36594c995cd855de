/*
 * Builds and runs the nft commands behind LinuxFirewallRules. Each rule name is checked first and
 * turned into a per-user table name, and every command goes through the shared CommandRunner as an
 * argv vector, not through a shell. Adding sends one script that recreates the table; removing and
 * checking send delete and list for that table. All three read nft's exit code and error text, and
 * the two table commands treat the missing-table message as "not there" rather than as a failure.
 */
#include "platform/linux/firewall_rule_linux.h"

#include <fmt/format.h>

#include "platform/tunnel_socket_mark.h"

namespace quorvel::platform {
namespace {

// Examples: "1abc" fails on its first character, "a b" on the space and "a;flush ruleset" on the
// ';', so no name can carry nft syntax into a script.
bool valid_table_name(std::string_view name) {
  if (name.empty() || name.size() > 52) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

// Returns an empty string for all-whitespace input, which refusal then replaces.
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Uses nft's own error text, trimmed; when there is none, it uses the exit status so the message
// is never empty.
std::string refusal(const CommandOutput& out) {
  std::string text = trim(out.stderr_text);
  if (text.empty()) text = "nft exited with status " + std::to_string(out.exit_code);
  return text;
}

// nft reports an absent table with this error text, which remove and exists treat as "absent".
bool names_missing_table(const CommandOutput& out) {
  return out.stderr_text.find("No such file or directory") != std::string::npos;
}

Status check_name(const std::string& name) {
  if (valid_table_name(name)) return ok();
  return AppError::other("Not a usable firewall rule name: " + name);
}

}  // namespace

// For name "Quorvel-BlockQUIC" and user 1000 this gives "Quorvel-BlockQUIC-1000".
std::string nft_table_of(std::string_view name, uid_t user) { return std::string(name) + "-" + std::to_string(user); }

Result<std::string> nft_block_script(std::string_view name, std::uint16_t remote_port, std::uint32_t exempt_mark,
                                     uid_t user) {
  if (!valid_table_name(name)) return AppError::other("Not a usable firewall rule name: " + std::string(name));
  // The first add makes the following delete succeed even when no table exists yet, so the script
  // always replaces. {{ }} are literal braces, and {2:#x} prints the mark in hex with a 0x prefix.
  return fmt::format(
      "add table inet {0}; delete table inet {0}; add table inet {0}; "
      "add chain inet {0} output {{ type filter hook output priority 0; policy accept; }}; "
      "add rule inet {0} output meta mark {2:#x} accept; "
      "add rule inet {0} output meta skuid {3} udp dport {1} drop",
      nft_table_of(name, user), remote_port, exempt_mark, user);
}

LinuxFirewallRules::LinuxFirewallRules(std::shared_ptr<CommandRunner> runner, uid_t user)
    : runner_(std::move(runner)), user_(user) {}

Status LinuxFirewallRules::add_outbound_udp_block(const std::string& name, std::uint16_t remote_port) {
  auto script = nft_block_script(name, remote_port, kTunnelSocketMark, user_);
  if (!script) return script.error();
  // The whole script is a single argument, so nft parses it itself and no shell splits it.
  auto out = runner_->run({"nft", *script});
  // A start failure and a non-zero exit are reported apart: the first means nft could not be run
  // at all.
  if (!out) return AppError::other("Failed to run nft: " + out.error().text());
  if (out->exit_code != 0) return AppError::other("nft refused the rule: " + refusal(*out));
  return ok();
}

Status LinuxFirewallRules::remove(const std::string& name) {
  if (auto s = check_name(name); !s) return s;
  auto out = runner_->run({"nft", "delete", "table", "inet", nft_table_of(name, user_)});
  if (!out) return AppError::other("Failed to run nft: " + out.error().text());
  // Deleting a table that is already gone counts as success, so remove can be repeated.
  if (out->exit_code != 0 && !names_missing_table(*out)) {
    return AppError::other("nft refused to remove the rule: " + refusal(*out));
  }
  return ok();
}

Result<bool> LinuxFirewallRules::exists(const std::string& name) {
  if (auto s = check_name(name); !s) return s.error();
  auto out = runner_->run({"nft", "list", "table", "inet", nft_table_of(name, user_)});
  if (!out) return AppError::other("Failed to run nft: " + out.error().text());
  if (out->exit_code == 0) return true;
  // A missing table means false; any other failure, such as denied permission, is an error rather
  // than false.
  if (names_missing_table(*out)) return false;
  return AppError::other("nft could not list the rule: " + refusal(*out));
}

std::shared_ptr<FirewallRules> make_firewall_rules(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<LinuxFirewallRules>(std::move(runner));
}

}  // namespace quorvel::platform
