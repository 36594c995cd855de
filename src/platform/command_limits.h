// The one table of how long each OS command the program runs may take, and
// what its caller makes of one that does not answer in time. The command
// runners (this platform's, the crash guardian's, the network broker's)
// look every command up here: at its limit the command is stopped (on
// Linux its whole process group is killed, on Windows the process) and the
// caller gets an error in words, "gsettings did not answer within 5 s and
// was stopped"; nothing waits for a command without end.
//
//   const CommandLimit& row = command_limit({"setpriv", "--reuid=1000", "--", "env", "HOME=/h", "gsettings", ...});
//   // row.command == "gsettings": a wrapper (setpriv, env) counts as what it starts
//
// Header-only: the crash guardian copy and the broker use it before (or
// without) the rest of the program.
#pragma once

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

struct CommandLimit {
  // The program's name without folder and ".exe", as the table knows it;
  // empty in the last row, which holds every command not named above it.
  std::string_view command;
  std::chrono::milliseconds limit;
  // What the caller makes of a command stopped at its limit.
  std::string_view at_limit;
};

inline constexpr CommandLimit kCommandLimits[] = {
    // Linux.
    {"gsettings", std::chrono::seconds(5),
     "the setting counts as not written: an enable rolls back, a restore keeps the saved copy and its road says the "
     "settings did not go back"},
    {"ip", std::chrono::seconds(15),
     "the route or link counts as not changed: a connect fails and undoes what it did"},
    {"nft", std::chrono::seconds(15),
     "the QUIC block counts as not in place (enable) or as still there (its guardian removes it)"},
    {"resolvectl", std::chrono::seconds(15),
     "the tunnel's DNS counts as not set: a connect fails and undoes what it did"},
    {"certutil", std::chrono::seconds(120),
     "the root certificate counts as not installed (the limit leaves room for the confirmation Windows asks of the user)"},
    {"update-ca-certificates", std::chrono::seconds(60),
     "the system's root store counts as not updated"},
    {"wg", std::chrono::seconds(15),
     "the WireGuard device counts as not configured"},
    // Windows.
    {"reg", std::chrono::seconds(10),
     "the registry value counts as not written, as with gsettings"},
    {"netsh", std::chrono::seconds(15),
     "the firewall rule counts as not in place (add) or as still there (delete)"},
    {"powershell", std::chrono::seconds(30),
     "the route, adapter or proxy refresh counts as not done"},
    {"cmd", std::chrono::seconds(15),
     "the route change counts as not done: a connect fails and undoes what it did"},
    // Everything else (mkdir, xdg-open, a test's own shell).
    {"", std::chrono::seconds(60),
     "the command counts as failed"},
};

namespace command_limits_internal {

inline std::string base_name(std::string_view word) {
  const auto slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string out(word);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.size() > 4 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

}  // namespace command_limits_internal

// The program a command line stands for: argv[0], or for the wrappers that
// start another program in their place (setpriv, env) the first word after
// their options and variable settings.
inline std::string command_name(const std::vector<std::string>& argv) {
  using command_limits_internal::base_name;
  std::size_t i = 0;
  while (i < argv.size()) {
    const std::string name = base_name(argv[i]);
    if (name != "setpriv" && name != "env") return name;
    ++i;
    while (i < argv.size() && (argv[i].starts_with("-") || argv[i].find('=') != std::string::npos)) ++i;
  }
  return argv.empty() ? std::string() : base_name(argv[0]);
}

// The row for `argv` in `table` (whose last row holds the rest).
inline const CommandLimit& command_limit(const std::vector<std::string>& argv,
                                         std::span<const CommandLimit> table = kCommandLimits) {
  const std::string name = command_name(argv);
  auto row = std::find_if(table.begin(), table.end() - 1, [&](const CommandLimit& r) { return r.command == name; });
  return *row;
}

// The error text for a command stopped at its limit.
inline std::string command_limit_text(const std::vector<std::string>& argv, const CommandLimit& row) {
  const auto ms = row.limit.count();
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return command_name(argv) + " did not answer within " + limit + " and was stopped";
}

}  // namespace quorvel::platform
