// CryptoWorkers: a small fixed pool of threads that share the cipher work of
// batches of packets with the thread that hands them over.
//
//   CryptoWorkers workers(3);
//   workers.run(count, [&](std::size_t i, wireguard::TransportCipher& cipher) { cipher.seal(jobs[i]); });
//
// run() hands out the indexes [0, count) in small slices to the workers and
// to the calling thread, and returns once every index is done. Each thread
// (the caller included) has a cipher of its own, so no cipher context is
// shared. Nothing is allocated per call: the work is passed by reference.
//
// submit() and finish(ticket) are run() in two halves, for up to kMaxBatches
// batches at once: the caller goes on reading and cutting the next batches
// while the workers encrypt the earlier ones, and finishes them in the order
// it needs them. Idle workers join the oldest batch that still has indexes
// nobody took, so batches tend to complete in the order they were handed
// over. finish() takes over what no worker has taken yet and returns once
// every index is done; the work must stay alive until then.
//
// Waking a sleeping thread is a system call that costs the caller tens of
// microseconds on a virtual machine, more than sealing a few packets. So a
// worker that runs out of work watches for more for a short while before it
// sleeps, and submit() wakes a sleeper only when no worker is watching: at a
// steady rate the batches are taken by workers that never slept, and a
// second worker is woken only once the first has more than it can take.
// All calls but the constructor and destructor come from one thread, the
// caller.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnel/wireguard/tunnel.h"

namespace quorvel::tunnel {

class CryptoWorkers {
 public:
  static constexpr std::size_t kMaxBatches = 8;
  using Ticket = std::size_t;

  explicit CryptoWorkers(std::size_t threads);
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  std::size_t threads() const { return threads_.size(); }

  // The calling thread's own cipher, for work it does alone.
  wireguard::TransportCipher& caller_cipher() { return caller_cipher_; }

  template <typename Work>
  void run(std::size_t count, Work& work) {
    finish(submit(count, work));
  }

  // Hands a batch over. At most kMaxBatches may be unfinished at once.
  template <typename Work>
  Ticket submit(std::size_t count, Work& work) {
    return submit_erased(count, &work, [](void* w, std::size_t i, wireguard::TransportCipher& c) {
      (*static_cast<Work*>(w))(i, c);
    });
  }
  // Some worker is awake (at work or watching for more): a batch submitted
  // now costs the caller no wake-up, however small.
  bool any_awake() const { return sleeping_now_.load(std::memory_order_relaxed) < threads_.size(); }
  // Every index of the batch done, without waiting (for a batch not yet finished).
  bool done(Ticket ticket) const;
  // Does what is left of the batch and waits for the workers at it; the
  // ticket is free again afterwards.
  void finish(Ticket ticket);


 private:
  using Call = void (*)(void*, std::size_t, wireguard::TransportCipher&);

  struct Batch {
    // Set by the caller under `mutex_`, while no worker is counted in `active`.
    void* work = nullptr;
    Call call = nullptr;
    std::size_t count = 0;
    bool in_use = false;  // submitted, not finished (caller only)
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> remaining{0};
    // Workers that took the fields and may still take indexes: the batch
    // is not given new fields until it is 0.
    std::atomic<std::size_t> active{0};
  };

  Ticket submit_erased(std::size_t count, void* work, Call call);
  void work_loop(std::size_t self);
  static void take_slices(Batch& batch, void* work, Call call, std::size_t count, wireguard::TransportCipher& cipher);
  // The oldest queued batch with indexes left, counted as active; queue
  // entries with none left are dropped. Under `mutex_`.
  Batch* claim_queued();
  // Watches for a submit for up to kWatch with the lock released; true if
  // one came. Called and returns with `lock` held.
  bool watch(std::unique_lock<std::mutex>& lock);

  static constexpr std::size_t kSlice = 4;
  // How long a worker without work watches for more before it sleeps.
  static constexpr std::chrono::microseconds kWatch{50};

  wireguard::TransportCipher caller_cipher_;
  std::vector<std::unique_ptr<wireguard::TransportCipher>> ciphers_;
  std::array<Batch, kMaxBatches> batches_;
  // Batches handed to the workers, oldest first, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<Batch*, kMaxBatches> queue_{};
  std::size_t queued_ = 0;
  std::size_t sleeping_ = 0;
  std::atomic<std::size_t> sleeping_now_{0};  // `sleeping_`, for any_awake()
  std::size_t watching_ = 0;
  // Counts submits, so that a watching worker sees one without the lock.
  std::atomic<std::uint64_t> submitted_{0};
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::tunnel
