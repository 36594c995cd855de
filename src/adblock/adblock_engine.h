// AdblockEngine: the lists folder and the filter engine the proxy checks
// every request against. Whatever regular files the folder holds is what
// blocks: downloaded lists, the two built-in files and the whitelist's
// exception file.
//
//   auto engine = std::make_shared<AdblockEngine>(data_dir / "adblock" / "filter_lists");
//   Result<std::uint64_t> lines = co_await engine->reload_from_dir();
//   ProxyServer::start(executor, settings, engine->holder(), stats);
//
// A reload reads and compiles on the blocking pool without any lock the
// proxy takes, then swaps the pointer in the holder; checks in flight finish
// on the engine they started with, and the old engine is freed after the
// swap, off the runtime's threads. Reloads take turns, so the engine in
// place always reflects the folder as the latest reload read it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/recent_requests.h"
#include "filter_engine/engine_holder.h"
#include "util/async_mutex.h"
#include "util/result.h"

namespace quorvel::adblock {

inline constexpr const char* kWhitelistRulesFile = "_custom_whitelist.txt";

// Lines as the loader reads and counts them (filter_engine's reader): a
// leading byte-order mark is dropped, a line ends at LF, CR LF or a lone CR,
// a final line end starts no further line.
std::vector<std::string_view> split_list_lines(std::string_view text);

// The most bytes of list text one engine build reads, all files together: a
// build holds its input several times over while it compiles, so a folder
// of oversized lists must not take the machine's memory.
inline constexpr std::uint64_t kMaxListsTotalBytes = std::uint64_t{128} << 20;

// What a build costs grows with its rules, not its bytes: 98 MiB of short
// rules is 7 million of them, and their build peaked at 3.8 GiB and kept
// 0.9 GiB. At its peak a build takes about 600 bytes per rule line (615 for
// the real lists, 591 for short synthetic rules: bench/adblock_reload), so
// these bounds keep one build under about 800 MiB. The Strict level's
// lists hold some 500,000 rule lines together, the largest under 150,000.
inline constexpr std::uint64_t kMaxRulesPerList = 500'000;
inline constexpr std::uint64_t kMaxRulesTotal = 1'200'000;

// What one engine build may read.
struct ListLimits {
  std::uint64_t max_total_bytes = kMaxListsTotalBytes;
  // Rule lines (count_list_rules) of one file, and of all files together.
  std::uint64_t max_rules_per_list = kMaxRulesPerList;
  std::uint64_t max_rules_total = kMaxRulesTotal;
};

// Lines (as the loader splits them) that are neither blank nor comments
// ("!") nor headers ("["): what a list's size in the engine follows.
std::uint64_t count_list_rules(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A list file left out of the builds for its rule count.
struct OversizedFile {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  std::uint64_t rules = 0;
};

class AdblockEngine {
 public:
  // Starts with an engine that blocks nothing; reads nothing from disk.
  // `write_file` replaces a whole file (default: write_file_atomically).
  // A build that would read more than `limits.max_total_bytes` or more than
  // `limits.max_rules_total` rule lines fails and leaves the engine in
  // place; a file of more than `limits.max_rules_per_list` rule lines is
  // left out of every build, and read again only once it has changed.
  explicit AdblockEngine(std::filesystem::path lists_dir,
                         std::function<Status(const std::filesystem::path&, std::string_view)> write_file = {},
                         ListLimits limits = {});

  const std::filesystem::path& lists_dir() const { return lists_dir_; }
  // The holder the proxy checks requests with.
  const std::shared_ptr<filter_engine::FilterEngineHolder>& holder() const { return holder_; }
  // Where the proxy samples what it checks; a reload answers these requests
  // on the new engine before swapping it in, so the compiles their rules
  // need happen on the reload's thread, not on a checking one.
  const std::shared_ptr<RecentRequests>& recent_requests() const { return recent_; }

  // Compiles every regular file of the folder (not "*.tmp", which a
  // download left unfinished; a file that is not UTF-8 or has too many
  // rules is skipped with a warning naming it) into one engine and swaps it
  // in. The number of lines fed to it; 0, with the engine unchanged, when
  // the folder is missing or holds no file. Fails ("Failed to read filter
  // lists directory", "Filter lists larger than N bytes together", "Filter
  // lists hold more than N rules together", or the build's failure) with
  // the engine unchanged.
  boost::asio::awaitable<Result<std::uint64_t>> reload_from_dir();

  // Writes the DNS-over-HTTPS rules file, replacing the one there.
  boost::asio::awaitable<Status> write_builtin_doh_rules();

  // Writes the exception file for `hosts` (host names in ASCII form,
  // already checked), or deletes it when there are none; creates the lists
  // folder when missing. Failures are logged. Does not reload.
  boost::asio::awaitable<void> write_whitelist_rules(std::vector<std::string> hosts);
  // write_whitelist_rules, then a reload (its failure is logged).
  boost::asio::awaitable<void> update_whitelist(std::vector<std::string> hosts);

 private:
  std::filesystem::path lists_dir_;
  std::shared_ptr<filter_engine::FilterEngineHolder> holder_;
  std::shared_ptr<RecentRequests> recent_;
  // Reloads take turns (the value is unused).
  std::shared_ptr<AsyncMutex<bool>> reload_turn_;
  std::function<Status(const std::filesystem::path&, std::string_view)> write_file_;
  ListLimits limits_;
  // Files found with too many rules, as they were then (size and time of
  // the last change): left out without being read again. Used under
  // `reload_turn_`.
  std::shared_ptr<std::vector<OversizedFile>> oversized_;
};

// The text of the exception file: "@@||host^" per host, joined by LF.
std::string whitelist_rules_text(const std::vector<std::string>& hosts);

}  // namespace quorvel::adblock
