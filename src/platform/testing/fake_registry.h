// FakeRegistry: a CommandRunner that answers the reg.exe and PowerShell
// command lines of WindowsSystemProxySettings from the Internet Settings
// values in memory, with reg's own output, so a test sees what a change
// leaves in the registry. `drop_writes` models a value something else
// holds: reg ends with status 0 and the value stays as it was.
//
//   auto registry = std::make_shared<FakeRegistry>();
//   registry->values["ProxyServer"] = {"REG_SZ", "proxy.corp:8080"};
//   WindowsSystemProxySettings settings(registry, FakeRegistry::kSystemDir);
//
// Header-only, for test executables.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_runner.h"

namespace quorvel::platform::testing {

class FakeRegistry : public CommandRunner {
 public:
  static constexpr const char* kSystemDir = R"(C:\Windows\System32)";

  // Value name -> {type, data as reg prints it ("0x1" for a DWORD)}.
  std::map<std::string, std::pair<std::string, std::string>> values;
  bool drop_writes = false;
  int writes = 0;

  Result<CommandOutput> run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    const std::string reg = std::string(kSystemDir) + R"(\reg.exe)";
    if (argv.empty() || argv[0] != reg) return CommandOutput{0, "", ""};  // the PowerShell refresh
    if (argv.size() < 5 || argv[2] != kKey || argv[3] != "/v") return CommandOutput{1, "", "ERROR: Invalid syntax.\r\n"};
    const std::string& verb = argv[1];
    const std::string& name = argv[4];
    if (verb == "query") {
      auto it = values.find(name);
      if (it == values.end()) return missing();
      return CommandOutput{0,
                           "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
                           "    " + name + "    " + it->second.first + "    " + it->second.second + "\r\n\r\n",
                           ""};
    }
    if (verb == "add" && argv.size() == 10) {
      ++writes;
      if (drop_writes) return CommandOutput{0, "The operation completed successfully.\r\n", ""};
      std::string data = argv[8];
      if (argv[6] == "REG_DWORD") {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(data));
        data = hex;
      }
      values[name] = {argv[6], data};
      return CommandOutput{0, "The operation completed successfully.\r\n", ""};
    }
    if (verb == "delete") {
      ++writes;
      if (values.find(name) == values.end()) return missing();
      if (!drop_writes) values.erase(name);
      return CommandOutput{0, "The operation completed successfully.\r\n", ""};
    }
    return CommandOutput{1, "", "ERROR: Invalid syntax.\r\n"};
  }

 private:
  static constexpr const char* kKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
  static CommandOutput missing() {
    return {1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
  }
  std::mutex mutex_;
};

}  // namespace quorvel::platform::testing
