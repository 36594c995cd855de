#include "adblock/adblock_engine.h"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <system_error>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "adblock/builtin_lists.h"
#include "filter_engine/filter_engine.h"
#include "filter_engine/filter_set.h"
#include "filter_engine/request.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/log.h"

namespace quorvel::adblock {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const log::Logger kLog{"quorvel_client_lib::adblock::engine"};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

struct Build {
  std::optional<AppError> error;
  std::shared_ptr<const filter_engine::FilterEngine> engine;  // null: nothing to swap
  std::uint64_t total_rules = 0;
};

AppError too_large(std::uint64_t limit) {
  return AppError::other("Filter lists larger than " + std::to_string(limit) + " bytes together");
}

AppError too_many_rules(std::uint64_t limit) {
  return AppError::other("Filter lists hold more than " + std::to_string(limit) + " rules together");
}

// A file left out earlier that has not changed since.
const OversizedFile* known_oversized(const std::vector<OversizedFile>& known, const fs::path& path) {
  for (const auto& f : known) {
    if (f.path != path) continue;
    std::error_code size_ec, time_ec;
    const auto size = fs::file_size(path, size_ec);
    const auto modified = fs::last_write_time(path, time_ec);
    if (!size_ec && !time_ec && size == f.size && modified == f.modified) return &f;
  }
  return nullptr;
}

void warn_oversized(const fs::path& path, std::uint64_t rules, std::uint64_t limit) {
  kLog.warn("Filter list has too many rules, left out of the engine",
            {{"file", path.string()}, {"rules", rules}, {"limit", limit}});
}

// Reads and compiles on the calling (blocking) thread. `oversized` holds
// the files left out for their rule count; it is brought up to date.
Build build_from_dir(const fs::path& dir, const ListLimits& limits, std::vector<OversizedFile>& oversized) {
  Build out;
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) {
    kLog.warn("Filter lists directory does not exist", {{"dir", dir.string()}});
    return out;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    out.error = AppError::other("Failed to read filter lists directory: " + ec.message());
    return out;
  }
  const std::uint64_t max_total_bytes = limits.max_total_bytes;
  std::vector<std::string> texts;
  std::vector<OversizedFile> still_oversized;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_rule_lines = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;  // follows links
    // A download writes its ".tmp" first: it may be half written.
    if (ends_with(path.filename().string(), ".tmp")) continue;
    // Found too large before and unchanged since: not read again.
    if (const OversizedFile* known = known_oversized(oversized, path)) {
      warn_oversized(path, known->rules, limits.max_rules_per_list);
      still_oversized.push_back(*known);
      continue;
    }
    // Judged by the size before the read, so an oversized file is never
    // read at all, and by what was read, should a file grow meanwhile.
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);
    if (!size_ec && size > max_total_bytes - total_bytes) {
      kLog.warn("Filter lists too large, engine not rebuilt", {{"file", path.string()}, {"limit", max_total_bytes}});
      out.error = too_large(max_total_bytes);
      return out;
    }
    std::error_code time_ec;
    const auto modified = fs::last_write_time(path, time_ec);
    auto text = read_whole_file(path);
    if (!text) {
      kLog.warn("Failed to read filter list, skipping", {{"file", path.string()}, {"error", "cannot read file"}});
      continue;
    }
    if (!is_valid_utf8(*text)) {
      kLog.warn("Failed to read filter list, skipping",
                {{"file", path.string()}, {"error", "stream did not contain valid UTF-8"}});
      continue;
    }
    if (text->size() > max_total_bytes - total_bytes) {
      kLog.warn("Filter lists too large, engine not rebuilt", {{"file", path.string()}, {"limit", max_total_bytes}});
      out.error = too_large(max_total_bytes);
      return out;
    }
    // The rules decide what the build costs: a list with too many is left
    // out (the others still load), the lists together past their bound
    // keep the engine as it is.
    const std::uint64_t rules = count_list_rules(*text);
    if (rules > limits.max_rules_per_list) {
      warn_oversized(path, rules, limits.max_rules_per_list);
      if (!size_ec && !time_ec) still_oversized.push_back({path, size, modified, rules});
      continue;
    }
    if (rules > limits.max_rules_total - total_rule_lines) {
      kLog.warn("Filter lists hold too many rules together, engine not rebuilt",
                {{"file", path.string()}, {"rules", total_rule_lines + rules}, {"limit", limits.max_rules_total}});
      oversized = std::move(still_oversized);
      out.error = too_many_rules(limits.max_rules_total);
      return out;
    }
    total_rule_lines += rules;
    total_bytes += text->size();
    kLog.info("Loaded filter list", {{"file", path.string()}, {"rules", split_list_lines(*text).size()}});
    texts.push_back(std::move(*text));
  }
  oversized = std::move(still_oversized);
  if (ec) {
    out.error = AppError::other(ec.message());
    return out;
  }
  if (texts.empty()) return out;

  filter_engine::FilterSet set(/*debug=*/true);
  for (const auto& text : texts) {
    auto lines = split_list_lines(text);
    (void)set.add_filters(lines, {});
    out.total_rules += lines.size();
  }
  auto built = filter_engine::FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  if (!built) {
    out.error = AppError::other("Failed to build filter engine: " + built.error().message);
    return out;
  }
  out.engine = std::make_shared<const filter_engine::FilterEngine>(std::move(built.value()));
  return out;
}

// Answers the sampled requests once on a new engine, so that the rules they
// reach are compiled before any checking thread sees the engine.
void warm_up(const filter_engine::FilterEngine& engine, const std::vector<RecentRequests::Entry>& requests) {
  for (const auto& r : requests) {
    if (auto request = filter_engine::FilterRequest::create(r.url, r.source_url, r.request_type))
      (void)engine.check_network_request(*request);
  }
}

}  // namespace

std::vector<std::string_view> split_list_lines(std::string_view text) {
  return filter_engine::split_list_lines(text);
}

std::uint64_t count_list_rules(std::string_view text) {
  // The lines of split_list_lines, without holding them.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t\f\v");
    if (first != std::string_view::npos && line[first] != '!' && line[first] != '[') ++count;
    start = end + 1;
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return count;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

std::string whitelist_rules_text(const std::vector<std::string>& hosts) {
  std::string text;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) text += '\n';
    text += "@@||" + hosts[i] + "^";
  }
  return text;
}

AdblockEngine::AdblockEngine(fs::path lists_dir,
                             std::function<Status(const fs::path&, std::string_view)> write_file,
                             ListLimits limits)
    : lists_dir_(std::move(lists_dir)),
      holder_(std::make_shared<filter_engine::FilterEngineHolder>()),
      recent_(std::make_shared<RecentRequests>()),
      reload_turn_(std::make_shared<AsyncMutex<bool>>(false)),
      write_file_(std::move(write_file)),
      limits_(limits),
      oversized_(std::make_shared<std::vector<OversizedFile>>()) {
  if (!write_file_) {
    write_file_ = [](const fs::path& path, std::string_view text) { return write_file_atomically(path, text); };
  }
}

asio::awaitable<Result<std::uint64_t>> AdblockEngine::reload_from_dir() {
  auto turn = co_await reload_turn_->lock();
  auto dir = lists_dir_;
  auto recent = recent_;
  auto read_and_build = [dir, recent, limits = limits_, oversized = oversized_] {
    Build built = build_from_dir(dir, limits, *oversized);
    if (built.engine) warm_up(*built.engine, recent->snapshot());
    return built;
  };
  Build built = co_await run_blocking(BlockingKind::Files, read_and_build);
  if (built.error) co_return *built.error;
  if (!built.engine) co_return std::uint64_t{0};
  auto old = holder_->replace(std::move(built.engine));
  kLog.info("Adblock engine loaded with filter rules", {{"total_rules", built.total_rules}});
  // The old engine may be large: it is freed on the pool, after the swap.
  // Its pages stay in the allocator's arenas (one per pool thread that
  // built or checked with it) unless given back, which is what made every
  // switch of ad blocking on and off cost about a megabyte for good.
  auto release = [old = std::move(old)]() mutable {
    old.reset();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  };
  co_await run_blocking(BlockingKind::Files, release);
  co_return built.total_rules;
}

asio::awaitable<Status> AdblockEngine::write_builtin_doh_rules() {
  auto path = lists_dir_ / kBuiltinDohRulesFile;
  auto write = write_file_;
  auto job = [write, path]() { return write(path, kBuiltinDohRules); };
  co_return co_await run_blocking(BlockingKind::Files, job);
}

asio::awaitable<void> AdblockEngine::write_whitelist_rules(std::vector<std::string> hosts) {
  auto dir = lists_dir_;
  auto write = write_file_;
  auto job = [dir, write, hosts = std::move(hosts)]() {
    const fs::path path = dir / kWhitelistRulesFile;
    if (hosts.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
      return;
    }
    // A change made before any list was downloaded still applies.
    std::error_code ec;
    fs::create_directories(dir, ec);
    Status written = ec ? Status(AppError::other(ec.message())) : write(path, whitelist_rules_text(hosts));
    if (!written) kLog.warn("Failed to write whitelist to disk", {{"error", written.error()}});
  };
  co_await run_blocking(BlockingKind::Files, job);
}

asio::awaitable<void> AdblockEngine::update_whitelist(std::vector<std::string> hosts) {
  co_await write_whitelist_rules(std::move(hosts));
  auto reloaded = co_await reload_from_dir();
  if (!reloaded) kLog.warn("Failed to reload engine after updating whitelist", {{"error", reloaded.error()}});
}

}  // namespace quorvel::adblock
