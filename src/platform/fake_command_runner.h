// FakeCommandRunner: a recording CommandRunner for tests. Each call is
// recorded; the answer is the first scripted reply whose argument prefix
// matches, else exit status 0 with empty output.
//
//   FakeCommandRunner runner;
//   runner.reply({"route", "print"}, {.exit_code = 0, .stdout_text = fixture});
//   ... code under test ...
//   EXPECT_EQ(runner.calls()[0], (std::vector<std::string>{"route", "print", "0.0.0.0"}));
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace quorvel::platform {

class FakeCommandRunner : public CommandRunner {
 public:
  // Answer calls whose argv begins with `prefix`. Later replies for the same
  // prefix queue up: each is used once, the last one then repeats.
  void reply(std::vector<std::string> prefix, CommandOutput output);
  // Calls whose argv begins with `prefix` cannot be started.
  void fail_to_start(std::vector<std::string> prefix, std::string message);

  Result<CommandOutput> run(const std::vector<std::string>& argv) override;

  std::vector<std::vector<std::string>> calls() const;
  void clear_calls();

 private:
  struct Script {
    std::vector<std::string> prefix;
    std::vector<CommandOutput> outputs;
    std::optional<std::string> start_error;
    std::size_t next = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Script> scripts_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace quorvel::platform
