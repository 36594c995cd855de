/*
 * Keeps the proxy's counters and a bounded ring of recent entries, and formats them as JSON. The
 * record functions spawn detached coroutines that take the write lock and call count_allowed or
 * count_blocked. Those bump the counters and, for blocked requests or while debug logging is on,
 * turn the request into a ring entry: URLs cut to the limit, every field made valid UTF-8, and a
 * UTC timestamp added. Readers walk the ring from ring_head_, wrapping modulo the capacity.
 */
#include "adblock/stats.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>

namespace quorvel::adblock {

namespace {

// Continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The tightened second-byte bounds reject overlong forms after E0 and F0, surrogates after ED,
  // and code points above U+10FFFF after F4. C0, C1 and F5 to FF never lead.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, so each of its bytes is
  // replaced separately.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (!is_continuation(byte(i + k))) return 0;
  return length;
}

// Entries are served as JSON, which holds only UTF-8 text: a byte that does
// not belong to a well-formed sequence becomes U+FFFD.
std::string as_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    // Only one byte is consumed on failure, so the three bytes ED A0 80 of a surrogate become
    // three replacement characters.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

BlockedRequest make_entry(std::string_view url, std::string_view source_url, std::string_view request_type,
                          std::optional<std::string> filter_rule, std::chrono::system_clock::time_point now) {
  BlockedRequest entry;
  // Truncation happens before the UTF-8 repair; the request type and rule are repaired but never
  // shortened.
  entry.url = as_utf8(truncate_for_stats(url, AdblockStats::kUrlLimit));
  entry.source_url = as_utf8(truncate_for_stats(source_url, AdblockStats::kUrlLimit));
  entry.request_type = as_utf8(request_type);
  if (filter_rule) entry.filter_rule = as_utf8(*filter_rule);
  entry.timestamp = rfc3339_timestamp(now);
  return entry;
}

}  // namespace

json::Json BlockedRequest::to_json() const {
  json::Json out = json::Json::object();
  out["url"] = url;
  out["source_url"] = source_url;
  out["request_type"] = request_type;
  out["filter_rule"] = filter_rule ? json::Json(*filter_rule) : json::Json(nullptr);
  out["timestamp"] = timestamp;
  return out;
}

AdblockStats::AdblockStats() : ring_(kRingCapacity) {}

SharedAdblockStats AdblockStats::create() { return std::make_shared<AsyncRwLock<AdblockStats>>(); }

void AdblockStats::push(BlockedRequest entry) {
  // When the ring is full, the new entry overwrites the oldest one at ring_head_ and the head
  // moves on (head 0 becomes 1), while the size stays at 100.
  if (ring_size_ == kRingCapacity) {
    ring_[ring_head_] = std::move(entry);
    ring_head_ = (ring_head_ + 1) % kRingCapacity;
    return;
  }
  // Until the ring is full, each entry goes just past the newest one, at head plus size modulo the
  // capacity.
  ring_[(ring_head_ + ring_size_) % kRingCapacity] = std::move(entry);
  ++ring_size_;
}

void AdblockStats::count_allowed(std::string_view url, std::string_view source_url, std::string_view request_type,
                                 std::chrono::system_clock::time_point now) {
  ++requests_total_;
  // The total always rises, but allowed requests enter the ring only while debug logging is on.
  if (debug_logging_enabled_) push(make_entry(url, source_url, request_type, std::nullopt, now));
}

void AdblockStats::count_blocked(std::string_view url, std::string_view source_url, std::string_view request_type,
                                 std::optional<std::string> filter_rule, std::chrono::system_clock::time_point now) {
  ++requests_total_;
  ++requests_blocked_;
  // A fixed estimate per block, not a measured size.
  bytes_saved_ += kBytesPerBlock;
  push(make_entry(url, source_url, request_type, std::move(filter_rule), now));
}

void AdblockStats::set_debug_logging(bool enabled) {
  debug_logging_enabled_ = enabled;
  if (!enabled) {
    ring_head_ = 0;
    ring_size_ = 0;
    for (auto& slot : ring_) slot = {};
  }
}

void AdblockStats::reset() {
  requests_total_ = 0;
  requests_blocked_ = 0;
  bytes_saved_ = 0;
  ring_head_ = 0;
  ring_size_ = 0;
  for (auto& slot : ring_) slot = {};
}

double AdblockStats::block_rate_percent() const {
  if (requests_total_ == 0) return 0.0;
  const double rate = static_cast<double>(requests_blocked_) / static_cast<double>(requests_total_);
  // Rounds to two decimals. One blocked request of 3 gives 0.3333…, times 10000 is 3333.33,
  // rounded to 3333, so the result is 33.33.
  return std::round(rate * 100.0 * 100.0) / 100.0;
}

std::vector<BlockedRequest> AdblockStats::recent_blocked() const {
  std::vector<BlockedRequest> out;
  out.reserve(ring_size_);
  // Copies entries oldest first, starting at ring_head_ and wrapping at the capacity.
  for (std::size_t i = 0; i < ring_size_; ++i) out.push_back(ring_[(ring_head_ + i) % kRingCapacity]);
  return out;
}

json::Json AdblockStats::snapshot() const {
  json::Json out = json::Json::object();
  out["requests_total"] = requests_total_;
  out["requests_blocked"] = requests_blocked_;
  out["bytes_saved"] = bytes_saved_;
  out["block_rate_percent"] = block_rate_percent();
  json::Json recent = json::Json::array();
  for (std::size_t i = 0; i < ring_size_; ++i) recent.push_back(ring_[(ring_head_ + i) % kRingCapacity].to_json());
  out["recent_blocked"] = std::move(recent);
  out["debug_logging_enabled"] = debug_logging_enabled_;
  return out;
}

void record_request(const boost::asio::any_io_executor& executor, SharedAdblockStats stats, std::string url,
                    std::string source_url, std::string request_type) {
  // The lambda takes its strings as parameters, not captures, so they live in the coroutine frame
  // after the caller has returned. The write guard is held until the count is done.
  boost::asio::co_spawn(
      executor,
      [](SharedAdblockStats stats, std::string url, std::string source_url,
         std::string request_type) -> boost::asio::awaitable<void> {
        auto store = co_await stats->write();
        store->count_allowed(url, source_url, request_type, std::chrono::system_clock::now());
      }(std::move(stats), std::move(url), std::move(source_url), std::move(request_type)),
      boost::asio::detached);
}

void record_blocked(const boost::asio::any_io_executor& executor, SharedAdblockStats stats, std::string url,
                    std::string source_url, std::string request_type, std::optional<std::string> filter_rule) {
  boost::asio::co_spawn(
      executor,
      [](SharedAdblockStats stats, std::string url, std::string source_url, std::string request_type,
         std::optional<std::string> filter_rule) -> boost::asio::awaitable<void> {
        auto store = co_await stats->write();
        store->count_blocked(url, source_url, request_type, std::move(filter_rule), std::chrono::system_clock::now());
      }(std::move(stats), std::move(url), std::move(source_url), std::move(request_type), std::move(filter_rule)),
      boost::asio::detached);
}

std::string truncate_for_stats(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string rfc3339_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring, not truncating, keeps the fraction non-negative for times before the epoch.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // For example, 500 ms gives .500, 1 µs gives .000001, and 123456700 ns gives .123456700.
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

}  // namespace quorvel::adblock
