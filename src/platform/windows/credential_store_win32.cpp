// The Windows Credential Manager calls behind WindowsCredentialStore:
// CredWriteW, CredReadW, CredDeleteW and CredFree on generic credentials.
#include <windows.h>
#include <wincred.h>

#include <string>

#include "platform/credential_store.h"
#include "platform/windows/credential_store_windows.h"

namespace quorvel::platform {
namespace windows {
namespace {

// Copies each UTF-16 unit into a wchar_t unchanged, which keeps the text intact where wchar_t is
// 16 bits, as on Windows.
std::wstring wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

CredentialApiError last_error() {
  // GetLastError is read first, before FormatMessageW or LocalFree can overwrite it.
  const DWORD code = GetLastError();
  CredentialApiError error{code, {}};
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buffer, hence the pointer-to-pointer cast; LocalFree below releases it.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n > 0 && buffer) {
    // System messages end in CR LF, which are trimmed along with any trailing blanks before the
    // UTF-8 conversion.
    std::u16string units(buffer, buffer + n);
    while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n' || units.back() == u' ')) units.pop_back();
    error.message = utf16_to_utf8(units).value_or("");
  }
  if (buffer) LocalFree(buffer);
  // Falls back to the bare code when there is no system text or it fails to convert, so the
  // message is never empty.
  if (error.message.empty()) error.message = "Windows error " + std::to_string(code);
  return error;
}

class Win32CredentialApi final : public CredentialApi {
 public:
  std::optional<CredentialApiError> write(const GenericCredential& credential) override {
    std::wstring target = wide(credential.target_name);
    std::wstring user = wide(credential.user_name);
    // CREDENTIALW takes a non-const blob pointer, so the bytes are copied into a local buffer,
    // which is wiped once the write succeeds.
    std::vector<BYTE> blob(credential.blob.begin(), credential.blob.end());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    // An empty secret is written as a null blob of size zero.
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    if (!CredWriteW(&cred, 0)) return last_error();
    SecureZeroMemory(blob.data(), blob.size());
    return std::nullopt;
  }

  std::optional<CredentialApiError> read(const std::u16string& target_name, GenericCredential& out) override {
    std::wstring target = wide(target_name);
    PCREDENTIALW cred = nullptr;
    // On failure cred stays unset and nothing needs freeing; get() treats kErrorNotFound as an
    // absent entry.
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return last_error();
    out.target_name = target_name;
    // A credential may carry no user name; out.user_name is then left as it was.
    if (cred->UserName) out.user_name.assign(cred->UserName, cred->UserName + wcslen(cred->UserName));
    out.blob.assign(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
    // The data came from CredReadW and is released only after every field has been copied out.
    CredFree(cred);
    return std::nullopt;
  }

  std::optional<CredentialApiError> remove(const std::u16string& target_name) override {
    std::wstring target = wide(target_name);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return last_error();
    return std::nullopt;
  }
};

}  // namespace
}  // namespace windows

std::unique_ptr<CredentialStore> make_credential_store() {
  // The store owns the Win32 layer; tests give it a fake instead.
  return std::make_unique<windows::WindowsCredentialStore>(std::make_unique<windows::Win32CredentialApi>());
}

}  // namespace quorvel::platform
