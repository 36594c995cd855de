// Win32 calls of the installer hand-off: the Authenticode check through
// WinVerifyTrust on a handle that keeps the file from being changed, the
// signer's display name, and CreateProcessW without waiting.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/windows/command_line_quoting.h"
#include "platform/windows/installer_windows.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {
namespace windows {
namespace {

class HeldFile : public HeldPackage {
 public:
  explicit HeldFile(HANDLE handle) : handle_(handle) {}
  ~HeldFile() override { ::CloseHandle(handle_); }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

Result<std::unique_ptr<HeldPackage>> open_verified(const std::filesystem::path& path, const std::string& publisher) {
  // Read sharing only: while this handle is open nobody can open the file
  // for writing or delete or rename it, so the installer starts from the
  // bytes checked here.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return AppError::other(os_text(::GetLastError()));
  auto held = std::make_unique<HeldFile>(handle);

  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  file.hFile = handle;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Revocation lists may be fetched: with the cache alone, a package whose
  // lists are not cached yet cannot be checked and would always be refused.
  data.dwProvFlags = 0;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  std::string signer;
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = sgnr ? ::WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
    if (cert && cert->pCert) {
      DWORD n = ::CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
      std::wstring name(n, L'\0');
      ::CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
      if (!name.empty() && name.back() == L'\0') name.pop_back();
      signer = narrow(name);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (status != ERROR_SUCCESS) {
    return AppError::other("the package's signature does not verify (" + os_text(static_cast<DWORD>(status)) + ")");
  }
  if (signer.empty()) return AppError::other("the package's signer cannot be read");
  if (signer != publisher) {
    return AppError::other("the package is signed by \"" + signer + "\", not by \"" + publisher + "\"");
  }
  return std::unique_ptr<HeldPackage>(std::move(held));
}

// Holds the verified package until the installer started from it ends.
struct HoldUntilExit {
  HANDLE process;
  std::unique_ptr<HeldPackage> held;
};

DWORD WINAPI release_when_done(LPVOID data) {
  std::unique_ptr<HoldUntilExit> hold(static_cast<HoldUntilExit*>(data));
  ::WaitForSingleObject(hold->process, INFINITE);
  ::CloseHandle(hold->process);
  return 0;
}

Status start_detached(const std::vector<std::string>& argv, std::unique_ptr<HeldPackage> held) {
  if (argv.empty()) return AppError::other("nothing to start");
  std::vector<std::wstring> wide;
  for (const auto& a : argv) wide.push_back(widen(a));
  std::wstring application;
  if (argv[0] == "msiexec") {
    wchar_t system_dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return AppError::other(os_text(::GetLastError()));
    application = std::wstring(system_dir, n) + L"\\msiexec.exe";
    wide[0] = application;
  } else {
    application = wide[0];
  }
  std::wstring command_line = quote_command_line(wide);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return AppError::other(os_text(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  // Not waited for here: a thread of its own keeps the package held until
  // the installer has ended (or, failing that thread, until this process
  // ends), then drops the hold.
  auto hold = std::make_unique<HoldUntilExit>(HoldUntilExit{process.hProcess, std::move(held)});
  HANDLE waiter = ::CreateThread(nullptr, 0, &release_when_done, hold.get(), 0, nullptr);
  if (waiter != nullptr) {
    hold.release();
    ::CloseHandle(waiter);
  } else {
    ::CloseHandle(hold->process);
    hold->process = nullptr;
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<std::unique_ptr<HeldPackage>>();
    std::lock_guard lock(kept_mutex);
    kept->push_back(std::move(hold->held));
  }
  return ok();
}

}  // namespace
}  // namespace windows

std::shared_ptr<InstallerLauncher> make_installer_launcher(InstallerLauncherSettings) {
  return std::make_shared<windows::WindowsInstallerLauncher>(
      windows::InstallerBackend{.open_verified = windows::open_verified, .start = windows::start_detached});
}

}  // namespace quorvel::platform
