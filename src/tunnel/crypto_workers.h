// CryptoWorkers: a small fixed pool of threads that share the cipher work of
// one batch of packets with the thread that asks for it.
//
//   CryptoWorkers workers(3);
//   workers.run(count, [&](std::size_t i, wireguard::TransportCipher& cipher) { cipher.seal(jobs[i]); });
//
// run() hands out the indexes [0, count) in small slices to the workers and
// to the calling thread, and returns once every index is done. Each thread
// (the caller included) has a cipher of its own, so no cipher context is
// shared. Nothing is allocated per call: the work is passed by reference and
// the threads wait on atomics. One batch at a time per pool.
//
// start() and finish() are run() in two halves, so that the caller can do
// other work while the workers begin (reading the next batch while this one
// is encrypted); finish() takes over what no worker has taken yet and
// returns once every index is done. The work must stay alive until then.
#pragma once

#include <atomic>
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
  explicit CryptoWorkers(std::size_t threads);
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  std::size_t threads() const { return threads_.size(); }

  // The calling thread's own cipher, for work it does alone.
  wireguard::TransportCipher& caller_cipher() { return caller_cipher_; }

  template <typename Work>
  void run(std::size_t count, Work& work) {
    start(count, work);
    finish();
  }

  template <typename Work>
  void start(std::size_t count, Work& work) {
    start_erased(count, &work, [](void* w, std::size_t i, wireguard::TransportCipher& c) {
      (*static_cast<Work*>(w))(i, c);
    });
  }
  void finish();

 private:
  using Call = void (*)(void*, std::size_t, wireguard::TransportCipher&);
  void start_erased(std::size_t count, void* work, Call call);
  void work_loop(std::size_t self);
  void take_slices(void* work, Call call, std::size_t count, wireguard::TransportCipher& cipher);

  static constexpr std::size_t kSlice = 4;

  wireguard::TransportCipher caller_cipher_;
  std::vector<std::unique_ptr<wireguard::TransportCipher>> ciphers_;
  // The current batch, under `mutex_`. A worker copies it and counts itself
  // in `active_` under the lock; the caller sets a new batch only while no
  // worker is taking indexes, so a late worker never takes an index of the
  // next batch for the work of the last one.
  std::mutex mutex_;
  std::condition_variable wake_;
  void* work_ = nullptr;
  Call call_ = nullptr;
  std::size_t count_ = 0;
  std::uint64_t generation_ = 0;
  bool closing_ = false;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> remaining_{0};
  std::atomic<std::size_t> active_{0};
  // The batch start() gave, for finish() (the caller's own copy).
  void* started_work_ = nullptr;
  Call started_call_ = nullptr;
  std::size_t started_count_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::tunnel
