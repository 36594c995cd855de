// The filter-list catalogue: 17 public lists in three strength levels, the
// manager that knows the lists folder and the user's level, and the
// download that refreshes the lists of a level in that folder.
//
//   FilterListManager lists(data_dir, {.hosts = ListHosts::from_build()});
//   lists.set_level(FilterLevel::Strict);
//   Result<std::uint32_t> written = co_await lists.download_lists();
//
// Each list is fetched over HTTPS (a redirect must stay on HTTPS; a body is
// at most 64 MiB), judged, written to "<stem>.tmp" and renamed over
// "<stem>.txt", so a failed refresh never damages the file in use. A list
// is taken when it has at least 10 rule lines, is not an HTML page (a
// captive portal's), stays within the engine's bounds (rules per list, and
// the folder's rules and bytes together: ListLimits) and keeps at least a
// quarter of the stored copy's rules. A list that falls under a quarter is
// taken only when the next download agrees with it (its rule count within
// a quarter of the first one's), so only a one-off collapse (a truncated
// mirror, a placeholder) is stopped; the manager remembers the first one
// while the program runs. A stored copy past the engine's bound is no
// measure: the engine leaves it out. Downloads of one manager take turns;
// cancel_downloads() ends them early (a stop, a level change). The hosts of
// the catalogue are build settings; tests hand in their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/adblock_engine.h"
#include "util/async_mutex.h"
#include "util/result.h"

namespace quorvel::adblock {

enum class FilterLevel : std::uint8_t { Basic = 0, Standard = 1, Strict = 2 };

// "Basic", "Standard", "Strict".
std::string_view filter_level_name(FilterLevel level);
// Exactly one of the three names; otherwise "Invalid filter level: <text>".
Result<FilterLevel> parse_filter_level(std::string_view text);

struct FilterListInfo {
  std::string name;
  std::string url;
  bool enabled = true;
  FilterLevel level = FilterLevel::Standard;
};

// The origins ("https://host[:port]") the catalogue's paths are fetched
// from, one per publisher.
struct ListHosts {
  std::string easylist;        // lists 1, 2, 16
  std::string adguard;         // lists 3, 4, 6, 15
  std::string ombrix;          // list 5
  std::string ublock;          // lists 7 to 10
  std::string kelvrin;         // list 11
  std::string malware_filter;  // lists 12, 13
  std::string coinblocker;     // list 14
  std::string dunmere;         // list 17

  // The build's settings (CMake cache variables QUORVEL_LIST_HOST_*).
  static ListHosts from_build();
  // Every list from one origin (the list stand-in of the tests).
  static ListHosts all(const std::string& origin);
};

// The 17 entries in catalogue order.
std::vector<FilterListInfo> filter_list_catalogue(const ListHosts& hosts);

// Characters other than letters, digits and "-" become "_"; then lower case.
std::string sanitize_list_file_name(std::string_view name);

// Lines (as the engine splits them) that are neither blank nor comments
// ("!") nor headers ("[").
std::size_t count_rule_lines(std::string_view text);

// Why a downloaded text is not a filter list (an HTML document: a captive
// portal's or a host's error page), or nothing.
std::optional<std::string> not_a_filter_list(std::string_view text);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct ListDownloadOptions {
  ListHosts hosts = ListHosts::from_build();
  // A CA bundle trusted in place of the system store (tests).
  std::string ca_file;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // What the engine reads (ListLimits): a list past its rule bound, or one
  // that would take the folder's lists past their rules or bytes together,
  // keeps its stored copy.
  std::uint64_t max_total_bytes = kMaxListsTotalBytes;
  std::uint64_t max_rules_per_list = kMaxRulesPerList;
  std::uint64_t max_rules_total = kMaxRulesTotal;
  ListLimits limits() const { return {max_total_bytes, max_rules_per_list, max_rules_total}; }
  // Replaces a whole file (default: write_file_atomically).
  std::function<Status(const std::filesystem::path&, std::string_view)> write_file;
};

// What one download run did: the lists written, and those of the level
// that were not, each with why (their stored copies, if any, stay).
struct ListDownload {
  struct Failure {
    std::string name;
    std::string reason;
  };
  std::uint32_t written = 0;
  std::vector<Failure> failed;

  // "EasyList (an HTML document), EasyPrivacy (status 404)".
  std::string failed_text() const;
};

class FilterListManager {
 public:
  // lists_dir = data_dir/"adblock"/"filter_lists" (not created here).
  explicit FilterListManager(const std::filesystem::path& data_dir, ListDownloadOptions options = {});

  const std::filesystem::path& lists_dir() const { return lists_dir_; }
  const std::vector<FilterListInfo>& lists() const { return lists_; }
  FilterLevel level() const { return level_->load(); }
  void set_level(FilterLevel level) { level_->store(level); }

  // Creates the folder and writes the embedded list when nothing is at its
  // path. Fails with "Failed to ensure embedded filter list".
  boost::asio::awaitable<Status> ensure_embedded_list() const;
  // Whether a regular file not starting with "_" and ending with ".txt" is
  // in the folder.
  bool has_downloaded_lists() const;

  // Downloads the lists of the manager's current level (or `level`). Fails
  // only with "Failed to create filter lists directory", "Failed to create
  // HTTP client" or "Filter list download cancelled"; a list that fails is
  // logged and reported in the result.
  boost::asio::awaitable<Result<ListDownload>> download_lists(std::optional<FilterLevel> level = std::nullopt) const;

  // Ends every download running or waiting for its turn: each stops within
  // about a second (wherever its request waits), writes no further list and
  // fails with "Filter list download cancelled". Lists already written stay.
  // Downloads asked for later are not affected. Any thread.
  void cancel_downloads() const;

 private:
  struct Cancellation {
    std::mutex mutex;
    std::stop_source source;
  };
  std::stop_token cancellation_token() const;

  std::filesystem::path lists_dir_;
  std::vector<FilterListInfo> lists_;
  ListDownloadOptions options_;
  std::shared_ptr<std::atomic<FilterLevel>> level_;
  // Downloads take turns: two runs would write the same files.
  std::shared_ptr<AsyncMutex<bool>> download_turn_;
  std::shared_ptr<Cancellation> cancellation_;
  // Per list file, the rule count of a download refused for falling under
  // a quarter of the stored copy's, until a download of that list is taken
  // or does not fall. Used only under `download_turn_`.
  std::shared_ptr<std::map<std::string, std::uint64_t>> shrunk_;
};

}  // namespace quorvel::adblock
