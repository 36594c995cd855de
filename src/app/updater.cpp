#include "app/updater.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

#include "util/json.h"
#include "platform/user_temp_folder.h"
#include "util/log.h"

// Build settings; CMake passes the real values (src/app/updater.cmake).
#ifndef QUORVEL_UPDATE_SITE
#define QUORVEL_UPDATE_SITE "https://updates.quorvel.example"
#endif
#ifndef QUORVEL_APP_VERSION
#define QUORVEL_APP_VERSION "0.1.3"
#endif
#ifndef QUORVEL_INSTALLER_PUBLISHER
#define QUORVEL_INSTALLER_PUBLISHER "Quorvel"
#endif
#ifndef QUORVEL_INSTALLER_CA_FILE
#define QUORVEL_INSTALLER_CA_FILE "/etc/ssl/certs/ca-certificates.crt"
#endif

namespace quorvel::app {

using nlohmann::ordered_json;

namespace {

const log::Logger kLog{"quorvel_client_lib::updater"};

std::string os_text(int error) { return std::generic_category().message(error); }

bool is_success(long status) { return status >= 200 && status <= 299; }

// A name Windows opens as a device whatever its extension ("nul.msi" is
// the null device), compared without case and without the blanks Windows
// drops before the extension.
bool is_windows_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Characters that make a name read as another one or hide part of it:
// controls (Cc), format characters (Cf: the bidirectional controls, which
// make "a\u202Egpj.exe" show as "aexe.jpg", U+061C, and invisible ones
// such as U+200B and U+FEFF) and every space but U+0020 (Zs, U+2028,
// U+2029). The Cf and Zs sets are Unicode 15.1's.
bool is_hidden_or_control(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRefused[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : kRefused) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Whether any character of `name` (UTF-8) is hidden or a control; bytes
// that do not decode are left to the file system.
bool has_hidden_or_control(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) {
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool valid = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!valid) {
      ++i;
      continue;
    }
    if (is_hidden_or_control(cp)) return true;
    i += len;
  }
  return false;
}

// One plain file name that stays one file in the download folder on every
// platform and reads as what it is: no separator or drive/stream marker, no
// hidden or control character (a plain space only inside the name), no
// device name, and no trailing dot or blank (Windows drops those, so
// "setup.msi." would be written as another name than the one checked).
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A hidden file, or a name that starts blank, is not what the user is
  // shown to have downloaded.
  if (name.front() == '.' || name.front() == ' ' || has_hidden_or_control(name)) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':') return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_windows_device_name(name);
}

HttpClientOptions client_options(const UpdaterSettings& s) {
  HttpClientOptions options;
  // No overall limit (a large package on a slow line may take long); the
  // connect and idle limits end a dead or stalled transfer.
  options.request_timeout = std::chrono::hours(24);
  options.connect_timeout = s.connect_timeout;
  options.ca_file = s.ca_file;
  return options;
}

HttpRequest get_request(const UpdaterSettings& s, std::string url) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = s.connect_timeout;
  request.idle_timeout = s.idle_timeout;
  // Redirects to another origin come back here, to be checked (same-origin
  // ones keep the scheme and host already checked).
  request.follow_cross_origin_redirects = false;
  return request;
}

constexpr int kMaxRedirects = 10;

// Sends `request`, following each redirect to another origin only when its
// target meets the same https rule as the first address. The error text is
// the client's, or why a redirect was refused.
boost::asio::awaitable<Result<HttpResponse>> send_checked(HttpClient& client, HttpRequest request,
                                                          const HttpChunkSink* sink) {
  for (int hop = 0;; ++hop) {
    const std::string from = request.url;
    Result<HttpResponse> response = AppError::network("no request made");
    if (sink) {
      response = co_await client.send_streaming(request, *sink);
    } else {
      response = co_await client.send(request);
    }
    if (!response) co_return response;
    auto location = response->header("location");
    if (response->status < 300 || response->status > 399 || !location) co_return response;
    std::string next = *location;
    if (next.starts_with("//")) next = from.substr(0, from.find(':') + 1) + next;
    if (auto secure = require_https_unless_loopback(next); !secure) {
      co_return AppError::network("redirect to " + next + " refused: " + secure.error().text());
    }
    if (hop + 1 >= kMaxRedirects) co_return AppError::network("too many redirects");
    request.url = std::move(next);
  }
}

}  // namespace

ordered_json to_json(const UpdateInfo& info) {
  ordered_json j = ordered_json::object();
  j["update_available"] = info.update_available;
  j["latest_version"] = info.latest_version;
  j["download_url"] = info.download_url;
  j["release_notes"] = info.release_notes;
  j["file_name"] = info.file_name;
  j["file_size"] = info.file_size;
  return j;
}

ordered_json to_json(const DownloadProgress& p) {
  ordered_json j = ordered_json::object();
  j["downloaded_bytes"] = p.downloaded_bytes;
  j["total_bytes"] = p.total_bytes;
  j["percent"] = p.percent;
  return j;
}

DownloadProgress make_progress(std::uint64_t downloaded, std::uint64_t total) {
  DownloadProgress p{downloaded, total, 0.0};
  if (total != 0) p.percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return p;
}

Result<UpdateInfo> update_info_from_json(const ordered_json& value) {
  json::Fields f(value, "struct UpdateInfo",
                 {"update_available", "latest_version", "download_url", "release_notes", "file_name", "file_size"});
  UpdateInfo info;
  for (Status s : {f.required("update_available", info.update_available),
                   f.required("latest_version", info.latest_version), f.required("download_url", info.download_url),
                   f.required("release_notes", info.release_notes), f.required("file_name", info.file_name),
                   f.required("file_size", info.file_size)}) {
    if (!s) return s.error();
  }
  return info;
}

Result<UpdateInfo> parse_update_info(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return doc.error();
  return update_info_from_json(*doc);
}

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  s.update_site = QUORVEL_UPDATE_SITE;
  s.app_version = QUORVEL_APP_VERSION;
  s.publisher = QUORVEL_INSTALLER_PUBLISHER;
  s.installer_ca_file = QUORVEL_INSTALLER_CA_FILE;
  return s;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<platform::KnownFolders> folders,
                 std::shared_ptr<platform::InstallerLauncher> launcher)
    : settings_(std::move(settings)), folders_(std::move(folders)), launcher_(std::move(launcher)) {}

Result<std::filesystem::path> Updater::download_folder() const {
  return platform::user_temp_folder(*folders_, kDownloadFolderName);
}

boost::asio::awaitable<Result<UpdateInfo>> Updater::fetch_update_info() const {
  const std::string url = fmt::format("{}/api/update/check?platform={}&current={}", settings_.update_site,
                                      settings_.platform, settings_.app_version);
  kLog.info("Checking for updates", {{"url", url}});
  if (auto secure = require_https_unless_loopback(url); !secure) {
    co_return AppError::other("Network error checking for updates: " + secure.error().text());
  }
  HttpClient client(client_options(settings_));
  HttpRequest request = get_request(settings_, url);
  request.request_timeout = settings_.check_timeout;
  request.max_body_bytes = settings_.max_check_bytes;
  // A reply that arrived but whose body broke off is judged by its status
  // first, and an unreadable body is a parse failure, not "no response".
  request.body_failure_in_response = true;
  auto response = co_await send_checked(client, std::move(request), nullptr);
  if (!response) co_return AppError::other("Network error checking for updates: " + response.error().text());
  if (!is_success(response->status)) {
    co_return AppError::other(fmt::format("Update server returned status {}", response->status));
  }
  if (response->body_error) co_return AppError::other("Failed to parse update response: " + *response->body_error);
  auto info = parse_update_info(response->body);
  if (!info) co_return AppError::other("Failed to parse update response: " + info.error().text());
  kLog.info("Update check complete", {{"update_available", info->update_available},
                                      {"latest", info->latest_version},
                                      {"current", settings_.app_version}});
  co_return std::move(*info);
}

namespace {

// The file being downloaded; written from the HTTP client's thread.
struct Download {
  std::function<Result<std::filesystem::path>()> prepare_folder;
  std::string file_name;
  std::filesystem::path folder;
  std::filesystem::path path;
  std::FILE* file = nullptr;
  bool started = false;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<AppError> failure;  // our own, ahead of the client's
  bool opened = false;
  bool finished = false;
  // The rate floor's current window.
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  std::uint64_t window_bytes = 0;
  // The progress last sent.
  std::chrono::steady_clock::time_point last_progress{};
  std::uint64_t progress_sent = 0;

  // A download that did not finish leaves nothing behind: a partial
  // package is no package, and may be large.
  ~Download() {
    if (file) std::fclose(file);
    if (opened && !finished) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }

  bool open() {
    // A folder of the user's own (platform::user_temp_folder): one another
    // account made first could hold a link that turns the download into a
    // write over any file, or simply refuse it.
    auto prepared = prepare_folder();
    if (!prepared) {
      failure = AppError::other("Failed to create temp directory: " + prepared.error().text());
      return false;
    }
    folder = *prepared;
    path = folder / file_name;
#ifdef _WIN32
    file = ::_wfopen(path.c_str(), L"wb");
#else
    // A package of that name is replaced by a new file rather than written
    // into, so no link (symbolic or hard) left there earlier is followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failure = AppError::other("Failed to create file: " + os_text(errno));
      return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      file = ::fdopen(fd, "wb");
      if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
      }
    }
#endif
    if (!file) {
      failure = AppError::other("Failed to create file: " + os_text(errno));
      return false;
    }
    opened = true;
    return true;
  }

};

}  // namespace

boost::asio::awaitable<Result<std::string>> Updater::download_installer(EventEmitter& emitter,
                                                                        std::string download_url,
                                                                        std::string file_name) const {
  if (!is_plain_file_name(file_name)) {
    co_return AppError::other(fmt::format("Invalid update file name: \"{}\"", file_name));
  }
  const std::string url =
      !download_url.empty() && download_url.front() == '/' ? settings_.update_site + download_url : download_url;
  kLog.info("Downloading update", {{"url", url}, {"file", file_name}});
  // The package is verified before it runs, but its address came from the
  // network: it is fetched over https (plain http only from this machine).
  if (auto secure = require_https_unless_loopback(url); !secure) {
    co_return AppError::other("Failed to start download: " + secure.error().text());
  }

  Download download;
  download.prepare_folder = [this] { return download_folder(); };
  download.file_name = file_name;

  HttpChunkSink sink = [&](std::string_view chunk, std::optional<std::uint64_t> length) {
    if (!download.started) {
      download.started = true;
      download.total = length.value_or(0);
      if (download.total > settings_.max_package_bytes) {
        download.failure = AppError::other(
            fmt::format("Update package larger than {} bytes", settings_.max_package_bytes));
        return false;
      }
      if (!download.open()) return false;
    }
    if (chunk.size() > settings_.max_package_bytes - std::min<std::uint64_t>(download.downloaded, settings_.max_package_bytes)) {
      download.failure =
          AppError::other(fmt::format("Update package larger than {} bytes", settings_.max_package_bytes));
      return false;
    }
    if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), download.file) != chunk.size()) {
      download.failure = AppError::other("Failed to write chunk: " + os_text(errno));
      return false;
    }
    download.downloaded += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    download.window_bytes += chunk.size();
    if (now - download.window_start >= settings_.min_rate_window) {
      const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - download.window_start).count();
      if (download.window_bytes * 1000 < settings_.min_rate_bytes_per_second * static_cast<std::uint64_t>(window_ms)) {
        download.failure = AppError::other(fmt::format(
            "Download stream error: transfer too slow: under {} bytes/s for {} s", settings_.min_rate_bytes_per_second,
            std::chrono::duration_cast<std::chrono::seconds>(settings_.min_rate_window).count()));
        return false;
      }
      download.window_start = now;
      download.window_bytes = 0;
    }
    // A few events a second are all a progress bar can show; the one of the
    // last byte is sent when the stream ends, if not here.
    const bool last = download.total != 0 && download.downloaded == download.total;
    if (last || now - download.last_progress >= settings_.progress_interval) {
      download.last_progress = now;
      download.progress_sent = download.downloaded;
      auto payload = json::write_compact(to_json(make_progress(download.downloaded, download.total)));
      if (payload) emitter.emit(kUpdateProgressEvent, *payload);
    }
    return true;
  };

  HttpClient client(client_options(settings_));
  HttpRequest request = get_request(settings_, url);
  // A reply whose body breaks off before its first byte is still a reply:
  // its status decides, and then the broken body is a stream error.
  request.body_failure_in_response = true;
  auto response = co_await send_checked(client, std::move(request), &sink);
  if (download.failure) co_return std::move(*download.failure);
  if (!response) {
    // Before the first byte of a successful reply nothing was received.
    if (!download.started) co_return AppError::other("Failed to start download: " + response.error().text());
    co_return AppError::other("Download stream error: " + response.error().text());
  }
  if (!is_success(response->status)) {
    co_return AppError::other(fmt::format("Download server returned status {}", response->status));
  }
  if (!download.started && !download.open()) co_return std::move(*download.failure);  // an empty package
  if (response->body_error) co_return AppError::other("Download stream error: " + *response->body_error);
  if (std::fflush(download.file) != 0) co_return AppError::other("Failed to flush file: " + os_text(errno));
  const int closed = std::fclose(std::exchange(download.file, nullptr));
  if (closed != 0) co_return AppError::other("Failed to flush file: " + os_text(errno));
  download.finished = true;
  if (download.progress_sent != download.downloaded) {
    auto payload = json::write_compact(to_json(make_progress(download.downloaded, download.total)));
    if (payload) emitter.emit(kUpdateProgressEvent, *payload);
  }
  kLog.info("Download complete", {{"path", download.path.string()}, {"bytes", download.downloaded}});
  co_return download.path.string();
}

Status Updater::launch_installer(const std::string& path_text) const {
  const std::filesystem::path path(path_text);
  // A name no download can have stored (a device such as "NUL.msi", which
  // Windows would open whatever folder is named in front of it).
  if (const std::string name = path.filename().string(); !is_plain_file_name(name)) {
    return AppError::other(fmt::format("Invalid update file name: \"{}\"", name));
  }
  std::error_code ec;
  // The metadata must be readable (a dangling link or an unreachable path
  // counts as missing).
  if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec) {
    return AppError::other("Update file not found: " + path_text);
  }
  kLog.info("Launching installer", {{"path", path_text}});

  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  platform::InstallerKind kind;
  if (extension == "msi") {
    kind = platform::InstallerKind::Msi;
  } else if (extension == "exe") {
    kind = platform::InstallerKind::Exe;
  } else {
    return AppError::other("Unsupported installer format: ." + extension);
  }

  // Only a package this updater downloaded: a path from the front end must
  // not make the elevated process install some other file.
  auto folder = download_folder();
  auto real = std::filesystem::canonical(path, ec);
  std::error_code folder_ec;
  auto real_folder = folder ? std::filesystem::canonical(*folder, folder_ec) : std::filesystem::path();
  if (!folder || ec || folder_ec || real.parent_path() != real_folder || !std::filesystem::is_regular_file(real, ec)) {
    return AppError::other("Refusing to install a file outside the updates folder: " + path_text);
  }

  auto failure = launcher_->verify_and_start(real, kind, settings_.publisher);
  if (!failure) return ok();
  if (failure->stage == platform::InstallerFailure::Stage::Verification) {
    return AppError::other("Installer signature check failed: " + failure->reason);
  }
  if (kind == platform::InstallerKind::Msi) return AppError::other("Failed to launch MSI installer: " + failure->reason);
  return AppError::other("Failed to launch installer: " + failure->reason);
}

namespace {
const Updater& platform_updater() {
  static const Updater updater = [] {
    auto settings = default_updater_settings();
    platform::InstallerLauncherSettings launcher;
    launcher.ca_file = settings.installer_ca_file;
    return Updater(settings, platform::make_known_folders(), platform::make_installer_launcher(launcher));
  }();
  return updater;
}
}  // namespace

boost::asio::awaitable<Result<UpdateInfo>> fetch_update_info() { return platform_updater().fetch_update_info(); }

boost::asio::awaitable<Result<std::string>> download_installer(EventEmitter& emitter, std::string download_url,
                                                               std::string file_name) {
  return platform_updater().download_installer(emitter, std::move(download_url), std::move(file_name));
}

Status launch_installer(const std::string& path) { return platform_updater().launch_installer(path); }

}  // namespace quorvel::app
