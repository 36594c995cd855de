// FakeGsettings: a CommandRunner that answers the gsettings command lines of
// GnomeSystemProxySettings from a store in memory: the proxy schemas'
// defaults and the user's explicit entries (what a dconf or keyfile
// profile holds), so a test sees exactly which entries a change leaves.
// A budget of commands models a process killed between two of them;
// `drop_writes` a store that, like gsettings at times, ends a write with
// status 0 and keeps nothing of it.
//
//   auto gsettings = std::make_shared<FakeGsettings>();
//   gsettings->user["org.gnome.system.proxy:mode"] = "'manual'";
//   gsettings->budget = 3;      // the fourth command "kills" the caller
//   try { proxy.enable(...); } catch (const FakeGsettings::Killed&) {}
//   // every command after the kill fails to start, as if no process ran it
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace quorvel::platform::testing {

class FakeGsettings : public CommandRunner {
 public:
  struct Killed {};

  // "schema:key" -> GVariant text.
  std::map<std::string, std::string> defaults = {
      {"org.gnome.system.proxy:autoconfig-url", "''"},
      {"org.gnome.system.proxy:ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
      {"org.gnome.system.proxy:mode", "'none'"},
      {"org.gnome.system.proxy:use-same-proxy", "true"},
      {"org.gnome.system.proxy.http:host", "''"},
      {"org.gnome.system.proxy.http:port", "8080"},
      {"org.gnome.system.proxy.https:host", "''"},
      {"org.gnome.system.proxy.https:port", "0"},
      {"org.gnome.system.proxy.socks:host", "''"},
      {"org.gnome.system.proxy.socks:port", "0"},
  };
  std::map<std::string, std::string> user;
  // Commands left before the kill; negative: no kill.
  int budget = -1;
  bool killed = false;
  bool drop_writes = false;
  // "schema:key" names whose writes end with status 0 and keep nothing
  // (a store that takes some keys and not others).
  std::set<std::string> drop_keys;
  int writes = 0;

  // Spends one step of the budget: throws Killed when none is left.
  void step() {
    if (killed) return;
    if (budget == 0) {
      killed = true;
      throw Killed{};
    }
    if (budget > 0) --budget;
  }

  Result<CommandOutput> run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    if (killed) return AppError::other("killed");
    step();
    auto at = std::find(argv.begin(), argv.end(), "gsettings");
    if (at == argv.end() || at + 1 == argv.end()) return CommandOutput{2, "", "not gsettings"};
    const bool memory = std::find(argv.begin(), at, "GSETTINGS_BACKEND=memory") != at;
    const std::vector<std::string> args(at + 1, argv.end());
    const std::string& verb = args[0];
    if (verb == "list-recursively" && args.size() == 2) {
      std::string out;
      for (const auto& [name, value] : defaults) {
        if (name.rfind(args[1], 0) != 0) continue;
        auto colon = name.find(':');
        auto mine = user.find(name);
        out += name.substr(0, colon) + " " + name.substr(colon + 1) + " " +
               (!memory && mine != user.end() ? mine->second : value) + "\n";
      }
      return CommandOutput{0, out, ""};
    }
    if (args.size() < 3 || !defaults.count(args[1] + ":" + args[2])) {
      return CommandOutput{1, "", "No such schema or key\n"};
    }
    const std::string name = args[1] + ":" + args[2];
    if (verb == "get") return CommandOutput{0, (user.count(name) ? user[name] : defaults[name]) + "\n", ""};
    if (memory) return CommandOutput{0, "", ""};
    if (verb == "set" && args.size() == 4) {
      ++writes;
      if (!drop_writes && !drop_keys.count(name)) user[name] = args[3];
      return CommandOutput{0, "", ""};
    }
    if (verb == "reset") {
      ++writes;
      if (!drop_writes && !drop_keys.count(name)) user.erase(name);
      return CommandOutput{0, "", ""};
    }
    return CommandOutput{1, "", "bad use\n"};
  }

 private:
  std::mutex mutex_;
};

}  // namespace quorvel::platform::testing
