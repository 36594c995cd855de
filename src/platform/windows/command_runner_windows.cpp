#include "platform/windows/command_runner_windows.h"

#include <algorithm>
#include <cctype>

#include "platform/windows/command_line_quoting.h"

namespace quorvel::platform::windows {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool has_directory_part(const std::string& name) {
  return name.find_first_of("\\/:") != std::string::npos;
}

// "cmd", "cmd.exe" or a path ending in either.
bool is_cmd(const std::string& program) {
  std::string base = program.substr(program.find_last_of("\\/") + 1);
  base = lower(base);
  return base == "cmd" || base == "cmd.exe";
}

}  // namespace

std::optional<std::filesystem::path> resolve_program(const std::string& name,
                                                     const std::filesystem::path& system_dir,
                                                     const std::vector<std::filesystem::path>& path_dirs,
                                                     const std::function<bool(const std::filesystem::path&)>& exists) {
  if (name.empty()) return std::nullopt;
  if (has_directory_part(name)) return std::filesystem::path(name);
  std::string file = name;
  if (file.find('.') == std::string::npos) file += ".exe";
  std::vector<std::filesystem::path> dirs;
  if (!system_dir.empty()) {
    dirs.push_back(system_dir);
    dirs.push_back(system_dir / "WindowsPowerShell" / "v1.0");
  }
  dirs.insert(dirs.end(), path_dirs.begin(), path_dirs.end());
  for (const auto& dir : dirs) {
    std::filesystem::path candidate = dir / file;
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> split_path_variable(const std::string& value) {
  std::vector<std::filesystem::path> dirs;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    std::string entry = value.substr(start, end - start);
    entry.erase(std::remove(entry.begin(), entry.end(), '"'), entry.end());
    // Only absolute folders ("C:\..." or "\\server\..."): a relative entry
    // would make the lookup depend on the current folder after all.
    const bool drive = entry.size() >= 3 && std::isalpha(static_cast<unsigned char>(entry[0])) && entry[1] == ':' &&
                       (entry[2] == '\\' || entry[2] == '/');
    const bool share = entry.rfind("\\\\", 0) == 0;
    if (drive || share) dirs.emplace_back(entry);
    start = end + 1;
  }
  return dirs;
}

std::string windows_command_line(const std::string& program, const std::vector<std::string>& argv) {
  std::string line = quote_argument<char>(program);
  if (argv.size() == 3 && is_cmd(program) && lower(argv[1]) == "/c") {
    return line + " /C " + argv[2];
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    line += quote_argument<char>(argv[i]);
  }
  return line;
}

}  // namespace quorvel::platform::windows
