// The one table of how long each OS command the program runs may take, how
// much of its output is kept, and what its caller makes of one that does
// not answer in time. The command runners (this platform's, the crash
// guardian's, the network broker's) look every command up here. The time
// limit holds for everything: reading the output, and the wait for the
// command's end once its output has closed. At either limit the command
// is stopped (on Linux its whole process group is killed, on Windows its
// job, which holds everything it started) and the caller gets an error in
// words, "gsettings did not answer within 5 s and was stopped", "gsettings
// printed more than 1 MiB and was stopped"; nothing waits for a command
// without end, and no command's output grows the program without bound.
//
//   const CommandLimit& row = command_limit({"setpriv", "--reuid=1000", "--", "env", "HOME=/h", "gsettings", ...});
//   // row.command == "gsettings": a wrapper (setpriv, env) counts as what it starts
//
// Header-only: the crash guardian copy and the broker use it before (or
// without) the rest of the program.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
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
  // Bytes of output kept, both streams together; a command that prints
  // more is stopped there.
  std::size_t output;
  // What the caller makes of a command stopped at its limit.
  std::string_view at_limit;
};

inline constexpr std::size_t kMiB = 1024 * 1024;
// The tools the network broker runs for the program (ip, nft, resolvectl)
// keep no more than one reply of the broker's carries (its messages are at
// most 128 KiB; server.cpp checks the rows against that).
inline constexpr std::size_t kBrokerReply = 120 * 1024;

inline constexpr CommandLimit kCommandLimits[] = {
    // Linux.
    {"gsettings", std::chrono::seconds(5), kMiB,
     "the setting counts as not written: an enable rolls back, a restore keeps the saved copy and its road says the "
     "settings did not go back"},
    {"ip", std::chrono::seconds(15), kBrokerReply,
     "the route or link counts as not changed: a connect fails and undoes what it did"},
    {"nft", std::chrono::seconds(15), kBrokerReply,
     "the QUIC block counts as not in place (enable) or as still there (its guardian removes it)"},
    {"resolvectl", std::chrono::seconds(15), kBrokerReply,
     "the tunnel's DNS counts as not set: a connect fails and undoes what it did"},
    {"certutil", std::chrono::seconds(120), 4 * kMiB,
     "the root certificate counts as not installed (the limit leaves room for the confirmation Windows asks of the user)"},
    {"update-ca-certificates", std::chrono::seconds(60), kMiB,
     "the system's root store counts as not updated"},
    {"wg", std::chrono::seconds(15), kMiB,
     "the WireGuard device counts as not configured"},
    // Windows.
    {"reg", std::chrono::seconds(10), kMiB,
     "the registry value counts as not written, as with gsettings"},
    {"netsh", std::chrono::seconds(15), 4 * kMiB,
     "the firewall rule counts as not in place (add) or as still there (delete)"},
    {"powershell", std::chrono::seconds(30), 4 * kMiB,
     "the route, adapter or proxy refresh counts as not done"},
    {"cmd", std::chrono::seconds(15), 4 * kMiB,
     "the route change counts as not done: a connect fails and undoes what it did"},
    // Everything else (mkdir, xdg-open, a test's own shell).
    {"", std::chrono::seconds(60), 4 * kMiB,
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

// The error text for a command stopped at its time limit.
inline std::string command_limit_text(const std::vector<std::string>& argv, const CommandLimit& row) {
  const auto ms = row.limit.count();
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return command_name(argv) + " did not answer within " + limit + " and was stopped";
}

// The error text for a command stopped at its output limit.
inline std::string command_output_text(const std::vector<std::string>& argv, const CommandLimit& row) {
  const std::size_t bytes = row.output;
  const std::string limit = bytes % kMiB == 0    ? std::to_string(bytes / kMiB) + " MiB"
                            : bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB"
                                                : std::to_string(bytes) + " bytes";
  return command_name(argv) + " printed more than " + limit + " and was stopped";
}

}  // namespace quorvel::platform
