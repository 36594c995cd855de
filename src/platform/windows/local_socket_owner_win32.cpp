// LocalSocketOwners on GetExtendedTcpTable (TCP_TABLE_OWNER_PID_ALL) and
// the owning process's token: the account is the SID of the token's user,
// in its text form. A process this one may not open (another user's, the
// system's) has an owner that cannot be told, which the callers count as
// someone else's. The table reading is in local_socket_owner_windows.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_socket_owner.h"
#include "platform/windows/local_socket_owner_windows.h"
#include "platform/windows/win32_text.h"

// Declared here as far as used (iphlpapi.dll, advapi32.dll); the table
// class is passed as its number.
extern "C" {
__declspec(dllimport) unsigned long __stdcall GetExtendedTcpTable(void* table, unsigned long* size, int order,
                                                                  unsigned long family, int table_class,
                                                                  unsigned long reserved);
__declspec(dllimport) int __stdcall ConvertSidToStringSidW(void* sid, wchar_t** text);
}

namespace quorvel::platform {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

constexpr unsigned long kErrorInsufficientBuffer = 122;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Result<std::vector<windows::TcpOwnerRow>> tcp_table(bool ipv6) {
  std::size_t size = 16 * 1024;
  std::vector<std::uint8_t> buffer;
  for (int attempt = 1;; ++attempt) {
    buffer.assign(size, 0);
    unsigned long length = static_cast<unsigned long>(buffer.size());
    const unsigned long rc = ::GetExtendedTcpTable(buffer.data(), &length, FALSE, ipv6 ? AF_INET6 : AF_INET,
                                                   windows::kTcpTableOwnerPidAll, 0);
    if (rc == NO_ERROR) {
      auto rows = windows::tcp_rows_from_table(buffer.data(), length, ipv6);
      if (!rows) return AppError::other("GetExtendedTcpTable: a table shorter than its count");
      return std::move(*rows);
    }
    if (rc != kErrorInsufficientBuffer) return AppError::other("GetExtendedTcpTable: " + windows::os_text(rc));
    auto next = windows::next_tcp_table_buffer(attempt, length);
    if (!next) return AppError::other("GetExtendedTcpTable: " + windows::os_text(rc));
    size = *next;
  }
}

// Both tables: a v4-mapped connection of a dual-stack socket is in the IPv6 one.
Result<std::vector<windows::TcpOwnerRow>> all_rows() {
  auto v4 = tcp_table(false);
  if (!v4) return v4.error();
  auto v6 = tcp_table(true);
  if (v6) v4->insert(v4->end(), v6->begin(), v6->end());
  return std::move(*v4);
}

std::optional<std::string> user_sid_of(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  Handle token(raw_token);
  DWORD needed = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  std::vector<std::uint8_t> info(needed);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), needed, &needed)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text) || text == nullptr) return std::nullopt;
  std::string sid = windows::narrow(text);
  ::LocalFree(text);
  return sid;
}

std::optional<SocketOwner> owner_of_process(std::uint32_t pid) {
  if (pid == ::GetCurrentProcessId()) {
    auto sid = user_sid_of(::GetCurrentProcess());
    if (!sid) return std::nullopt;
    return SocketOwner{*sid};
  }
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) return std::nullopt;
  auto sid = user_sid_of(process.get());
  if (!sid) return std::nullopt;
  return SocketOwner{*sid};
}

// An owner that cannot be read stands for someone else.
SocketOwner unknown_owner(std::uint32_t pid) { return {"process " + std::to_string(pid)}; }

class WindowsLocalSocketOwners final : public LocalSocketOwners {
 public:
  SocketOwner current_user() override {
    auto sid = user_sid_of(::GetCurrentProcess());
    return {sid.value_or("")};
  }

  Result<std::optional<SocketOwner>> connection_owner(const tcp::endpoint& local, const tcp::endpoint& remote) override {
    auto rows = all_rows();
    if (!rows) return rows.error();
    auto pid = windows::connection_pid(*rows, local, remote);
    if (!pid) return std::optional<SocketOwner>{};
    return std::optional<SocketOwner>(owner_of_process(*pid).value_or(unknown_owner(*pid)));
  }

  Result<std::optional<SocketOwner>> listener_owner(const tcp::endpoint& local) override {
    auto rows = all_rows();
    if (!rows) return rows.error();
    auto pid = windows::listener_pid(*rows, local);
    if (!pid) return std::optional<SocketOwner>{};
    return std::optional<SocketOwner>(owner_of_process(*pid).value_or(unknown_owner(*pid)));
  }
};

}  // namespace

std::shared_ptr<LocalSocketOwners> make_local_socket_owners() { return std::make_shared<WindowsLocalSocketOwners>(); }

}  // namespace quorvel::platform
