// The updater: asks the update service whether a newer version exists,
// downloads the installer package into "quorvel-updates", a folder of the
// user's own (platform/user_temp_folder.h), with a progress event per received chunk, and hands a
// downloaded package, once its signature and publisher check out, to the
// OS installer.
//
//   Result<UpdateInfo> info = co_await fetch_update_info();
//   Result<std::string> path = co_await download_installer(emitter, info->download_url, info->file_name);
//   Status launched = launch_installer(*path);
//
// Every failure is AppError::Other with the documented text. Checks and
// downloads have a connect and an idle time limit (a stalled server fails
// them instead of leaving them pending), and a body shorter than its
// announced length is a "Download stream error", never a finished file.
// `launch_installer` accepts only a package inside the updates folder.
// Every redirect must lead to an https address (plain http only on this
// machine), as the first address must; a failed download leaves no file;
// progress events come a few times a second, and always for the last byte.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/event_emitter.h"
#include "platform/installer.h"
#include "platform/known_folders.h"
#include "util/http_client.h"
#include "util/result.h"

namespace quorvel::app {

struct UpdateInfo {
  bool update_available = false;
  std::string latest_version;
  std::string download_url;
  std::string release_notes;
  std::string file_name;
  std::uint64_t file_size = 0;

  bool operator==(const UpdateInfo&) const = default;
};

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0 when the response announced no length
  double percent = 0;

  bool operator==(const DownloadProgress&) const = default;
};

nlohmann::ordered_json to_json(const UpdateInfo& info);
nlohmann::ordered_json to_json(const DownloadProgress& progress);
Result<UpdateInfo> update_info_from_json(const nlohmann::ordered_json& value);
// Strict: all six keys, exact types, no duplicate key; other keys skipped.
Result<UpdateInfo> parse_update_info(std::string_view text);
DownloadProgress make_progress(std::uint64_t downloaded, std::uint64_t total);

inline constexpr const char* kUpdateProgressEvent = "update-download-progress";

struct UpdaterSettings {
  // Scheme and host of the update service, no trailing "/".
  std::string update_site;
  std::string app_version;
  std::string platform = "windows";
  // The signer installer packages must carry.
  std::string publisher;
  // Linux: the CA certificates a package's signature must chain to.
  std::filesystem::path installer_ca_file;
  // Limits of every check and download.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A download (or check) fails after this long without a byte.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A download fails when fewer than `min_rate_bytes_per_second` arrived
  // on average over a whole `min_rate_window` (a server that drips bytes
  // just often enough to pass the idle limit).
  std::uint64_t min_rate_bytes_per_second = 1024;
  std::chrono::milliseconds min_rate_window{std::chrono::seconds(60)};
  // Progress events come at most this often (the last one always).
  std::chrono::milliseconds progress_interval{std::chrono::milliseconds(250)};
  // The whole update check, reply included.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  // The largest reply to a check, and the largest package.
  std::size_t max_check_bytes = 1024 * 1024;
  std::uint64_t max_package_bytes = std::uint64_t{2} << 30;
  // Extra CA bundle for the update site (tests' own CA); empty: the system store.
  std::string ca_file;
};

// The build's settings (CMake cache variables QUORVEL_UPDATE_SITE,
// QUORVEL_APP_VERSION, QUORVEL_INSTALLER_PUBLISHER, QUORVEL_INSTALLER_CA_FILE).
UpdaterSettings default_updater_settings();

inline constexpr const char* kDownloadFolderName = "quorvel-updates";

class Updater {
 public:
  Updater(UpdaterSettings settings, std::shared_ptr<platform::KnownFolders> folders,
          std::shared_ptr<platform::InstallerLauncher> launcher);

  boost::asio::awaitable<Result<UpdateInfo>> fetch_update_info() const;
  // The downloaded file's full path.
  boost::asio::awaitable<Result<std::string>> download_installer(EventEmitter& emitter, std::string download_url,
                                                                 std::string file_name) const;
  // Blocks while the package is verified; does not wait for the installer.
  Status launch_installer(const std::string& path) const;

  // "quorvel-updates", a folder of the user's own (made here): see
  // platform::user_temp_folder.
  Result<std::filesystem::path> download_folder() const;
  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  std::shared_ptr<platform::KnownFolders> folders_;
  std::shared_ptr<platform::InstallerLauncher> launcher_;
};

// The same operations with the build's settings and the platform's folders
// and installer launcher.
boost::asio::awaitable<Result<UpdateInfo>> fetch_update_info();
boost::asio::awaitable<Result<std::string>> download_installer(EventEmitter& emitter, std::string download_url,
                                                               std::string file_name);
Status launch_installer(const std::string& path);

}  // namespace quorvel::app
