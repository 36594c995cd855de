// The Windows TUN device on the Wintun driver. wintun.dll is loaded by its
// full path only (never through the DLL search order); its functions are
// declared here from the driver's published interface. The adapter gets its
// address and MTU through the IP Helper API. Dropping the device ends the
// session and closes the adapter, which removes the adapter this program
// created.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <thread>

#include "platform/command_runner.h"
#include "platform/tun_device.h"
#include "platform/windows/wintun_adapter_setup.h"
#include "platform/windows/win32_text.h"

namespace quorvel::platform {
namespace {

using windows::widen;

namespace asio = boost::asio;

// Wintun's exports (all __stdcall). Handles are opaque pointers.
using WintunAdapter = void*;
using WintunSession = void*;
using CreateAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
using CloseAdapterFn = void(WINAPI*)(WintunAdapter adapter);
using GetAdapterLuidFn = void(WINAPI*)(WintunAdapter adapter, NET_LUID* luid);
using StartSessionFn = WintunSession(WINAPI*)(WintunAdapter adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(WintunSession session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(WintunSession session);
using ReceivePacketFn = BYTE*(WINAPI*)(WintunSession session, DWORD* packet_size);
using ReleaseReceivePacketFn = void(WINAPI*)(WintunSession session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession session, DWORD packet_size);
using SendPacketFn = void(WINAPI*)(WintunSession session, const BYTE* packet);

// Ring capacity of a session: a power of two between 128 KiB and 64 MiB.
constexpr DWORD kRingCapacity = 0x400000;
// The largest packet Wintun carries.
constexpr DWORD kMaxPacketSize = 0xFFFF;

// Builds "what: message (error code)" from the system's wording of a Win32 error code. When the
// system has no text for the code, "unknown error" takes its place, and the number is included
// either way.
std::string win32_error_text(const char* what, DWORD code) {
  wchar_t* message = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the buffer and store its address in
  // message, hence the cast of &message. The buffer is released with LocalFree below.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message) {
    // The first call sizes the UTF-8 text and the second fills it.
    const int size = WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), size, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (message) LocalFree(message);
  return fmt::format("{}: {} (error {})", what, text.empty() ? "unknown error" : text, code);
}

// Owns the loaded wintun.dll and its resolved entry points. The module is freed when the last
// shared_ptr goes, so each device holds one to keep the functions valid while it still calls them.
class WintunLibrary {
 public:
  // Only an absolute path is accepted. The UTF-8 text is widened and checked before any load, so a
  // bare name never reaches the loader.
  static Result<std::shared_ptr<WintunLibrary>> load(const std::string& path_utf8) {
    const std::filesystem::path path(widen(path_utf8));
    if (!path.is_absolute()) {
      return AppError::tunnel(fmt::format("refusing to load the Wintun driver from a relative path '{}'", path_utf8));
    }
    // An absolute path with LOAD_WITH_ALTERED_SEARCH_PATH: the file named
    // and, for its own dependencies, its own folder first.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return AppError::tunnel(win32_error_text("load wintun.dll", GetLastError()));
    // The constructor is private, so the object is built with new rather than std::make_shared.
    auto library = std::shared_ptr<WintunLibrary>(new WintunLibrary(module));
    // If any export is missing, library goes out of scope here and the module is freed.
    if (!library->resolve()) return AppError::tunnel("wintun.dll lacks a function this program needs");
    return library;
  }
  ~WintunLibrary() { FreeLibrary(module_); }

  CreateAdapterFn create_adapter = nullptr;
  CloseAdapterFn close_adapter = nullptr;
  GetAdapterLuidFn get_adapter_luid = nullptr;
  StartSessionFn start_session = nullptr;
  EndSessionFn end_session = nullptr;
  GetReadWaitEventFn get_read_wait_event = nullptr;
  ReceivePacketFn receive_packet = nullptr;
  ReleaseReceivePacketFn release_receive_packet = nullptr;
  AllocateSendPacketFn allocate_send_packet = nullptr;
  SendPacketFn send_packet = nullptr;

 private:
  explicit WintunLibrary(HMODULE module) : module_(module) {}

  // GetProcAddress returns a generic function pointer, and going through void* converts it to the
  // typed signature. Calls through it are only correct if the export really has that signature.
  template <typename Fn>
  bool bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    return fn != nullptr;
  }
  // The && chain stops at the first missing export, leaving the later pointers null.
  bool resolve() {
    return bind(create_adapter, "WintunCreateAdapter") && bind(close_adapter, "WintunCloseAdapter") &&
           bind(get_adapter_luid, "WintunGetAdapterLUID") && bind(start_session, "WintunStartSession") &&
           bind(end_session, "WintunEndSession") && bind(get_read_wait_event, "WintunGetReadWaitEvent") &&
           bind(receive_packet, "WintunReceivePacket") &&
           bind(release_receive_packet, "WintunReleaseReceivePacket") &&
           bind(allocate_send_packet, "WintunAllocateSendPacket") && bind(send_packet, "WintunSendPacket");
  }

  HMODULE module_;
};

std::uint8_t prefix_length(const std::array<std::uint8_t, 4>& mask) {
  std::uint8_t bits = 0;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0 && (byte >> bit) & 1; --bit) ++bits;
    if (byte != 0xFF) break;
  }
  return bits;
}

// Gives the adapter its IPv4 address and prefix, then sets its IPv4 MTU. The interface row is
// read, changed and written back so its other fields keep their current values.
Status configure_ip(const NET_LUID& luid, const TunConfig& config) {
  MIB_UNICASTIPADDRESS_ROW address;
  InitializeUnicastIpAddressEntry(&address);
  address.InterfaceLuid = luid;
  address.Address.Ipv4.sin_family = AF_INET;
  std::memcpy(&address.Address.Ipv4.sin_addr, config.address.data(), 4);
  address.OnLinkPrefixLength = prefix_length(config.netmask);
  address.DadState = IpDadStatePreferred;
  // An address that is already present counts as success, so configuring the same address again
  // does not fail.
  if (DWORD rc = CreateUnicastIpAddressEntry(&address); rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
    return AppError::tunnel(win32_error_text("set adapter address", rc));
  }
  MIB_IPINTERFACE_ROW interface_row;
  InitializeIpInterfaceEntry(&interface_row);
  interface_row.Family = AF_INET;
  interface_row.InterfaceLuid = luid;
  if (DWORD rc = GetIpInterfaceEntry(&interface_row); rc != NO_ERROR) {
    return AppError::tunnel(win32_error_text("read adapter interface", rc));
  }
  // mtu is 16-bit, so it fits the field unchanged.
  interface_row.NlMtu = config.mtu;
  interface_row.SitePrefixLength = 0;  // must be 0 for IPv4 when writing
  if (DWORD rc = SetIpInterfaceEntry(&interface_row); rc != NO_ERROR) {
    return AppError::tunnel(win32_error_text("set adapter MTU", rc));
  }
  return ok();
}

// One Wintun session on one adapter. The try_ methods never block and report "nothing now" as an
// empty optional. read and write loop over them: read waits on the session's read event, and write
// polls on a 1 ms timer.
class WintunDevice final : public TunDevice {
 public:
  WintunDevice(const asio::any_io_executor& executor, std::shared_ptr<WintunLibrary> library, WintunAdapter adapter,
               WintunSession session, HANDLE read_event, std::string name)
      : library_(std::move(library)),
        adapter_(adapter),
        session_(session),
        read_wait_(executor, read_event),
        retry_timer_(executor),
        name_(std::move(name)) {}

  // The duplicated event handle is closed first, then the session is ended and the adapter closed.
  // library_ is a member, so the module stays loaded while these calls run and is released only
  // afterwards.
  ~WintunDevice() override {
    boost::system::error_code ignored;
    read_wait_.close(ignored);
    library_->end_session(session_);
    library_->close_adapter(adapter_);
  }

  // Returns as soon as one packet is copied. An error from try_read or from the wait, including
  // the abort caused by cancel, ends the loop.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto got = try_read(buffer);
      if (!got) co_return std::move(got).error();
      // got holds an optional, and a value means a packet of that size was copied.
      if (*got) co_return **got;
      boost::system::error_code ec;
      co_await read_wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return AppError::tunnel(ec.message());
    }
  }

  // Takes at most one packet. Every packet received is released back to the ring, also on the
  // oversized path, where the packet is dropped and an error returned.
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buffer) override {
    DWORD size = 0;
    BYTE* packet = library_->receive_packet(session_, &size);
    if (!packet) {
      const DWORD code = GetLastError();
      // Treated as no packet waiting, not as a failure.
      if (code == ERROR_NO_MORE_ITEMS) return std::optional<std::size_t>();
      return AppError::tunnel(win32_error_text("read packet", code));
    }
    if (size > buffer.size()) {
      library_->release_receive_packet(session_, packet);
      return AppError::tunnel("packet larger than the read buffer");
    }
    std::memcpy(buffer.data(), packet, size);
    library_->release_receive_packet(session_, packet);
    return std::optional<std::size_t>(size);
  }

  // Retries every millisecond while the send ring is full. Only a real error or a timer failure
  // ends the loop.
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> packet) override {
    for (;;) {
      auto done = try_write(packet);
      if (!done) co_return std::move(done).error();
      if (*done) co_return **done;
      // The send ring is full; it drains as the system takes packets.
      retry_timer_.expires_after(std::chrono::milliseconds(1));
      boost::system::error_code ec;
      co_await retry_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return AppError::tunnel(ec.message());
    }
  }

  // Reserves a slot of exactly the packet's size, copies the packet into it and sends it. On
  // success the returned count is the whole packet.
  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> packet) override {
    // Anything over 0xFFFF bytes is refused before a slot is asked for, which also keeps the cast
    // to DWORD below from losing bits.
    if (packet.size() > kMaxPacketSize) return AppError::tunnel("packet too large for the adapter");
    BYTE* slot = library_->allocate_send_packet(session_, static_cast<DWORD>(packet.size()));
    if (!slot) {
      const DWORD code = GetLastError();
      // A full send ring is reported as nothing written, which makes write wait and retry.
      if (code == ERROR_BUFFER_OVERFLOW) return std::optional<std::size_t>();
      return AppError::tunnel(win32_error_text("write packet", code));
    }
    std::memcpy(slot, packet.data(), packet.size());
    library_->send_packet(session_, slot);
    return std::optional<std::size_t>(packet.size());
  }

  // A read suspended in async_wait resumes with the aborted code and returns an error.
  void cancel() override {
    boost::system::error_code ignored;
    read_wait_.cancel(ignored);
  }

  const std::string& name() const override { return name_; }

 private:
  std::shared_ptr<WintunLibrary> library_;
  WintunAdapter adapter_;
  WintunSession session_;
  // Waits on the duplicated read event, which this object closes itself.
  asio::windows::object_handle read_wait_;
  asio::steady_timer retry_timer_;
  std::string name_;
};

// Returns the folder of the running executable, or nothing when it cannot be read.
// GetModuleFileNameW returns the buffer size when the path was cut short, so the buffer doubles
// and the call repeats: 260, 520 and so on up to 33280 characters, after which the lookup gives
// up.
std::optional<std::filesystem::path> executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer).parent_path();
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// A directory or any error counts as missing, so library_path moves on to the next candidate.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Loads the driver library, creates the adapter, sets its address and MTU, starts a session and
// duplicates its read event, in that order. Each failure closes what was already opened, last
// first, before returning. The library is loaded anew on every call, so the retry after clean-up
// loads it again.
Result<std::unique_ptr<TunDevice>> create_tun_device(const asio::any_io_executor& executor, const TunConfig& config) {
  auto library = WintunLibrary::load(config.driver_path);
  if (!library) return std::move(library).error();
  const std::wstring name = widen(config.name);
  // The tunnel type names the driver's device description after the
  // program, which is how the clean-up recognises the program's adapters.
  WintunAdapter adapter = (*library)->create_adapter(name.c_str(), L"Quorvel", nullptr);
  // GetLastError is read right after the failing call, before anything else can overwrite it.
  if (!adapter) return AppError::tunnel(win32_error_text("create Wintun adapter", GetLastError()));
  NET_LUID luid{};
  (*library)->get_adapter_luid(adapter, &luid);
  // configure_ip addresses the adapter by the LUID just read.
  if (auto configured = configure_ip(luid, config); !configured) {
    (*library)->close_adapter(adapter);
    return std::move(configured).error();
  }
  // kRingCapacity sets the size of the session's rings, 4 MiB.
  WintunSession session = (*library)->start_session(adapter, kRingCapacity);
  if (!session) {
    // The code is saved before close_adapter runs, since that call could change the last error.
    const DWORD code = GetLastError();
    (*library)->close_adapter(adapter);
    return AppError::tunnel(win32_error_text("start Wintun session", code));
  }
  // The session owns its read event; the waiter gets a handle of its own.
  HANDLE read_event = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), (*library)->get_read_wait_event(session), GetCurrentProcess(), &read_event,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD code = GetLastError();
    (*library)->end_session(session);
    (*library)->close_adapter(adapter);
    return AppError::tunnel(win32_error_text("read event", code));
  }
  // The device takes over the adapter, session and duplicated event and shares the library, so all
  // of them are released in its destructor.
  return std::unique_ptr<TunDevice>(
      std::make_unique<WintunDevice>(executor, *library, adapter, session, read_event, config.name));
}

// Production wiring of the setup flow: the real executable folder, file check, device creation and
// a blocking sleep.
Result<std::unique_ptr<TunDevice>> open_tun_adapter(const asio::any_io_executor& executor,
                                                    std::array<std::uint8_t, 4> address, std::uint16_t mtu) {
  // runner must outlive the call, because the hooks hold only its raw pointer.
  auto runner = make_command_runner();
  wintun::SetupHooks hooks{
      .exe_dir = executable_dir(),
      .exists = file_exists,
      .create = [&](const TunConfig& config) { return create_tun_device(executor, config); },
      .runner = runner.get(),
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return wintun::open_with_stale_cleanup(address, mtu, hooks);
}

}  // namespace quorvel::platform
