// AdblockStats: what the intercepting proxy has seen since the process
// started: request and block counts, an estimate of bytes saved and a ring
// of the 100 most recent blocked requests (allowed ones too while debug
// logging is on). Kept in memory only.
//
//   SharedAdblockStats stats = AdblockStats::create();
//   record_blocked(executor, stats, url, referer, "script", rule);  // not awaited
//   auto view = co_await stats->read();
//   json::Json snapshot = view->snapshot();
//
// The store lives behind one asynchronous read-write lock. The proxy never
// takes that lock itself: each request posts one short task (record_request
// or record_blocked) that takes the write side after the request has moved
// on, so counting never delays an answer and the counters may lag by a
// moment.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/async_rw_lock.h"
#include "util/json.h"

namespace quorvel::adblock {

// One ring entry; fields in the order of its JSON keys.
struct BlockedRequest {
  std::string url;         // at most 200 bytes plus "..."
  std::string source_url;  // the referer or empty, shortened the same way
  std::string request_type;
  std::optional<std::string> filter_rule;  // absent for allowed requests
  std::string timestamp;                   // RFC 3339, "+00:00"

  json::Json to_json() const;
  friend bool operator==(const BlockedRequest&, const BlockedRequest&) = default;
};

class AdblockStats;
using SharedAdblockStats = std::shared_ptr<AsyncRwLock<AdblockStats>>;

class AdblockStats {
 public:
  static constexpr std::size_t kRingCapacity = 100;
  static constexpr std::size_t kUrlLimit = 200;
  static constexpr std::uint64_t kBytesPerBlock = 10'000;

  AdblockStats();
  // A new store behind its own lock: counters 0, empty ring, debug off.
  static SharedAdblockStats create();

  // The work of the two record tasks, under the write side. `now` is the
  // moment written into the entry.
  void count_allowed(std::string_view url, std::string_view source_url, std::string_view request_type,
                     std::chrono::system_clock::time_point now);
  void count_blocked(std::string_view url, std::string_view source_url, std::string_view request_type,
                     std::optional<std::string> filter_rule, std::chrono::system_clock::time_point now);

  // Switching off also empties the ring (blocked entries included).
  void set_debug_logging(bool enabled);
  bool debug_logging_enabled() const { return debug_logging_enabled_; }
  // Counters to 0 and the ring emptied; the debug flag stays.
  void reset();

  std::uint64_t requests_total() const { return requests_total_; }
  std::uint64_t requests_blocked() const { return requests_blocked_; }
  std::uint64_t bytes_saved() const { return bytes_saved_; }
  // blocked / total as a percentage with at most two decimals (halves away
  // from zero); 0 when nothing was seen.
  double block_rate_percent() const;
  // Oldest first.
  std::vector<BlockedRequest> recent_blocked() const;

  // {"requests_total", "requests_blocked", "bytes_saved",
  //  "block_rate_percent", "recent_blocked", "debug_logging_enabled"}
  json::Json snapshot() const;

 private:
  void push(BlockedRequest entry);

  std::uint64_t requests_total_ = 0;
  std::uint64_t requests_blocked_ = 0;
  std::uint64_t bytes_saved_ = 0;
  // A fixed ring of kRingCapacity slots: `ring_head_` is the oldest entry.
  std::vector<BlockedRequest> ring_;
  std::size_t ring_head_ = 0;
  std::size_t ring_size_ = 0;
  bool debug_logging_enabled_ = false;
};

// The record tasks: spawned on `executor` and not awaited. They take the
// write side of the store's lock themselves.
void record_request(const boost::asio::any_io_executor& executor, SharedAdblockStats stats, std::string url,
                    std::string source_url, std::string request_type);
void record_blocked(const boost::asio::any_io_executor& executor, SharedAdblockStats stats, std::string url,
                    std::string source_url, std::string request_type, std::optional<std::string> filter_rule);

// `text` cut to the longest prefix of at most `limit` bytes that ends on a
// UTF-8 character boundary, followed by "..."; unchanged when it fits.
std::string truncate_for_stats(std::string_view text, std::size_t limit);

// UTC in RFC 3339 with "T" and "+00:00"; the fraction has 3, 6 or 9 digits,
// the fewest that show the time exactly, and is left out when zero
// ("2025-03-01T09:15:02.123456700+00:00").
std::string rfc3339_timestamp(std::chrono::system_clock::time_point time);

}  // namespace quorvel::adblock
