/*
 * Answers commands from a script for tests: reply and fail_to_start add scripts keyed by an
 * argument prefix. run records every argv, then answers from the first script whose prefix
 * matches, else exit 0 with empty output. One mutex guards scripts and calls.
 */
#include "platform/fake_command_runner.h"

#include <algorithm>

namespace quorvel::platform {

void FakeCommandRunner::reply(std::vector<std::string> prefix, CommandOutput output) {
  std::lock_guard lock(mutex_);
  for (auto& s : scripts_) {
    // A fail_to_start script of the same prefix is skipped, so it keeps failing and the reply gets
    // a script of its own.
    if (s.prefix == prefix && !s.start_error) {
      s.outputs.push_back(std::move(output));
      return;
    }
  }
  scripts_.push_back({std::move(prefix), {std::move(output)}, std::nullopt, 0});
}

void FakeCommandRunner::fail_to_start(std::vector<std::string> prefix, std::string message) {
  std::lock_guard lock(mutex_);
  scripts_.push_back({std::move(prefix), {}, std::move(message), 0});
}

Result<CommandOutput> FakeCommandRunner::run(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  calls_.push_back(argv);
  for (auto& s : scripts_) {
    // Scripts are tried in the order added, so an earlier shorter prefix shadows a later longer
    // one.
    if (s.prefix.size() > argv.size() || !std::equal(s.prefix.begin(), s.prefix.end(), argv.begin())) continue;
    if (s.start_error) return AppError::other(*s.start_error);
    // Clamped to the last output: with two replies the calls get first, second, second.
    const auto& out = s.outputs[std::min(s.next, s.outputs.size() - 1)];
    if (s.next < s.outputs.size()) ++s.next;
    return out;
  }
  return CommandOutput{};
}

std::vector<std::vector<std::string>> FakeCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeCommandRunner::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace quorvel::platform
