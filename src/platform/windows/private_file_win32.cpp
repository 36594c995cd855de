// Owner-only files on Windows: a protected DACL with one entry granting the
// current user full access.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/private_file.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {

namespace {

using windows::os_text;

// Reads GetLastError when called, so it must run before any other API call can overwrite the code.
AppError last_error() { return AppError::other(os_text(::GetLastError())); }

// The current user's SID and an ACL that holds only an entry for it.
struct OwnerOnlyAcl {
  // Holds the TOKEN_USER, and the SID the ACL entry points to lives inside this buffer, so it must
  // outlive every use of acl.
  std::vector<unsigned char> user;  // TOKEN_USER
  PACL acl = nullptr;
  // acl comes from SetEntriesInAclW and is released here with LocalFree.
  ~OwnerOnlyAcl() {
    if (acl) ::LocalFree(acl);
  }
};

Status build_acl(OwnerOnlyAcl& out) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  out.user.resize(size);
  const BOOL got = ::GetTokenInformation(token, TokenUser, out.user.data(), size, &size);
  // Saved before CloseHandle, which could change the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return AppError::other(os_text(error));
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(out.user.data())->User.Sid);
  // Builds a fresh ACL, with no old one merged in, whose single entry grants GENERIC_ALL to the
  // user with no inheritance.
  const DWORD set = ::SetEntriesInAclW(1, &entry, nullptr, &out.acl);
  if (set != ERROR_SUCCESS) return AppError::other(os_text(set));
  return ok();
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnerOnlyAcl acl;
  if (auto built = build_acl(acl); !built) return built;
  SECURITY_DESCRIPTOR descriptor;
  // The DACL is marked protected so the new file takes no inherited entries from its folder.
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl.acl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return last_error();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  // Share mode 0 keeps others from opening the file while it is written; WRITE_DAC is needed for
  // SetSecurityInfo below.
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  // A file that existed keeps its old list under CREATE_ALWAYS: replace it
  // before anything is written.
  const DWORD secured = ::SetSecurityInfo(file, SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, acl.acl, nullptr);
  if (secured != ERROR_SUCCESS) {
    ::CloseHandle(file);
    return AppError::other(os_text(secured));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // At most 1 GiB goes into each call so the count fits a DWORD; a short write just advances
    // done and loops.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
      const AppError error = last_error();
      ::CloseHandle(file);
      return error;
    }
    done += written;
  }
  const BOOL flushed = ::FlushFileBuffers(file);
  // Taken before CloseHandle so the flush's own error is kept; it is used only when flushed is
  // false.
  const AppError flush_error = last_error();
  ::CloseHandle(file);
  if (!flushed) return flush_error;
  return ok();
}

Status restrict_to_owner(const std::filesystem::path& path) {
  OwnerOnlyAcl acl;
  if (auto built = build_acl(acl); !built) return built;
  std::wstring wide = path.wstring();
  // Applies the protected owner-only DACL to a path that already exists, dropping inherited
  // entries and leaving the contents untouched.
  const DWORD set = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, acl.acl, nullptr);
  if (set != ERROR_SUCCESS) return AppError::other(os_text(set));
  return ok();
}

}  // namespace quorvel::platform
