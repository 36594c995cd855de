/*
 * Downloads the enabled filter lists of the chosen level and stores each as "<sanitized name>.txt"
 * in the data folder's "adblock/filter_lists". Each download is checked for HTTPS redirects,
 * status, an unreadable body, HTML, a low rule count, a collapse against the stored copy, and the
 * folder's rule and byte budgets. The folder's rule counts are taken once per run and updated
 * after each write, so later lists are checked against earlier ones. Folder work runs on the
 * blocking pool. One download runs at a time through download_turn_, and cancel_downloads stops
 * the running and waiting ones through a shared stop source.
 */
#include "adblock/filter_lists.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "adblock/builtin_lists.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/http_client.h"
#include "util/log.h"

#ifndef QUORVEL_LIST_HOST_EASYLIST
// Each list host the build does not define falls back to this same local HTTPS origin;
// ListHosts::from_build reads all eight macros.
#define QUORVEL_LIST_HOST_EASYLIST "https://127.0.0.1:8787"
#endif
#ifndef QUORVEL_LIST_HOST_ADGUARD
#define QUORVEL_LIST_HOST_ADGUARD "https://127.0.0.1:8787"
#endif
#ifndef QUORVEL_LIST_HOST_OMBRIX
#define QUORVEL_LIST_HOST_OMBRIX "https://127.0.0.1:8787"
#endif
#ifndef QUORVEL_LIST_HOST_UBLOCK
#define QUORVEL_LIST_HOST_UBLOCK "https://127.0.0.1:8787"
#endif
#ifndef QUORVEL_LIST_HOST_KELVRIN
#define QUORVEL_LIST_HOST_KELVRIN "https://127.0.0.1:8787"
#endif
#ifndef QUORVEL_LIST_HOST_MALWARE_FILTER
#define QUORVEL_LIST_HOST_MALWARE_FILTER "https://127.0.0.1:8787"
#endif
#ifndef QUORVEL_LIST_HOST_COINBLOCKER
#define QUORVEL_LIST_HOST_COINBLOCKER "https://127.0.0.1:8787"
#endif
#ifndef QUORVEL_LIST_HOST_DUNMERE
#define QUORVEL_LIST_HOST_DUNMERE "https://127.0.0.1:8787"
#endif

namespace quorvel::adblock {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const log::Logger kLog{"quorvel_client_lib::adblock::lists"};

// Counts requests per list: with the check below, at most ten requests are made, so at most nine
// redirects are followed.
constexpr int kMaxRedirects = 10;

// An entry is selected when its level's numeric value is no greater than the wanted level's, so a
// higher level also takes every entry of the lower ones.
bool level_selected(FilterLevel entry, FilterLevel manager) {
  return static_cast<int>(entry) <= static_cast<int>(manager);
}

bool starts_with_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// A refresh whose rules fall under a quarter of the stored copy's is taken
// for a broken reply (a truncated mirror, a placeholder), not an update,
// unless the next download agrees with it.
constexpr std::uint64_t kCollapseFactor = 4;

// Two downloads agree when the smaller holds at least three quarters of
// the larger's rules.
bool counts_agree(std::uint64_t a, std::uint64_t b) { return 4 * std::min(a, b) >= 3 * std::max(a, b); }

// The rule count of each list file in the folder as the engine reads it
// (regular files but the unfinished ".tmp" ones), taken once per download
// run and kept up to date as lists are written.
struct FolderRules {
  std::map<fs::path, std::uint64_t> rules;

  // Of every file but `replaced`, those the engine loads (not the ones it
  // leaves out for their own size).
  std::uint64_t others(const fs::path& replaced, const ListLimits& limits) const {
    std::uint64_t total = 0;
    for (const auto& [path, count] : rules) {
      // A file recorded as max_rules_per_list + 1 (too large in bytes, or too many rules) adds
      // nothing, just as the engine would leave it out.
      if (path != replaced && count <= limits.max_rules_per_list) total += count;
    }
    return total;
  }
};

// On the blocking pool: reads the folder's files one at a time.
FolderRules count_folder_rules(const fs::path& dir, const ListLimits& limits) {
  FolderRules out;
  std::error_code ec;
  // A folder that cannot be opened, or an error partway through, ends the walk with whatever was
  // counted so far.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (path.extension() == ".tmp") continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);
    if (size_ec) continue;
    // Past the byte bound no build reads it: as good as too many rules.
    if (size > limits.max_total_bytes) {
      out.rules[path] = limits.max_rules_per_list + 1;
      continue;
    }
    // A file that cannot be read is left out of the map, so it counts as neither a stored copy nor
    // a share of the budget.
    if (auto text = read_whole_file(path)) out.rules[path] = count_list_rules(*text);
  }
  return out;
}

// What the blocking step of one list ends with.
struct Stored {
  // Only Written leads the caller to record the list. The error text is set only for the two
  // failures.
  enum Outcome { Written, OverBudget, WriteFailed, RenameFailed };
  Outcome outcome = Written;
  std::string error;
};

// The bytes of the folder's other lists, as the engine would read them
// (regular files but the unfinished ".tmp" ones, and not `replaced`).
std::uint64_t other_lists_bytes(const fs::path& dir, const fs::path& replaced) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (path == replaced || path.extension() == ".tmp") continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

// Checks the folder's bytes, then writes "<stem>.tmp" and renames it over
// the list. On the blocking pool.
Stored store_list(const fs::path& final_path, const std::string& text, std::uint64_t max_total,
                  const std::function<Status(const fs::path&, std::string_view)>& write) {
  Stored out;
  const std::uint64_t others = other_lists_bytes(final_path.parent_path(), final_path);
  // The first test keeps `max_total - others` from wrapping below zero. For example, with
  // max_total 100 and others 90, a text of 11 bytes is over budget and one of 10 bytes is not.
  if (others > max_total || text.size() > max_total - others) {
    out.outcome = Stored::OverBudget;
    return out;
  }
  fs::path tmp = final_path;
  // "easylist.txt" gets "easylist.tmp", which both folder walks skip, so a half-written file is
  // never counted or read as a list.
  tmp.replace_extension("tmp");
  if (auto w = write(tmp, text); !w) {
    out.outcome = Stored::WriteFailed;
    out.error = w.error().display();
    return out;
  }
  std::error_code ec;
  fs::rename(tmp, final_path, ec);
  if (ec) {
    out.outcome = Stored::RenameFailed;
    out.error = ec.message();
    // The temporary file is removed so the next run's walk does not find it.
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return out;
}

// Logs how many lists were written before the cancel. The partial report itself is not returned.
Result<ListDownload> cancelled_download(const ListDownload& report) {
  kLog.info("Filter list download cancelled", {{"downloaded", report.written}});
  return AppError::other("Filter list download cancelled");
}

}  // namespace

std::string_view filter_level_name(FilterLevel level) {
  switch (level) {
    case FilterLevel::Basic: return "Basic";
    case FilterLevel::Standard: return "Standard";
    case FilterLevel::Strict: return "Strict";
  }
  // Reached only for a value outside the three enumerators.
  return "Standard";
}

Result<FilterLevel> parse_filter_level(std::string_view text) {
  if (text == "Basic") return FilterLevel::Basic;
  if (text == "Standard") return FilterLevel::Standard;
  if (text == "Strict") return FilterLevel::Strict;
  return AppError::other("Invalid filter level: " + std::string(text));
}

// The order of the macros here must match ListHosts' member order.
ListHosts ListHosts::from_build() {
  return {QUORVEL_LIST_HOST_EASYLIST, QUORVEL_LIST_HOST_ADGUARD,        QUORVEL_LIST_HOST_OMBRIX,
          QUORVEL_LIST_HOST_UBLOCK,   QUORVEL_LIST_HOST_KELVRIN,        QUORVEL_LIST_HOST_MALWARE_FILTER,
          QUORVEL_LIST_HOST_COINBLOCKER, QUORVEL_LIST_HOST_DUNMERE};
}

// Points every list at one origin, for example a single server that mirrors all the paths below.
ListHosts ListHosts::all(const std::string& origin) {
  return {origin, origin, origin, origin, origin, origin, origin, origin};
}

std::vector<FilterListInfo> filter_list_catalogue(const ListHosts& h) {
  using L = FilterLevel;
  // The seventeen entries are all enabled: two Basic, eight Standard and seven Strict. The name of
  // each entry also gives its file name, so renaming an entry leaves its old file in the folder.
  return {
      {"EasyList", h.easylist + "/easylist/easylist.txt", true, L::Basic},
      {"EasyPrivacy", h.easylist + "/easylist/easyprivacy.txt", true, L::Basic},
      {"AdGuard Base", h.adguard + "/extension/ublock/filters/2_without_easylist.txt", true, L::Standard},
      {"AdGuard Tracking", h.adguard + "/extension/ublock/filters/3.txt", true, L::Standard},
      {"Ombrix Annoyances", h.ombrix + "/ombrix-annoyance.txt", true, L::Standard},
      {"AdGuard Annoyances", h.adguard + "/extension/ublock/filters/14.txt", true, L::Standard},
      {"uBlock Filters", h.ublock + "/uAssets/filters/filters.txt", true, L::Standard},
      {"uBlock Annoyances", h.ublock + "/uAssets/filters/annoyances-others.txt", true, L::Standard},
      {"uBlock Privacy", h.ublock + "/uAssets/filters/privacy.txt", true, L::Standard},
      {"uBlock Badware", h.ublock + "/uAssets/filters/badware.txt", true, L::Standard},
      {"Anti-Adblock Killer", h.kelvrin + "/kelvrin/anti_adblock/master/anti-adblock-killer-filters.txt", true,
       L::Strict},
      {"Phishing URL Blocklist", h.malware_filter + "/malware-filter/phishing-filter.txt", true, L::Strict},
      {"Malware URL Blocklist", h.malware_filter + "/malware-filter/urlhaus-filter.txt", true, L::Strict},
      {"CoinBlocker", h.coinblocker + "/CoinBlockerLists/list_browser_UBO.txt", true, L::Strict},
      {"AdGuard Social Media", h.adguard + "/extension/ublock/filters/4.txt", true, L::Strict},
      {"Ombrix Social", h.easylist + "/easylist/ombrix-social.txt", true, L::Strict},
      {"Dunmere Adservers", h.dunmere + "/adservers/serverlist.php?hostformat=adblockplus&mimetype=plaintext", true,
       L::Strict},
  };
}

// For example, "AdGuard Base" becomes "adguard_base" and "uBlock Filters" becomes
// "ublock_filters".
std::string sanitize_list_file_name(std::string_view name) {
  // Non-ASCII bytes belong to letters of other scripts and stay as they are;
  // the catalogue's names are ASCII.
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += ch;
    } else if (std::isalnum(c) || c == '-') {
      out += static_cast<char>(std::tolower(c));
    } else {
      out += '_';
    }
  }
  return out;
}

std::size_t count_rule_lines(std::string_view text) { return static_cast<std::size_t>(count_list_rules(text)); }

std::optional<std::string> not_a_filter_list(std::string_view text) {
  // A leading UTF-8 byte order mark is skipped, so a BOM in front of an HTML page does not hide
  // its "<".
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // No rule of any list syntax starts with "<".
  if (first == std::string_view::npos || text[first] != '<') return std::nullopt;
  // Only the first 1024 characters from the "<" are lowered and searched for the markers. Text
  // that starts with "<" but holds none of them is still taken as a list.
  std::string head(text.substr(first, 1024));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view marker : {"<!doctype html", "<html", "<head", "<body", "<meta", "<title", "<script"}) {
    if (head.find(marker) != std::string::npos) return "an HTML document";
  }
  return std::nullopt;
}

std::string ListDownload::failed_text() const {
  std::string out;
  for (const auto& f : failed) {
    if (!out.empty()) out += ", ";
    out += f.name + " (" + f.reason + ")";
  }
  return out;
}

// Copies valid UTF-8 unchanged and puts one U+FFFD in place of each invalid lead byte and each
// broken sequence.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The narrowed second-byte ranges refuse overlong forms (after E0 and F0), UTF-16 surrogates
    // (after ED), and code points past U+10FFFF (after F4).
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of a broken sequence is replaced as one.
    std::size_t j = 1;
    // The loop also stops at the end of the input, so a sequence cut off by the end of the body
    // becomes one replacement.
    for (; j < len && i + j < n; ++j) {
      unsigned char b = p[i + j];
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Skips only the bytes that were checked. For example, E2 82 41 gives j = 2: one replacement
    // for E2 82, then "A" is copied on the next pass.
    i += j;
  }
  return out;
}

// The level, download turn, cancel source and shrink memory are held through shared pointers, so
// the const methods can change them.
FilterListManager::FilterListManager(const fs::path& data_dir, ListDownloadOptions options)
    : lists_dir_(data_dir / "adblock" / "filter_lists"),
      lists_(filter_list_catalogue(options.hosts)),
      options_(std::move(options)),
      level_(std::make_shared<std::atomic<FilterLevel>>(FilterLevel::Standard)),
      download_turn_(std::make_shared<AsyncMutex<bool>>(false)),
      cancellation_(std::make_shared<Cancellation>()),
      shrunk_(std::make_shared<std::map<std::string, std::uint64_t>>()) {
  // Without a supplied writer, lists are written with write_file_atomically.
  if (!options_.write_file) {
    options_.write_file = [](const fs::path& path, std::string_view text) { return write_file_atomically(path, text); };
  }
}

asio::awaitable<Status> FilterListManager::ensure_embedded_list() const {
  auto dir = lists_dir_;
  auto write = options_.write_file;
  auto job = [dir, write]() -> Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return AppError::other("Failed to ensure embedded filter list: Failed to create filter lists directory: " +
                             ec.message());
    }
    const fs::path path = dir / kEmbeddedMinimalListFile;
    // Whatever is there (a folder too) stays untouched.
    if (auto st = fs::status(path, ec); !ec && fs::exists(st)) return ok();
    if (auto written = write(path, kEmbeddedMinimalList); !written) {
      return AppError::other("Failed to ensure embedded filter list: Failed to write embedded filter list: " +
                             written.error().display());
    }
    kLog.info("Embedded minimal filter list saved to disk");
    return ok();
  };
  co_return co_await run_blocking(BlockingKind::Files, job);
}

bool FilterListManager::has_downloaded_lists() const {
  std::error_code ec;
  fs::directory_iterator it(lists_dir_, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = utf8_lossy(it->path().filename().string());
    // Only entries ending in ".txt" whose names do not start with an underscore count, and only
    // regular files among them. A folder that cannot be read counts as none.
    if (name.empty() || name.front() == '_' || name.size() < 4 || name.substr(name.size() - 4) != ".txt") continue;
    std::error_code type_ec;
    if (fs::is_regular_file(it->path(), type_ec)) return true;
  }
  return false;
}

std::stop_token FilterListManager::cancellation_token() const {
  std::lock_guard lock(cancellation_->mutex);
  return cancellation_->source.get_token();
}

void FilterListManager::cancel_downloads() const {
  std::lock_guard lock(cancellation_->mutex);
  // The running and waiting downloads hold this source's token; later ones
  // get a fresh source.
  cancellation_->source.request_stop();
  // The old source stays stopped for every token already handed out. The new one serves the
  // downloads that start later.
  cancellation_->source = std::stop_source();
}

asio::awaitable<Result<ListDownload>> FilterListManager::download_lists(std::optional<FilterLevel> level) const {
  // Taken before the turn, so a cancel also reaches a download still waiting.
  const std::stop_token stop = cancellation_token();
  // The turn is held until the coroutine ends, so a second download waits for this one to finish
  // and then runs with its own token.
  auto turn = co_await download_turn_->lock();
  ListDownload report;
  // A download cancelled while it waited makes no request at all.
  if (stop.stop_requested()) co_return cancelled_download(report);
  const FilterLevel wanted = level.value_or(this->level());
  const auto dir = lists_dir_;
  auto make_dir = [dir]() {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  };
  if (std::error_code ec = co_await run_blocking(BlockingKind::Files, make_dir)) {
    co_return AppError::other("Failed to create filter lists directory: " + ec.message());
  }
  const ListLimits limits = options_.limits();
  auto census = [dir, limits] { return count_folder_rules(dir, limits); };
  // The census runs once per run. After each list is stored, its new count is written into it, so
  // the next list's budget sees it.
  FolderRules folder = co_await run_blocking(BlockingKind::Files, census);
  // The shrink memory outlives this run. A collapsed count noted here is what a later run's
  // download must agree with before it replaces the stored copy.
  auto& shrunk = *shrunk_;

  HttpClientOptions client_options;
  client_options.request_timeout = options_.request_timeout;
  client_options.connect_timeout = options_.request_timeout;
  // Requests go out with an empty user agent, and the connect timeout is the same as the request
  // timeout.
  client_options.user_agent.clear();
  client_options.ca_file = options_.ca_file;
  client_options.max_body_bytes = options_.max_body_bytes;
  std::unique_ptr<HttpClient> client;
  try {
    client = std::make_unique<HttpClient>(client_options);
  } catch (const std::exception& e) {
    co_return AppError::other(std::string("Failed to create HTTP client: ") + e.what());
  }

  for (const auto& list : lists_) {
    // Disabled entries and entries above the wanted level are skipped before any cancel check or
    // log.
    if (!list.enabled || !level_selected(list.level, wanted)) continue;
    if (stop.stop_requested()) co_return cancelled_download(report);
    // Two catalogue names that sanitize alike would share one file.
    const fs::path final_path = dir / (sanitize_list_file_name(list.name) + ".txt");
    kLog.info("Downloading filter list",
              {{"name", list.name}, {"url", list.url}, {"level", filter_level_name(list.level)}});

    // Redirects to another origin come back to us, so each hop is checked
    // to stay on HTTPS before it is followed.
    std::string url = list.url;
    Result<HttpResponse> response = AppError::network("no request made");
    std::optional<std::string> refused;
    // The client is told not to follow cross-origin redirects, so each hop with a Location header
    // returns here. It is followed only if it stays on HTTPS and under the redirect bound. A 3xx
    // reply without a Location is handled as a final reply and is refused below as a status
    // outside 200 to 299.
    for (int hop = 0;; ++hop) {
      HttpRequest request{.method = "GET", .url = url};
      request.follow_cross_origin_redirects = false;
      request.body_failure_in_response = true;
      request.stop = stop;
      response = co_await client->send(std::move(request));
      if (!response) break;
      auto location = response->header("location");
      if (response->status < 300 || response->status > 399 || !location) break;
      if (!starts_with_https(*location)) {
        refused = "redirect to a location that is not HTTPS refused: " + *location;
        break;
      }
      if (hop + 1 >= kMaxRedirects) {
        refused = "too many redirects";
        break;
      }
      url = *location;
    }
    // A cancel that arrives during the requests ends the whole run before this list is judged.
    if (stop.stop_requested()) co_return cancelled_download(report);
    if (refused) {
      kLog.warn("Failed to download filter list", {{"name", list.name}, {"error", *refused}});
      report.failed.push_back({list.name, *refused});
      continue;
    }
    if (!response) {
      kLog.warn("Failed to download filter list", {{"name", list.name}, {"error", response.error()}});
      report.failed.push_back({list.name, response.error().display()});
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      kLog.warn("Filter list download returned non-200 status", {{"name", list.name}, {"status", response->status}});
      report.failed.push_back({list.name, "status " + std::to_string(response->status)});
      continue;
    }
    if (response->body_error) {
      kLog.warn("Failed to read response body", {{"name", list.name}, {"error", *response->body_error}});
      report.failed.push_back({list.name, *response->body_error});
      continue;
    }
    if (response->body.empty()) {
      kLog.warn("Filter list empty", {{"name", list.name}});
      report.failed.push_back({list.name, "empty"});
      continue;
    }
    std::string text = utf8_lossy(response->body);
    // The raw body is dropped once its lossy copy exists, so two copies of a large list are not
    // held.
    response->body.clear();
    if (auto why = not_a_filter_list(text)) {
      kLog.warn("Downloaded text is not a filter list, skipping", {{"name", list.name}, {"reason", *why}});
      report.failed.push_back({list.name, *why});
      continue;
    }
    const std::uint64_t rules = count_list_rules(text);
    // Fewer than ten rules is taken as a reply that is no real list.
    if (rules < 10) {
      kLog.warn("Filter list has too few rules, skipping", {{"name", list.name}, {"rules", rules}});
      report.failed.push_back({list.name, "too few rules (" + std::to_string(rules) + ")"});
      continue;
    }
    // What the engine would refuse is not stored: a build past its bound
    // would cost memory in proportion, and it would be tried again at every
    // reload.
    if (rules > limits.max_rules_per_list) {
      kLog.warn("Filter list has too many rules, skipping",
                {{"name", list.name}, {"rules", rules}, {"limit", limits.max_rules_per_list}});
      report.failed.push_back({list.name, "too many rules (" + std::to_string(rules) + ", limit " +
                                              std::to_string(limits.max_rules_per_list) + ")"});
      continue;
    }
    const std::string file_key = final_path.filename().string();
    const auto stored = folder.rules.find(final_path);
    // A stored copy the engine leaves out (too many rules) is no measure.
    const bool stored_in_use = stored != folder.rules.end() && stored->second <= limits.max_rules_per_list;
    // A drop counts as a collapse only against a stored copy the engine uses. For example, with
    // 1000 rules stored, a download of 200 gives 800 < 1000 and is held back, while 250 gives
    // 1000, which is not less, so it is taken.
    if (stored_in_use && rules * kCollapseFactor < stored->second) {
      const auto first = shrunk.find(file_key);
      // The held-back download is taken only if the count remembered from the last collapse agrees
      // with this one. For example, 200 then 180 agree (720 ≥ 600). Otherwise the new count is
      // remembered and the stored copy stays.
      if (first == shrunk.end() || !counts_agree(first->second, rules)) {
        shrunk[file_key] = rules;
        kLog.warn("Filter list rule count collapsed, keeping the stored copy until a second download agrees",
                  {{"name", list.name}, {"rules", rules}, {"stored_rules", stored->second}});
        report.failed.push_back({list.name, "rule count fell from " + std::to_string(stored->second) + " to " +
                                              std::to_string(rules)});
        continue;
      }
      kLog.info("Filter list shrank and a second download agrees, taking it",
                {{"name", list.name}, {"rules", rules}, {"first_rules", first->second}, {"stored_rules", stored->second}});
    }
    // A download that does not fall (or was taken) ends the wait for a
    // second one.
    shrunk.erase(file_key);
    const std::uint64_t other_rules = folder.others(final_path, limits);
    // Rules are counted against the budget, leaving out this list's own stored copy. The first
    // test keeps the subtraction from wrapping below zero.
    if (other_rules > limits.max_rules_total || rules > limits.max_rules_total - other_rules) {
      kLog.warn("Filter lists would exceed their rule limit, skipping",
                {{"name", list.name}, {"rules", rules}, {"limit", limits.max_rules_total}});
      report.failed.push_back({list.name, "the lists together would exceed " +
                                              std::to_string(limits.max_rules_total) + " rules"});
      continue;
    }
    auto write = options_.write_file;
    const std::uint64_t max_total = options_.max_total_bytes;
    // Capturing by reference holds because the coroutine waits for the job before this iteration's
    // locals go.
    auto store = [&write, &final_path, &text, max_total]() { return store_list(final_path, text, max_total, write); };
    const Stored stored_list = co_await run_blocking(BlockingKind::Files, store);
    switch (stored_list.outcome) {
      case Stored::Written:
        break;
      case Stored::OverBudget:
        kLog.warn("Filter lists would exceed their size limit, skipping",
                  {{"name", list.name}, {"bytes", text.size()}, {"limit", max_total}});
        report.failed.push_back({list.name, "the lists together would exceed " + std::to_string(max_total) + " bytes"});
        continue;
      case Stored::WriteFailed:
        kLog.warn("Failed to write filter list", {{"name", list.name}, {"error", stored_list.error}});
        report.failed.push_back({list.name, stored_list.error});
        continue;
      case Stored::RenameFailed:
        kLog.warn("Failed to rename filter list file", {{"name", list.name}, {"error", stored_list.error}});
        report.failed.push_back({list.name, stored_list.error});
        continue;
    }
    // The new count replaces the old copy's, so later lists' budget checks and the collapse test
    // see the list as now stored.
    folder.rules[final_path] = rules;
    kLog.info("Filter list downloaded", {{"name", list.name}, {"rules", rules}});
    ++report.written;
  }
  if (report.failed.empty()) {
    // "total" is the size of the whole catalogue, not the number of lists selected for this level.
    kLog.info("Filter list download complete",
              {{"downloaded", report.written}, {"total", lists_.size()}, {"level", filter_level_name(wanted)}});
  } else {
    kLog.info("Filter list download complete", {{"downloaded", report.written},
                                                 {"total", lists_.size()},
                                                 {"level", filter_level_name(wanted)},
                                                 {"failed", report.failed_text()}});
  }
  co_return report;
}

}  // namespace quorvel::adblock
