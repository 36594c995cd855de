// The Windows command runner: CreateProcessW with both output streams on
// pipes, no console window, and only those pipes inherited, so a command
// started at the same time on another thread cannot hold our pipe open.
// Each command runs in a job object of its own, so that at its limit
// (command_limits.h) it is ended with everything it started. The wait is
// the portable await_command (command_runner_windows.h), which never
// blocks in a read: the pipes are asked what they hold (PeekNamedPipe)
// and only that is read, so a child that keeps a pipe open holds nothing.
#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/command_runner.h"
#include "platform/windows/command_runner_windows.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {
namespace {

using windows::narrow;
using windows::os_text;
using windows::widen;

// Console programs write in the OEM code page when their output is a pipe;
// the core reads UTF-8.
std::string from_oem(const std::string& bytes) {
  if (bytes.empty()) return {};
  int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return narrow(wide);
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

// A started command as await_command sees it.
class Win32StartedCommand : public windows::StartedCommand {
 public:
  Win32StartedCommand(HANDLE process, HANDLE job, bool in_job, HANDLE out, HANDLE err)
      : process_(process), job_(job), in_job_(in_job), pipes_{out, err} {}

  std::optional<std::size_t> waiting(int stream) override {
    DWORD available = 0;
    // Fails (ERROR_BROKEN_PIPE) once every write end has closed.
    if (!::PeekNamedPipe(pipes_[stream], nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
    return available;
  }
  std::string read(int stream, std::size_t bytes) override {
    std::string buffer(bytes, '\0');
    DWORD got = 0;
    if (!::ReadFile(pipes_[stream], buffer.data(), static_cast<DWORD>(bytes), &got, nullptr)) got = 0;
    buffer.resize(got);
    return buffer;
  }
  bool wait_for_end(std::chrono::milliseconds wait) override {
    return ::WaitForSingleObject(process_, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
  }
  void pause(std::chrono::milliseconds wait) override { ::Sleep(static_cast<DWORD>(wait.count())); }
  void end_all() override {
    if (!in_job_ || !::TerminateJobObject(job_, 1)) ::TerminateProcess(process_, 1);
  }
  int exit_code() override {
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

 private:
  HANDLE process_;
  HANDLE job_;
  bool in_job_;
  HANDLE pipes_[2];
};

std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, n));
}

class Win32CommandRunner : public CommandRunner {
 public:
  explicit Win32CommandRunner(std::vector<CommandLimit> limits) : limits_(std::move(limits)) {}

  Result<CommandOutput> run(const std::vector<std::string>& argv) override {
    if (argv.empty()) return AppError::other("Cannot run an empty command");
    auto exists = [](const std::filesystem::path& p) {
      std::error_code ec;
      return std::filesystem::is_regular_file(p, ec);
    };
    const std::filesystem::path system_dir = system_folder();
    auto program = windows::resolve_program(argv[0], system_dir, exists);
    if (!program) return start_error(argv, ERROR_FILE_NOT_FOUND);
    auto started = windows::hardened_arguments(argv, system_dir);
    if (!started) return start_error(argv, ERROR_BAD_PATHNAME);
    std::wstring line = widen(windows::windows_command_line(narrow(program->wstring()), *started));
    // The system folder as the current folder: whatever a child looks up
    // there is the system's own.
    const std::wstring working_dir = system_dir.wstring();

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(&out_read.h, &out_write.h, &inheritable, 0) ||
        !::CreatePipe(&err_read.h, &err_write.h, &inheritable, 0)) {
      return start_error(argv, ::GetLastError());
    }
    ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (null_input.h == INVALID_HANDLE_VALUE) return start_error(argv, ::GetLastError());

    // Only these three handles pass to the child.
    HANDLE inherited[3] = {null_input.h, out_write.h, err_write.h};
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_storage(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
      return start_error(argv, ::GetLastError());
    }
    std::unique_ptr<void, void (*)(void*)> attribute_guard(
        attributes, [](void* a) { ::DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(a)); });
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                     nullptr, nullptr)) {
      return start_error(argv, ::GetLastError());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.h;
    startup.StartupInfo.hStdOutput = out_write.h;
    startup.StartupInfo.hStdError = err_write.h;
    startup.lpAttributeList = attributes;
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.h == nullptr) return start_error(argv, ::GetLastError());
    PROCESS_INFORMATION process{};
    std::wstring application = program->wstring();
    // Suspended until it is in its job, so nothing it starts escapes it.
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                              CREATE_SUSPENDED,
                          nullptr, working_dir.c_str(), &startup.StartupInfo, &process)) {
      return start_error(argv, ::GetLastError());
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    const bool in_job = ::AssignProcessToJobObject(job.h, process_handle.h) != 0;
    ::ResumeThread(thread_handle.h);
    // Our copies of the write ends go, so each read ends when the child
    // (and anything it started that kept them) closes its own.
    out_write.reset();
    err_write.reset();
    null_input.reset();

    Win32StartedCommand running(process_handle.h, job.h, in_job, out_read.h, err_read.h);
    auto output = windows::await_command(running, argv, command_limit(argv, limits_));
    if (!output) return output.error();
    output->stdout_text = from_oem(output->stdout_text);
    output->stderr_text = from_oem(output->stderr_text);
    return output;
  }

 private:
  static AppError start_error(const std::vector<std::string>& argv, DWORD error) {
    return AppError::other("Failed to run " + argv[0] + ": " + os_text(error));
  }

  std::vector<CommandLimit> limits_;
};

}  // namespace

std::shared_ptr<CommandRunner> make_command_runner() {
  return std::make_shared<Win32CommandRunner>(std::vector<CommandLimit>(std::begin(kCommandLimits), std::end(kCommandLimits)));
}

std::shared_ptr<CommandRunner> make_command_runner(std::vector<CommandLimit> limits) {
  if (limits.empty()) limits.assign(std::begin(kCommandLimits), std::end(kCommandLimits));
  return std::make_shared<Win32CommandRunner>(std::move(limits));
}

}  // namespace quorvel::platform
