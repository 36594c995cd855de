#include "adblock/proxy/rewrite_budget.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvel::adblock::proxy {

namespace {
// Rewrites below this leave too little behind to be worth a trim.
constexpr std::size_t kTrimAfterBytes = std::size_t{4} << 20;
constexpr long long kTrimIntervalMs = 1000;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

RewriteBudget::RewriteBudget(std::size_t limit) : limit_(limit) {
#if defined(__GLIBC__)
  // glibc serves blocks below a threshold from its arenas and, once a large
  // block was freed, raises that threshold up to 32 MiB: the rewrites'
  // buffers (bodies, encoded copies: hundreds of KiB to MiB each, on several
  // threads' arenas) then stay with the process after they are freed, well
  // past what the budget counts as held. A fixed threshold maps each such
  // block on its own and gives it back when it is freed.
  static std::once_flag fixed;
  std::call_once(fixed, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
#endif
}

const std::shared_ptr<RewriteBudget>& RewriteBudget::process() {
  static const auto budget = std::make_shared<RewriteBudget>();
  return budget;
}

bool RewriteBudget::try_reserve(std::size_t bytes) {
  const std::size_t most = reservable();
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > most) return false;
    if (held > most - bytes) {
      last_refusal_ms_.store(now_ms(), std::memory_order_relaxed);
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  note_peak(held + bytes);
  return true;
}

bool RewriteBudget::refused_within(std::chrono::steady_clock::duration window) const {
  const long long last = last_refusal_ms_.load(std::memory_order_relaxed);
  return last != std::numeric_limits<long long>::min() &&
         now_ms() - last <= std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
}

void RewriteBudget::force(std::size_t bytes) {
  note_peak(held_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void RewriteBudget::release(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

void RewriteBudget::note_peak(std::size_t held) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void RewriteBudget::rewrite_ended(std::size_t peak) {
  if (peak < kTrimAfterBytes) return;
  const long long now = now_ms();
  long long last = last_trim_ms_.load(std::memory_order_relaxed);
  if (now - last < kTrimIntervalMs) return;
  if (!last_trim_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
#if defined(__GLIBC__)
  // glibc keeps freed chunks below its mmap threshold (which grows up to
  // 32 MiB after large frees) in its arenas; hand them back.
  malloc_trim(0);
#endif
}

bool RewriteReservation::grow(std::size_t bytes) {
  if (!budget_ || held_ + bytes > budget_->page_limit() || !budget_->try_reserve(bytes)) return false;
  held_ += bytes;
  if (held_ > peak_) peak_ = held_;
  return true;
}

void RewriteReservation::force(std::size_t bytes) {
  if (!budget_) return;
  budget_->force(bytes);
  held_ += bytes;
  if (held_ > peak_) peak_ = held_;
}

void RewriteReservation::shrink(std::size_t bytes) {
  if (!budget_) return;
  bytes = std::min(bytes, held_);
  budget_->release(bytes);
  held_ -= bytes;
}

void RewriteReservation::release_all() {
  if (!budget_) return;
  if (held_ > 0) budget_->release(held_);
  held_ = 0;
}

void RewriteReservation::keep_only(std::size_t bytes) {
  if (!budget_) return;
  bytes = std::min(bytes, held_);
  budget_->release(held_ - bytes);
  held_ = bytes;
  if (peak_ > 0) budget_->rewrite_ended(peak_);
  peak_ = 0;
}

void RewriteReservation::end() {
  release_all();
  if (budget_ && peak_ > 0) budget_->rewrite_ended(peak_);
  peak_ = 0;
}

}  // namespace quorvel::adblock::proxy
