#include "tunnel/crypto_workers.h"

#include <algorithm>
#include <utility>

namespace quorvel::tunnel {

CryptoWorkers::CryptoWorkers(std::size_t threads) {
  ciphers_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) ciphers_.push_back(std::make_unique<wireguard::TransportCipher>());
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work_loop(i); });
}

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CryptoWorkers::start_erased(std::size_t count, void* work, Call call) {
  started_work_ = work;
  started_call_ = call;
  started_count_ = count;
  if (count == 0 || threads_.empty()) return;
  for (unsigned spins = 0;; ++spins) {
    std::unique_lock lock(mutex_);
    // A worker that woke too late for the last batch may still be taking
    // (no longer existing) indexes of it: the batch fields wait for it.
    if (active_.load(std::memory_order_acquire) != 0) {
      lock.unlock();
      if (spins > 64) std::this_thread::yield();
      continue;
    }
    work_ = work;
    call_ = call;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    remaining_.store(count, std::memory_order_relaxed);
    ++generation_;
    break;
  }
  wake_.notify_all();
}

void CryptoWorkers::finish() {
  const std::size_t count = std::exchange(started_count_, 0);
  if (count == 0) return;
  if (threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) started_call_(started_work_, i, caller_cipher_);
    return;
  }
  take_slices(started_work_, started_call_, count, caller_cipher_);
  // What is left is in the hands of workers that are at it right now: a
  // short wait, never one for a worker that is still asleep.
  for (unsigned spins = 0; remaining_.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins > 64) std::this_thread::yield();
  }
}

void CryptoWorkers::take_slices(void* work, Call call, std::size_t count, wireguard::TransportCipher& cipher) {
  for (;;) {
    const std::size_t begin = next_.fetch_add(kSlice, std::memory_order_relaxed);
    if (begin >= count) return;
    const std::size_t end = std::min(count, begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) call(work, i, cipher);
    remaining_.fetch_sub(end - begin, std::memory_order_acq_rel);
  }
}

void CryptoWorkers::work_loop(std::size_t self) {
  wireguard::TransportCipher& cipher = *ciphers_[self];
  std::uint64_t seen = 0;
  for (;;) {
    void* work = nullptr;
    Call call = nullptr;
    std::size_t count = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || generation_ != seen; });
      if (closing_) return;
      seen = generation_;
      work = work_;
      call = call_;
      count = count_;
      active_.fetch_add(1, std::memory_order_relaxed);
    }
    take_slices(work, call, count, cipher);
    active_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace quorvel::tunnel
