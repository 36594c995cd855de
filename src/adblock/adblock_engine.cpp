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

// Reads and compiles on the calling (blocking) thread.
Build build_from_dir(const fs::path& dir, std::uint64_t max_total_bytes) {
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
  std::vector<std::string> texts;
  std::uint64_t total_bytes = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;  // follows links
    // A download writes its ".tmp" first: it may be half written.
    if (ends_with(path.filename().string(), ".tmp")) continue;
    // Judged by the size before the read, so an oversized file is never
    // read at all, and by what was read, should a file grow meanwhile.
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);
    if (!size_ec && size > max_total_bytes - total_bytes) {
      kLog.warn("Filter lists too large, engine not rebuilt", {{"file", path.string()}, {"limit", max_total_bytes}});
      out.error = too_large(max_total_bytes);
      return out;
    }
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
    total_bytes += text->size();
    kLog.info("Loaded filter list", {{"file", path.string()}, {"rules", split_list_lines(*text).size()}});
    texts.push_back(std::move(*text));
  }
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
                             std::uint64_t max_total_bytes)
    : lists_dir_(std::move(lists_dir)),
      holder_(std::make_shared<filter_engine::FilterEngineHolder>()),
      recent_(std::make_shared<RecentRequests>()),
      reload_turn_(std::make_shared<AsyncMutex<bool>>(false)),
      write_file_(std::move(write_file)),
      max_total_bytes_(max_total_bytes) {
  if (!write_file_) {
    write_file_ = [](const fs::path& path, std::string_view text) { return write_file_atomically(path, text); };
  }
}

asio::awaitable<Result<std::uint64_t>> AdblockEngine::reload_from_dir() {
  auto turn = co_await reload_turn_->lock();
  auto dir = lists_dir_;
  auto recent = recent_;
  auto read_and_build = [dir, recent, limit = max_total_bytes_] {
    Build built = build_from_dir(dir, limit);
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
