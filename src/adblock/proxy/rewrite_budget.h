// RewriteBudget: the bytes that all HTML rewrites of the process may hold
// at once (bodies as received, decoded pages and their rewritten copies).
// A small compressed page can decode to tens of megabytes, and a browser
// opens dozens of connections to one site: without a shared ceiling one
// site could take the proxy to gigabytes. A rewrite that cannot reserve
// what it needs passes its page through unrewritten, as an oversized page.
// One page holds at most half of it, so that another always fits beside
// the largest.
//
//   RewriteReservation held(budget);
//   if (!held.grow(chunk.size())) ... pass the page through ...
//   ...                                       // released when `held` ends
//
// What is counted is what the rewrites ask the allocator for; its block
// headers, page rounding and the freed blocks its arenas keep come on top
// (1-4 MiB over 128 MiB under a storm of large pages). Reservations
// therefore stop 1/16 short of the limit, so that the limit bounds what the
// process grows by, not only what the rewrites asked for.
//
// Reservations are atomic counters, safe from any thread. After a large
// rewrite, memory the allocator keeps is handed back to the system (at most
// once a second), so that a burst of big pages does not leave the proxy
// holding their peak.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>

namespace quorvel::adblock::proxy {

class RewriteBudget {
 public:
  // 128 MiB: one decoded page at the 64 MiB decode limit, rewritten, or
  // many ordinary pages at once.
  static constexpr std::size_t kDefaultLimit = std::size_t{128} << 20;

  explicit RewriteBudget(std::size_t limit = kDefaultLimit);

  // The one budget of the process that the product's proxy uses.
  static const std::shared_ptr<RewriteBudget>& process();

  // False when the others hold too much for `bytes` more (noted as a
  // refusal), or `bytes` exceed what the whole budget may hold.
  bool try_reserve(std::size_t bytes);
  // Whether a reservation was refused for want of room within `window`
  // (pages that hold long give theirs up then).
  bool refused_within(std::chrono::steady_clock::duration window) const;
  // Counts bytes already taken, even past the limit (until released, every
  // try_reserve() fails).
  void force(std::size_t bytes);
  void release(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The most held at once so far.
  std::size_t peak_held() const { return peak_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // The most that reservations may reach: the limit less the allocator's share.
  std::size_t reservable() const { return limit_ - limit_ / 16; }
  std::size_t page_limit() const { return limit_ / 2; }

  // Called when a rewrite that held `peak` bytes ended.
  void rewrite_ended(std::size_t peak);

 private:
  void note_peak(std::size_t held);

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<long long> last_trim_ms_{0};
  std::atomic<long long> last_refusal_ms_{std::numeric_limits<long long>::min()};
};

// What one rewrite holds of a budget; gives it all back when destroyed.
class RewriteReservation {
 public:
  explicit RewriteReservation(std::shared_ptr<RewriteBudget> budget) : budget_(std::move(budget)) {}
  RewriteReservation(RewriteReservation&& other) noexcept
      : budget_(std::move(other.budget_)), held_(other.held_), peak_(other.peak_) {
    other.held_ = other.peak_ = 0;
  }
  RewriteReservation& operator=(RewriteReservation&&) = delete;
  ~RewriteReservation() { release_all(); }

  // False (and nothing reserved) when the budget cannot spare `bytes` more,
  // or they would take this page past its share.
  bool grow(std::size_t bytes);
  // Counts bytes already taken whether or not they fit.
  void force(std::size_t bytes);
  void shrink(std::size_t bytes);
  void release_all();
  // Releases everything and lets the budget hand memory back after a large
  // rewrite: called on the rewrite's own thread, once the page is done.
  void end();
  // The same, but `bytes` stay counted (what the rewrite hands on, until it
  // is sent).
  void keep_only(std::size_t bytes);
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<RewriteBudget> budget_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace quorvel::adblock::proxy
