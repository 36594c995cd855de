#include "tunnel/crypto_workers.h"

#include <algorithm>
#include <cstdlib>

#include "util/spin_watch.h"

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

CryptoWorkers::Ticket CryptoWorkers::submit_erased(std::size_t count, void* work, Call call) {
  Ticket ticket = 0;
  while (ticket < kMaxBatches && batches_[ticket].in_use) ++ticket;
  // More batches than tickets is a fault of the caller's, not a state to run in.
  if (ticket == kMaxBatches) std::abort();
  Batch& batch = batches_[ticket];
  batch.in_use = true;
  if (threads_.empty()) {
    batch.work = work;
    batch.call = call;
    batch.count = count;
    batch.remaining.store(count, std::memory_order_relaxed);
    return ticket;
  }
  bool wake = false;
  for (unsigned spins = 0;; ++spins) {
    std::unique_lock lock(mutex_);
    // A worker that claimed this batch's last use may still be taking (no
    // longer existing) indexes of it: the fields wait for it.
    if (batch.active.load(std::memory_order_acquire) != 0) {
      lock.unlock();
      if (spins > 64) std::this_thread::yield();
      continue;
    }
    // Entries with nothing left go first (this batch's last one among them),
    // so the queue holds at most one entry per unfinished batch.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queued_; ++i) {
      Batch* b = queue_[i];
      if (b->next.load(std::memory_order_relaxed) < b->count) queue_[kept++] = b;
    }
    queued_ = kept;
    batch.work = work;
    batch.call = call;
    batch.count = count;
    batch.next.store(0, std::memory_order_relaxed);
    batch.remaining.store(count, std::memory_order_relaxed);
    // An empty batch is done as it stands. Its fields are still set here,
    // under the lock: a worker may be reading them from an old entry.
    if (count == 0) break;
    queue_[queued_++] = &batch;
    submitted_.fetch_add(1, std::memory_order_release);
    wake = watching_ == 0 && sleeping_ > 0;
    break;
  }
  if (wake) wake_.notify_one();
  return ticket;
}

bool CryptoWorkers::done(Ticket ticket) const {
  return batches_[ticket].remaining.load(std::memory_order_acquire) == 0;
}

void CryptoWorkers::finish(Ticket ticket) {
  Batch& batch = batches_[ticket];
  if (!batch.in_use) return;
  const std::size_t count = batch.count;
  if (count > 0 && threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) batch.call(batch.work, i, caller_cipher_);
  } else if (count > 0) {
    take_slices(batch, batch.work, batch.call, count, caller_cipher_);
    // What is left is in the hands of workers that are at it right now: a
    // short wait, never one for a worker that is still asleep.
    for (unsigned spins = 0; batch.remaining.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins > 64) std::this_thread::yield();
    }
  }
  batch.remaining.store(0, std::memory_order_relaxed);
  batch.in_use = false;
}

void CryptoWorkers::take_slices(Batch& batch, void* work, Call call, std::size_t count,
                                wireguard::TransportCipher& cipher) {
  for (;;) {
    const std::size_t begin = batch.next.fetch_add(kSlice, std::memory_order_relaxed);
    if (begin >= count) return;
    const std::size_t end = std::min(count, begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) call(work, i, cipher);
    batch.remaining.fetch_sub(end - begin, std::memory_order_acq_rel);
  }
}

CryptoWorkers::Batch* CryptoWorkers::claim_queued() {
  std::size_t kept = 0;
  Batch* found = nullptr;
  for (std::size_t i = 0; i < queued_; ++i) {
    Batch* b = queue_[i];
    if (b->next.load(std::memory_order_relaxed) >= b->count) continue;
    if (!found) found = b;
    queue_[kept++] = b;
  }
  queued_ = kept;
  if (found) found->active.fetch_add(1, std::memory_order_relaxed);
  return found;
}

bool CryptoWorkers::watch(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t seen = submitted_.load(std::memory_order_acquire);
  ++watching_;
  lock.unlock();
  const bool more = spin_watch(kWatch, [&] { return submitted_.load(std::memory_order_acquire) != seen; });
  lock.lock();
  --watching_;
  return more;
}

void CryptoWorkers::work_loop(std::size_t self) {
  wireguard::TransportCipher& cipher = *ciphers_[self];
  std::unique_lock lock(mutex_);
  while (!closing_) {
    Batch* batch = claim_queued();
    if (batch == nullptr) {
      // The pool may have begun closing while this worker watched.
      if (watch(lock) || closing_) continue;
      sleeping_now_.store(++sleeping_, std::memory_order_relaxed);
      wake_.wait(lock);
      sleeping_now_.store(--sleeping_, std::memory_order_relaxed);
      continue;
    }
    void* work = batch->work;
    Call call = batch->call;
    const std::size_t count = batch->count;
    lock.unlock();
    take_slices(*batch, work, call, count, cipher);
    batch->active.fetch_sub(1, std::memory_order_release);
    lock.lock();
  }
}

}  // namespace quorvel::tunnel
