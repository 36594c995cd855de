// Windows elevation back end: the token's TokenElevation and a relaunch with
// the shell verb "runas", which brings up the elevation prompt.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/windows/command_line_quoting.h"

namespace quorvel::platform {
namespace {

// Asks for the needed size first, then converts; a failed conversion gives an empty string rather
// than an error.
std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

// The same two-pass conversion in the other direction, UTF-8 to UTF-16.
std::wstring to_wide(const std::string& text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  }
  return out;
}

class WindowsElevation : public Elevation {
 public:
  bool is_elevated() override {
    HANDLE token = nullptr;
    // Any failure to open or query the token counts as not elevated.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    // The handle is closed before the result is checked, so it is released on both paths.
    BOOL queried = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &returned);
    ::CloseHandle(token);
    return queried && elevation.TokenIsElevated != 0;
  }

  Result<std::filesystem::path> current_executable() override {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
      // A return equal to the buffer size means the path was cut short. The buffer starts at
      // MAX_PATH and doubles on each retry, and a buffer of 32768 or more that is still too short
      // ends in an error.
      DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) {
        return AppError::other("GetModuleFileNameW failed with error " + std::to_string(::GetLastError()));
      }
      if (length < buffer.size()) {
        buffer.resize(length);
        return std::filesystem::path(buffer);
      }
      if (buffer.size() >= 32768) return AppError::other("Executable path too long");
      buffer.resize(buffer.size() * 2);
    }
  }

  std::vector<std::string> arguments() override {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv) return args;
    // Starts at 1 to drop the program path itself; relaunch_elevated takes the executable
    // separately.
    for (int i = 1; i < count; ++i) args.push_back(to_utf8(argv[i]));
    ::LocalFree(argv);
    return args;
  }

  RelaunchOutcome relaunch_elevated(const std::filesystem::path& executable,
                                    const std::vector<std::string>& arguments) override {
    // Each argument is quoted for the elevated copy's parser, so a blank,
    // quote or backslash inside one (a deep link, say) can never split it or
    // add arguments.
    std::vector<std::wstring> wide_args;
    wide_args.reserve(arguments.size());
    for (const auto& arg : arguments) wide_args.push_back(to_wide(arg));
    const std::wstring parameters = windows::quote_command_line(wide_args);
    const std::wstring file = executable.wstring();
    // The "runas" verb asks for elevation. ShellExecuteW returns a value above 32 only on success,
    // so any failure comes back as Refused.
    HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", file.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
    auto code = reinterpret_cast<std::intptr_t>(result);
    return code > 32 ? RelaunchOutcome::Accepted : RelaunchOutcome::Refused;
  }
};

}  // namespace

std::unique_ptr<Elevation> make_elevation() { return std::make_unique<WindowsElevation>(); }

// Nothing is given up on Windows, so this always succeeds.
Status settle_privileges() { return ok(); }

}  // namespace quorvel::platform
