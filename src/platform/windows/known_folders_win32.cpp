// KnownFolders on Windows: the shell's known folders of the process's own
// user and the system temporary folder.
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <string>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {
namespace {

using windows::os_text;

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The buffer is the caller's to free whether or not the call succeeded.
  std::filesystem::path path;
  if (SUCCEEDED(hr) && raw != nullptr) path = std::filesystem::path(std::wstring(raw));
  ::CoTaskMemFree(raw);
  if (FAILED(hr)) return AppError::other(os_text(static_cast<DWORD>(hr)));
  return path;
}

class WindowsKnownFolders : public KnownFolders {
 public:
  Result<std::filesystem::path> roaming_app_data() override { return known_folder(FOLDERID_RoamingAppData); }
  Result<std::filesystem::path> local_app_data() override { return known_folder(FOLDERID_LocalAppData); }

  Result<std::filesystem::path> temp_dir() override {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH) return AppError::other(os_text(::GetLastError()));
    return std::filesystem::path(std::wstring(buffer, n));
  }

  Status create_directories(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return AppError::other(ec.message());
    return ok();
  }

  // The process runs as the user who owns the folders.
  Status hand_to_user(const std::filesystem::path&) override { return ok(); }
};

}  // namespace

std::shared_ptr<KnownFolders> make_known_folders() { return std::make_shared<WindowsKnownFolders>(); }

}  // namespace quorvel::platform
