#include "tunnel/packet_loop.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "tunnel/crypto_workers.h"
#include "tunnel/worker_gate.h"
#include "tunnel/offload/tcp_offload.h"
#include "tunnel/warning_limiter.h"
#include "tunnel/wireguard/constants.h"
#include "tunnel/wireguard/crypto.h"
#include "tunnel/wireguard/tunnel.h"
#include "util/async_rw_lock.h"
#include "util/blocking.h"
#include "util/clock.h"
#include "util/log.h"

namespace quorvel::tunnel {
namespace {

namespace asio = boost::asio;
using wireguard::ResultKind;
using wireguard::TunnResult;
using Strand = asio::strand<asio::any_io_executor>;

const log::Logger kLog{"quorvel_client_lib::tunnel::packet_loop"};

constexpr std::string_view kAdapterGone = "The tunnel adapter was removed";

constexpr std::size_t kBufferSize = 65536;
// Packets moved per wake-up in each direction.
constexpr std::size_t kBatch = 32;
// With offloads: packets encrypted per send (a 64 KB frame makes up to 48
// at the usual MTU), frames read per wake-up, and frames the writer builds
// before it writes them.
constexpr std::size_t kOffloadBatch = 64;
constexpr std::size_t kFramesPerWake = 8;
constexpr std::size_t kWriterFrames = 16;
// Fewer packets than this are encrypted or decrypted on the loop's thread
// even when there are workers: waking them would cost more than it saves
// and add latency to a trickle of packets.
constexpr std::size_t kParallelMin = 16;

// Batches the workers may be decrypting at once while the loop receives the
// next (each holds receive buffers of its own).
std::size_t opening_batches(std::size_t workers) { return std::min<std::size_t>(2 * workers, 6); }

// Batches the workers may be sealing at once while the loop fills the next:
// all the pool takes but one (the ring of batches is then exactly what the
// pool holds). Fewer made the loop wait for the oldest batch, and seal it
// itself, whenever the workers fell a batch behind.
std::size_t sealing_batches(std::size_t workers) {
  return workers == 0 ? 0 : CryptoWorkers::kMaxBatches - 1;
}

class ByteBuffer {
 public:
  // Not zeroed: every byte is written before it is read, and pages never
  // touched stay out of memory.
  explicit ByteBuffer(std::size_t size) : data_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* data() const { return data_.get(); }
  std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

std::vector<ByteBuffer> make_buffers(std::size_t count, std::size_t size = kBufferSize) {
  std::vector<ByteBuffer> buffers;
  buffers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) buffers.emplace_back(size);
  return buffers;
}

std::vector<std::span<std::uint8_t>> spans_of(const std::vector<ByteBuffer>& buffers, std::size_t offset = 0) {
  std::vector<std::span<std::uint8_t>> spans;
  spans.reserve(buffers.size());
  for (const ByteBuffer& b : buffers) spans.push_back(b.span().subspan(offset));
  return spans;
}

// The cipher work of one batch of datagrams, by datagram slot: what
// encapsulate_deferred() left to do, and whether it was done. Called by the
// crypto workers for each slot.
struct SealSet {
  std::array<wireguard::SealJob, kOffloadBatch> jobs{};
  std::array<std::size_t, kOffloadBatch> carried{};  // inner bytes, uncounted if the seal fails
  std::array<bool, kOffloadBatch> sealed{};
  void operator()(std::size_t i, wireguard::TransportCipher& cipher) {
    sealed[i] = !jobs[i].key || cipher.seal(jobs[i]);
  }
};

// With offloads, the packets cut from frames and sealed together: each packet
// is cut straight into the buffer it is encrypted in, behind room for the
// transport header.
struct FrameBatch {
  std::vector<ByteBuffer> buffers;
  std::vector<std::span<std::uint8_t>> segments;
  std::array<std::size_t, kOffloadBatch> sizes{};  // of the packets cut into segments
  std::array<DatagramSlot, kOffloadBatch> outgoing{};
  SealSet seal;
  std::size_t used = 0;    // buffers taken
  std::size_t queued = 0;  // datagrams to send
  std::uint64_t counted = 0;
  bool started = false;  // handed to the workers
  CryptoWorkers::Ticket ticket = 0;
};

// Writes decrypted packets into the adapter on a thread of its own. The
// system handles a packet written to a TUN device inside the write call
// (the whole TCP receive path of the inner connection), so writing on
// another thread lets that work overlap with receiving and decrypting the
// next datagrams. One producer task, in order, nothing dropped: when every
// slot is taken the producer waits for the writer. On a device with offloads
// the writer joins the TCP segments of each flow among what is queued into
// frames, so the system's TCP receive work runs once per frame.
//
// Packets are handed over one by one but the writer is woken once per batch
// (commit()), or per kCommitEvery packets of a long one: a wake-up is a
// system call and a thread switch, which per packet cost more than the
// packet's own work, and a writer that finds many packets queued joins more
// of them into each frame.
class TunWriter {
 public:
  static constexpr std::size_t kSlots = 512;
  static constexpr std::size_t kCommitEvery = 32;

  TunWriter(platform::TunDevice& device, WarningLimiter& warnings)
      : device_(device),
        warnings_(warnings),
        slots_(make_buffers(kSlots)),
        frames_(make_buffers(device.offloads() ? kWriterFrames : 0, offload::kMaxFrameSize)),
        frame_spans_(spans_of(frames_)),
        coalescer_(frame_spans_),
        thread_([this] { run(); }) {}
  ~TunWriter() { close(); }
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // The buffer to decrypt the next packet into; empty while all are taken.
  std::span<std::uint8_t> next_buffer() const {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == kSlots) return {};
    return slots_[head % kSlots].span();
  }

  // The buffer `ahead` slots after the one next_buffer() gives; empty while
  // it is taken. Buffers are handed over in order, by publish() or skip().
  std::span<std::uint8_t> buffer_ahead(std::size_t ahead) const {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head + ahead - tail_.load(std::memory_order_acquire) >= kSlots) return {};
    return slots_[(head + ahead) % kSlots].span();
  }

  // Gives the next buffer back unused.
  void skip() {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    entries_[head % kSlots] = Entry{};
    head_.store(head + 1, std::memory_order_release);
    if (head + 1 - committed_ >= kCommitEvery) commit();
  }

  // Queues `packet`, which lies inside the buffer next_buffer() gave. It is
  // written once commit() has been called after it (or kCommitEvery more
  // packets are queued).
  void publish(std::span<const std::uint8_t> packet) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    Entry& e = entries_[head % kSlots];
    e.offset = static_cast<std::size_t>(packet.data() - slots_[head % kSlots].data());
    e.size = packet.size();
    head_.store(head + 1, std::memory_order_release);
    if (head + 1 - committed_ >= kCommitEvery) commit();
  }

  // Wakes the writer for what was published and skipped so far: at the end
  // of each batch, and before waiting for a free buffer.
  void commit() {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == committed_) return;
    committed_ = head;
    wake();
  }

  // Writes what is queued, then ends the thread. Blocks until it has.
  void close() {
    if (!thread_.joinable()) return;
    closing_.store(true, std::memory_order_release);
    wake();
    thread_.join();
  }

 private:
  struct Entry {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  void wake() {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
  }

  void run() {
    std::uint64_t tail = 0;
    for (;;) {
      const std::uint32_t seen = signal_.load(std::memory_order_acquire);
      const std::uint64_t head = head_.load(std::memory_order_acquire);
      if (tail == head) {
        if (closing_.load(std::memory_order_acquire)) return;
        signal_.wait(seen, std::memory_order_acquire);
        continue;
      }
      for (; tail != head; ++tail) {
        const Entry& e = entries_[tail % kSlots];
        const std::span<const std::uint8_t> packet(slots_[tail % kSlots].data() + e.offset, e.size);
        if (e.size == 0) {
          // A buffer given back unused.
        } else if (frames_.empty()) {
          write_one(packet);
        } else if (!coalescer_.add(packet)) {
          write_frames();
          coalescer_.add(packet);
        }
        // The coalescer holds a copy: the slot is free again.
        tail_.store(tail + 1, std::memory_order_release);
      }
      if (!frames_.empty()) write_frames();
    }
  }

  void write_frames() {
    coalescer_.finish();
    for (std::size_t i = 0; i < coalescer_.frame_count(); ++i) write_one(coalescer_.frame(i));
    coalescer_.clear();
  }

  void write_one(std::span<const std::uint8_t> packet) {
    for (int attempt = 0;; ++attempt) {
      auto now = device_.try_write(packet);
      if (now && !*now && attempt < 10000) {
        // The device is full for the moment.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      Status written = !now ? Status(std::move(now).error())
                            : *now ? platform::check_tun_write(packet.size(), Result<std::size_t>(**now))
                                   : Status(AppError::tunnel("the device stayed full"));
      if (!written) warnings_.warn("TUN write error", written.error().text());
      return;
    }
  }

  platform::TunDevice& device_;
  WarningLimiter& warnings_;
  std::vector<ByteBuffer> slots_;
  std::vector<ByteBuffer> frames_;  // only with offloads
  std::vector<std::span<std::uint8_t>> frame_spans_;
  offload::Coalescer coalescer_;
  std::array<Entry, kSlots> entries_{};
  std::atomic<std::uint64_t> head_{0};  // written by the producer
  std::uint64_t committed_ = 0;         // the producer's: head_ at the last commit()
  std::atomic<std::uint64_t> tail_{0};  // written by the writer thread
  std::atomic<std::uint32_t> signal_{0};
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// The tunnel's mutex for a run of calls instead of one lock per datagram
// (the other direction's thread takes it too, so each lock moves its cache
// line between cores): taken at the first call, given back by release()
// before the coroutine waits, since a lock held across a suspension would
// stall the other thread, or this one.
class TunnelLock {
 public:
  TunnelLock(std::mutex& mutex, wireguard::Tunnel& tunnel) : lock_(mutex, std::defer_lock), tunnel_(tunnel) {}

  wireguard::Tunnel* operator->() {
    if (!lock_.owns_lock()) lock_.lock();
    return &tunnel_;
  }

  void release() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
  wireguard::Tunnel& tunnel_;
};

class PacketLoop {
 public:
  PacketLoop(PacketLoopArgs args, std::unique_ptr<wireguard::Tunnel> tunnel, std::shared_ptr<const Clock> clock,
             const asio::any_io_executor& executor)
      : warnings_(kLog, std::move(clock)),
        args_(std::move(args)),
        transport_(*args_.transport),
        tunnel_(std::move(tunnel)),
        main_(asio::make_strand(executor)),
        to_network_(asio::make_strand(executor)),
        to_tun_(asio::make_strand(executor)),
        timer_(to_tun_),
        wait_timer_(to_tun_),
        all_done_(main_),
        offloads_(args_.device->offloads()),
        read_buffers_(offloads_ ? make_buffers(1, offload::kMaxFrameSize) : make_buffers(kBatch)),
        encrypted_buffers_(make_buffers(offloads_ ? 0 : kBatch)),
        // With workers, several batches: some being decrypted, the next received.
        receive_buffers_(make_buffers(kBatch * (1 + opening_batches(args_.crypto_workers)))),
        writer_(*args_.device, warnings_),
        timer_buffer_(kBufferSize),
        flush_buffer_(kBufferSize),
        send_error_([this](const AppError& e) { warnings_.warn("UDP send error", e.text()); }),
        send_gate_({.always_open = !args_.workers_only_when_busy}),
        receive_gate_({.always_open = !args_.workers_only_when_busy}) {
    if (offloads_) {
      frame_batches_ = std::vector<FrameBatch>(1 + sealing_batches(args_.crypto_workers));
      for (FrameBatch& batch : frame_batches_) {
        batch.buffers = make_buffers(kOffloadBatch);
        batch.segments = spans_of(batch.buffers, wireguard::kTransportHeaderSize);
      }
    }
    if (args_.crypto_workers > 0) {
      send_workers_ = std::make_unique<CryptoWorkers>(args_.crypto_workers);
      receive_workers_ = std::make_unique<CryptoWorkers>(args_.crypto_workers);
    }
  }

  const Strand& main_strand() const { return main_; }

  // Why the loop ended by itself; absent after a stop. Read once run() is done.
  std::optional<AppError> take_failure() {
    std::lock_guard lock(failure_mutex_);
    return std::exchange(failure_, std::nullopt);
  }

  static void log_gate(const char* direction, WorkerGate::Record record) {
    kLog.info("Crypto worker gate", {{"direction", direction},
                                     {"windows", record.windows},
                                     {"open_windows", record.open_windows},
                                     {"switches", record.switches}});
  }

  // Runs on the main strand.
  asio::awaitable<void> run() {
    // The first handshake. A send that fails is not the end of the tunnel:
    // the retransmit timer sends a fresh initiation.
    TunnResult first;
    {
      std::lock_guard lock(tunnel_mutex_);
      first = tunnel_->format_handshake_initiation(timer_buffer_.span(), false);
    }
    if (first.kind == ResultKind::WriteToNetwork) {
      if (auto sent = co_await transport_.send(first.packet); !sent) {
        kLog.error(fmt::format("Failed to send handshake: {}", sent.error().text()));
      }
    }

    spawn(to_network_, stop_to_network_, offloads_ ? tun_frames_to_network() : tun_to_network());
    spawn(to_tun_, stop_to_tun_, receive_workers_ ? network_to_tun_spread() : network_to_tun());
    spawn(to_tun_, stop_timers_, run_timers());

    // Until the stop signal reads true, or a task finds the adapter gone.
    using namespace asio::experimental::awaitable_operators;
    auto stop = args_.stop->subscribe();
    bool stop_now = stop.get();
    bool failed = failed_->get();
    while (!stop_now && !failed) {
      auto woken = co_await (stop.changed() || failed_->wait_until([](bool f) { return f; }));
      if (woken.index() == 0) {
        stop_now = std::get<0>(woken);
      } else {
        failed = true;
      }
    }
    if (stop_now) kLog.info("Tunnel shutdown signal received");

    // Each task is cancelled on its own strand (cancellation signals are not
    // thread-safe); a task between waits sees `stopping_` before its next one.
    stopping_ = true;
    // The hand-offs count as running until they are back on the main
    // strand, so the loop outlives them.
    running_ += 2;
    asio::post(to_network_, [this] {
      stop_to_network_.emit(asio::cancellation_type::terminal);
      args_.device->cancel();
      asio::post(main_, [this] { finished_one(); });
    });
    asio::post(to_tun_, [this] {
      stop_to_tun_.emit(asio::cancellation_type::terminal);
      stop_timers_.emit(asio::cancellation_type::terminal);
      asio::post(main_, [this] { finished_one(); });
    });
    while (running_ > 0) {
      all_done_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await all_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // What was decrypted is still written; joining takes as long as that.
    // Removing the adapter may take the system a while (Windows removes the
    // device), so the device is dropped off the runtime's threads too. The
    // callable is a named local: GCC 12 destroys a co_await operand's
    // temporaries twice.
    auto finish = [this] {
      writer_.close();
      args_.device.reset();
    };
    co_await run_blocking(BlockingKind::System, std::move(finish));
    warnings_.flush(true);
    // What each direction's gate decided, for the throughput benchmark.
    if (send_workers_ && args_.workers_only_when_busy) log_gate("send", send_gate_.record());
    if (receive_workers_ && args_.workers_only_when_busy) log_gate("receive", receive_gate_.record());
    kLog.info("Tunnel loop exited");
  }

 private:
  void spawn(const Strand& strand, asio::cancellation_signal& signal, asio::awaitable<void> task) {
    ++running_;
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       signal.slot(), asio::bind_executor(main_, [this](std::exception_ptr failure) {
                         if (failure && !stopping_) {
                           // One direction gone is the end of the tunnel: it
                           // would carry traffic one way only.
                           std::string what = "unknown failure";
                           try {
                             std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                             what = e.what();
                           } catch (...) {
                           }
                           kLog.error(fmt::format("Packet loop task failed: {}", what));
                           fail(AppError::tunnel("The packet loop failed: " + what));
                         }
                         finished_one();
                       })));
  }

  // From any task: the loop cannot go on. The first failure counts.
  void fail(AppError error) {
    {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = std::move(error);
    }
    failed_->set(true);
  }

  // On the main strand.
  void finished_one() {
    if (--running_ == 0) all_done_.cancel();
  }

  // Sends one datagram the tunnel produced and counts the packet it carries
  // (handshake messages and keepalives carry none), whether or not the send
  // succeeds. A packet read while no session could carry it waits in the
  // tunnel's queue and leaves later by another road: in the datagram that
  // answers the relay's handshake response, after a keepalive that confirms
  // a session, in the flush that follows, or on a timer tick. Every single
  // send goes through here, and the batches count what their datagrams
  // carry, so each packet counts once, when it leaves.
  asio::awaitable<void> send_one(const TunnResult& result, std::string_view failure) {
    if (auto sent = co_await transport_.send(result.packet); !sent) warnings_.warn(failure, sent.error().text());
    co_await add_tx(result.carried);
  }

  asio::awaitable<void> add_tx(std::uint64_t bytes) {
    if (bytes == 0) co_return;
    if (auto guard = args_.stats->try_write()) {
      (*guard)->bytes_tx += bytes;
      co_return;
    }
    auto guard = co_await args_.stats->write();
    guard->bytes_tx += bytes;
  }

  asio::awaitable<void> add_rx(std::uint64_t bytes) {
    if (bytes == 0) co_return;
    if (auto guard = args_.stats->try_write()) {
      (*guard)->bytes_rx += bytes;
      co_return;
    }
    auto guard = co_await args_.stats->write();
    guard->bytes_rx += bytes;
  }

  // A write to the adapter without a wake-up when the device takes the
  // packet at once (the usual case).
  asio::awaitable<Status> write_to_device(std::span<const std::uint8_t> packet) {
    if (packet.empty()) co_return ok();
    std::vector<std::uint8_t> framed;
    if (offloads_) {
      // A whole packet behind an empty header (its checksum is complete).
      framed.assign(offload::kVirtioHeaderSize, 0);
      framed.insert(framed.end(), packet.begin(), packet.end());
      packet = framed;
    }
    auto now = args_.device->try_write(packet);
    if (!now) co_return std::move(now).error();
    if (*now) co_return platform::check_tun_write(packet.size(), Result<std::size_t>(**now));
    co_return co_await platform::write_tun_packet(*args_.device, packet);
  }

  // Adapter to relay (strand to_network_).
  asio::awaitable<void> tun_to_network() {
    std::array<std::size_t, kBatch> sizes{};
    std::array<DatagramSlot, kBatch> outgoing{};
    platform::TunDevice& device = *args_.device;
    while (!stopping_) {
      const auto began = WorkerGate::Clock::now();
      auto first = co_await device.read(read_buffers_[0].span());
      send_gate_.waited(WorkerGate::Clock::now() - began);
      if (stopping_) break;
      if (!first) {
        // The device waits and retries by itself while nothing is there to
        // read; a read that fails means the adapter is gone (deleted from
        // outside, driver stopped), and every further read fails at once.
        adapter_failed(first.error());
        break;
      }
      std::size_t count = 1;
      sizes[0] = *first;
      bool device_failed = false;
      while (count < kBatch) {
        auto more = device.try_read(read_buffers_[count].span());
        if (!more) {
          adapter_failed(more.error());
          device_failed = true;
          break;
        }
        if (!*more) break;
        sizes[count++] = **more;
      }

      std::size_t queued = 0;
      std::uint64_t counted = 0;
      if (args_.dns_step) {
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t n = sizes[i];
          if (n == 0) continue;
          std::span<const std::uint8_t> packet(read_buffers_[i].data(), n);
          if (auto answer = co_await args_.dns_step(packet)) {
            if (auto written = co_await write_to_device(*answer); !written) {
              kLog.warn(fmt::format("TUN write (DNS block) error: {}", written.error().text()));
            }
            continue;
          }
          TunnResult result;
          {
            std::lock_guard lock(tunnel_mutex_);
            result = encapsulate_one(packet, encrypted_buffers_[queued].span(), queued, plain_seal_);
          }
          take_encapsulated(result, outgoing, queued, counted, warnings_);
        }
      } else {
        std::lock_guard lock(tunnel_mutex_);
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t n = sizes[i];
          if (n == 0) continue;
          auto result = encapsulate_one(std::span<const std::uint8_t>(read_buffers_[i].data(), n),
                                        encrypted_buffers_[queued].span(), queued, plain_seal_);
          take_encapsulated(result, outgoing, queued, counted, warnings_);
        }
      }
      // Sent packets count whether or not their send succeeds.
      send_engaged_ = send_workers_ && send_gate_.open_at(WorkerGate::Clock::now());
      seal_batch(outgoing.data(), queued, counted, plain_seal_);
      if (queued > 0) {
        co_await transport_.send_batch(std::span<const DatagramSlot>(outgoing.data(), queued), send_error_);
      }
      co_await add_tx(counted);
      if (device_failed) break;
    }
  }

  // Adapter to relay with offloads (strand to_network_): each frame read is
  // cut into packets straight into the buffers they are encrypted in (in
  // place), and a batch goes out in one send. With crypto workers the loop
  // keeps several batches in flight: while the workers encrypt the earlier
  // ones, the loop reads and cuts the next, and sends each one once it is
  // sealed. Batches leave in the order they were filled; the loop never
  // waits for the adapter while a batch is still unsent.
  asio::awaitable<void> tun_frames_to_network() {
    platform::TunDevice& device = *args_.device;
    const std::span<std::uint8_t> frame = read_buffers_[0].span();
    const std::size_t ring = frame_batches_.size();
    std::size_t oldest = 0;     // the first batch in flight
    std::size_t in_flight = 0;  // batches started on the workers, not yet sent
    FrameBatch* filling = &frame_batches_[0];

    // Seals and sends `batch`, which start_sealing() may have given to the workers.
    auto send = [&](FrameBatch& batch) -> asio::awaitable<void> {
      finish_sealing(batch);
      if (batch.queued > 0) {
        co_await transport_.send_batch(std::span<const DatagramSlot>(batch.outgoing.data(), batch.queued),
                                       send_error_);
      }
      co_await add_tx(batch.counted);
      batch.used = batch.queued = 0;
      batch.counted = 0;
    };
    // Sends the batches in flight, oldest first: those the workers are done
    // with, or with `all` every one (finishing what is left of them).
    auto send_sealed = [&](bool all) -> asio::awaitable<void> {
      while (in_flight > 0) {
        FrameBatch& batch = frame_batches_[oldest];
        if (!all && !send_workers_->done(batch.ticket)) break;
        co_await send(batch);
        oldest = (oldest + 1) % ring;
        --in_flight;
      }
    };
    // The batch filled goes to the workers (or, a small one while no worker
    // is awake, is sealed and sent at once, after every batch before it).
    auto hand_over = [&]() -> asio::awaitable<void> {
      if (filling->used == 0) co_return;
      send_engaged_ = send_workers_ && send_gate_.open_at(WorkerGate::Clock::now());
      if (!send_engaged_ || (filling->queued < kParallelMin && !send_workers_->any_awake())) {
        co_await send_sealed(true);
        co_await send(*filling);
        co_return;
      }
      start_sealing(*filling);
      ++in_flight;
      if (in_flight == ring) {
        // Every batch is taken: the oldest has to go before one can be filled.
        co_await send(frame_batches_[oldest]);
        oldest = (oldest + 1) % ring;
        --in_flight;
      }
      co_await send_sealed(false);
      filling = &frame_batches_[(oldest + in_flight) % ring];
    };

    bool device_failed = false;
    while (!stopping_ && !device_failed) {
      std::optional<std::size_t> got;
      if (in_flight > 0 || filling->used > 0) {
        // Batches are unsent: take more only if it is there already.
        auto more = device.try_read(frame);
        if (!more) {
          adapter_failed(more.error());
          break;
        }
        got = *more;
        if (!got) {
          co_await hand_over();
          co_await send_sealed(true);
          continue;
        }
      } else {
        const auto began = WorkerGate::Clock::now();
        auto first = co_await device.read(frame);
        send_gate_.waited(WorkerGate::Clock::now() - began);
        if (stopping_) break;
        if (!first) {
          adapter_failed(first.error());
          break;
        }
        got = *first;
      }
      for (std::size_t frames = 0; got;) {
        const std::span<const std::uint8_t> bytes(frame.data(), *got);
        for (std::size_t next = 0;;) {
          FrameBatch& batch = *filling;
          const std::span<const std::span<std::uint8_t>> segments(batch.segments);
          const offload::SplitResult cut = offload::split_frame(
              bytes, segments.subspan(batch.used), std::span<std::size_t>(batch.sizes).subspan(batch.used), next);
          if (cut.error != offload::SplitError::None) {
            // Nothing the system sends makes this; one line per kind of fault.
            warnings_.warn("TUN frame dropped", fmt::format("unusable frame ({})", static_cast<int>(cut.error)));
            break;
          }
          const std::size_t end = batch.used + cut.count;
          if (args_.dns_step) {
            for (std::size_t i = batch.used; i < end; ++i) {
              std::span<const std::uint8_t> packet(segments[i].data(), batch.sizes[i]);
              if (auto answer = co_await args_.dns_step(packet)) {
                if (auto written = co_await write_to_device(*answer); !written) {
                  kLog.warn(fmt::format("TUN write (DNS block) error: {}", written.error().text()));
                }
                continue;
              }
              TunnResult result;
              {
                std::lock_guard lock(tunnel_mutex_);
                result = encapsulate_one(packet, batch.buffers[i].span(), batch.queued, batch.seal);
              }
              take_encapsulated(result, batch.outgoing, batch.queued, batch.counted, warnings_);
            }
          } else {
            std::lock_guard lock(tunnel_mutex_);
            for (std::size_t i = batch.used; i < end; ++i) {
              auto result = encapsulate_one(std::span<const std::uint8_t>(segments[i].data(), batch.sizes[i]),
                                            batch.buffers[i].span(), batch.queued, batch.seal);
              take_encapsulated(result, batch.outgoing, batch.queued, batch.counted, warnings_);
            }
          }
          batch.used = end;
          next += cut.count;
          if (batch.used == kOffloadBatch) co_await hand_over();
          if (next >= cut.total) break;
        }
        if (++frames == kFramesPerWake || stopping_) break;
        auto more = device.try_read(frame);
        if (!more) {
          adapter_failed(more.error());
          device_failed = true;
          break;
        }
        got = *more;
      }
      // A batch big enough for the workers goes to them now; a smaller one
      // fills on while the adapter has more.
      if (in_flight == 0 || filling->queued >= kParallelMin) co_await hand_over();
      co_await send_sealed(false);
    }
    // The workers may still be writing into a batch: it is finished (and
    // sent) before its buffers can go away.
    co_await send_sealed(true);
    if (filling->used > 0) co_await send(*filling);
  }

  // Encrypts one packet for the datagram slot `slot` of the batch being
  // built (the tunnel mutex held). With workers only the counter and header
  // are written here; seal_batch() does the encryption before the send.
  TunnResult encapsulate_one(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, std::size_t slot,
                             SealSet& set) {
    if (!send_workers_) return tunnel_->encapsulate(packet, out);
    TunnResult result = tunnel_->encapsulate_deferred(packet, out, set.jobs[slot]);
    set.carried[slot] = result.carried;
    return result;
  }

  // Encrypts the datagrams of a batch left to it by encapsulate_one(),
  // spread over the workers when the batch is large enough. A datagram that
  // cannot be sealed (a broken cipher) is left out, and its packet uncounted.
  void seal_batch(DatagramSlot* outgoing, std::size_t& queued, std::uint64_t& counted, SealSet& set) {
    if (!send_workers_ || queued == 0) return;
    if (queued >= kParallelMin && send_engaged_) {
      send_workers_->run(queued, set);
    } else {
      for (std::size_t i = 0; i < queued; ++i) set(i, send_workers_->caller_cipher());
    }
    drop_unsealed(outgoing, queued, counted, set);
  }

  // The same in two halves for a batch of frames: the workers begin, and
  // finish_sealing() completes it (a no-op for a batch not started).
  void start_sealing(FrameBatch& batch) {
    batch.started = true;
    batch.ticket = send_workers_->submit(batch.queued, batch.seal);
  }
  void finish_sealing(FrameBatch& batch) {
    if (!batch.started) {
      seal_batch(batch.outgoing.data(), batch.queued, batch.counted, batch.seal);
      return;
    }
    batch.started = false;
    send_workers_->finish(batch.ticket);
    drop_unsealed(batch.outgoing.data(), batch.queued, batch.counted, batch.seal);
  }

  void drop_unsealed(DatagramSlot* outgoing, std::size_t& queued, std::uint64_t& counted, SealSet& set) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queued; ++i) {
      set.jobs[i].key.reset();  // no copy of a session key outlives the batch
      if (!set.sealed[i]) {
        warnings_.warn("Encapsulate error", wireguard::error_name(wireguard::WireGuardError::InvalidPacket));
        counted -= set.carried[i];
        continue;
      }
      outgoing[kept++] = outgoing[i];
    }
    queued = kept;
  }

  // The OS's own text goes to the log; the user is told what it means.
  void adapter_failed(const AppError& error) {
    kLog.error(fmt::format("TUN read error: {}; the adapter is gone, the tunnel stops", error.text()));
    fail(AppError::tunnel(std::string(kAdapterGone)));
  }

  // Counts what the datagram carries, not the packet just read: while
  // packets wait from a handshake, a new one joins the back of the queue and
  // the oldest leaves in its place; a packet that only starts a handshake
  // counts when it leaves.
  template <std::size_t N>
  static void take_encapsulated(const TunnResult& result, std::array<DatagramSlot, N>& outgoing, std::size_t& queued,
                                std::uint64_t& counted, WarningLimiter& warnings) {
    switch (result.kind) {
      case ResultKind::WriteToNetwork:
        outgoing[queued++] = DatagramSlot{result.packet.data(), result.packet.size(), result.packet.size()};
        counted += result.carried;
        break;
      case ResultKind::Err:
        warnings.warn("Encapsulate error", wireguard::error_name(result.error));
        break;
      default:
        break;
    }
  }

  // The next batch of datagrams from the relay, or nothing once the loop is
  // stopping. Receive errors are warned about (limited) and waited past.
  asio::awaitable<std::optional<std::size_t>> receive_batch(std::span<DatagramSlot> buffers,
                                                            std::span<DatagramSlot> datagrams) {
    while (!stopping_) {
      const auto began = WorkerGate::Clock::now();
      auto ready = co_await transport_.wait_readable();
      receive_gate_.waited(WorkerGate::Clock::now() - began);
      if (stopping_) break;
      if (!ready) {
        warnings_.warn("UDP recv error", ready.error().text());
        continue;
      }
      auto count = transport_.try_recv_batch(buffers, datagrams);
      if (!count) {
        warnings_.warn("UDP recv error", count.error().text());
        continue;
      }
      co_return *count;
    }
    co_return std::nullopt;
  }

  // Relay to adapter (strand to_tun_).
  asio::awaitable<void> network_to_tun() {
    std::array<DatagramSlot, kBatch> buffers{};
    for (std::size_t i = 0; i < kBatch; ++i) buffers[i] = {receive_buffers_[i].data(), kBufferSize, 0};
    std::vector<DatagramSlot> datagrams(kBatch * TunnelTransport::kMaxSegments);
    while (true) {
      const std::optional<std::size_t> count = co_await receive_batch(buffers, datagrams);
      if (!count) break;
      std::uint64_t received = 0;
      bool answered = false;
      TunnelLock tunnel(tunnel_mutex_, *tunnel_);
      for (std::size_t i = 0; i < *count; ++i) {
        if (datagrams[i].size == 0) continue;
        std::span<std::uint8_t> out = writer_.next_buffer();
        if (out.empty()) writer_.commit();
        while (out.empty() && !stopping_) {
          // Every slot waits to be written: give the writer a moment.
          wait_timer_.expires_after(std::chrono::microseconds(20));
          boost::system::error_code ec;
          tunnel.release();
          co_await wait_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          out = writer_.next_buffer();
        }
        if (out.empty()) break;
        const TunnResult result =
            tunnel->decapsulate(std::span<const std::uint8_t>(datagrams[i].data, datagrams[i].size), out);
        switch (result.kind) {
          case ResultKind::WriteToNetwork:
            // One send; the datagram is not decapsulated again.
            tunnel.release();
            co_await send_one(result, "UDP send error");
            answered = true;
            break;
          case ResultKind::WriteToTunnelV4:
          case ResultKind::WriteToTunnelV6:
            // Counted when handed over, whether or not the write succeeds.
            writer_.publish(result.packet);
            received += result.packet.size();
            break;
          case ResultKind::Err:
            // Anyone can send datagrams to the socket: one line per bad
            // datagram would let them fill the log.
            warnings_.warn("Decapsulate error", wireguard::error_name(result.error));
            break;
          case ResultKind::Done:
            break;
        }
      }
      tunnel.release();
      writer_.commit();
      co_await add_rx(received);
      // An answer to the peer means a handshake moved on: a session may now
      // carry what was queued while it ran.
      if (answered) {
        note_first_session();
        co_await flush_queued(flush_buffer_.span(), "UDP send error");
      }
    }
  }

  // Relay to adapter with workers (strand to_tun_): the datagrams of a
  // batch are checked in order and decrypted straight into the writer's
  // buffers, spread over the workers; then, in arrival order again, the
  // replay window takes each counter and the packets are handed to the
  // writer. A datagram that is not transport data (a handshake message)
  // waits until what came before it is done, so nothing overtakes.
  //
  // While the workers decrypt earlier batches the loop receives and checks
  // the next ones (each into receive buffers of its own), and hands each
  // batch to the writer once it is decrypted, oldest first. It does so only
  // while more is waiting on the socket; otherwise every batch is finished
  // before the loop waits.
  asio::awaitable<void> network_to_tun_spread() {
    const std::size_t sets = receive_buffers_.size() / kBatch;
    std::vector<std::array<DatagramSlot, kBatch>> buffers(sets);
    for (std::size_t set = 0; set < sets; ++set) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        buffers[set][i] = {receive_buffers_[set * kBatch + i].data(), kBufferSize, 0};
      }
    }
    std::vector<DatagramSlot> datagrams(kBatch * TunnelTransport::kMaxSegments);
    std::size_t set = 0;  // the receive buffers the next batch goes into
    std::uint64_t received = 0;
    bool answered = false;
    while (true) {
      std::optional<std::size_t> count;
      if (!opening_.empty()) {
        auto more = transport_.try_recv_batch(buffers[set], datagrams);
        if (!more) warnings_.warn("UDP recv error", more.error().text());
        if (!more || *more == 0 || stopping_) {
          co_await finish_opening(opening_.size(), received, answered);
          co_await end_of_batch(received, answered);
          continue;
        }
        count = *more;
      } else {
        count = co_await receive_batch(buffers[set], datagrams);
        if (!count) break;
      }
      TunnelLock tunnel(tunnel_mutex_, *tunnel_);
      for (std::size_t i = 0; i < *count; ++i) {
        if (datagrams[i].size == 0) continue;
        std::span<std::uint8_t> out = writer_.buffer_ahead(unpublished());
        if (out.empty() && unpublished() > 0) {
          // The writer's buffers are all taken by packets not yet handed
          // over: what is decrypting goes first.
          tunnel.release();
          co_await finish_opening(opening_.size(), received, answered);
          co_await open_here(received, answered);
          out = writer_.next_buffer();
        }
        if (out.empty()) writer_.commit();
        while (out.empty() && !stopping_) {
          // Every slot waits to be written: give the writer a moment.
          wait_timer_.expires_after(std::chrono::microseconds(20));
          boost::system::error_code ec;
          tunnel.release();
          co_await wait_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          out = writer_.next_buffer();
        }
        if (out.empty()) break;
        wireguard::OpenJob& job = open_jobs_[jobs_end_ % open_jobs_.size()];
        const TunnResult result = tunnel->decapsulate_deferred(
            std::span<const std::uint8_t>(datagrams[i].data, datagrams[i].size), out, job);
        if (job.key) {
          ++jobs_end_;
          continue;
        }
        if (result.kind == ResultKind::Err) {
          warnings_.warn("Decapsulate error", wireguard::error_name(result.error));
          continue;
        }
        if (result.kind == ResultKind::Done) continue;
        // Its bytes lie in the buffer after the pending ones, which is the
        // next one once those are handed over.
        tunnel.release();
        co_await finish_opening(opening_.size(), received, answered);
        co_await open_here(received, answered);
        if (result.kind == ResultKind::WriteToNetwork) {
          co_await send_one(result, "UDP send error");
          answered = true;
        } else {
          writer_.publish(result.packet);
          ++jobs_published_;
          ++jobs_begun_;
          ++jobs_end_;
          received += result.packet.size();
        }
      }
      tunnel.release();
      // This batch goes to the workers, after any still decrypting; a small
      // one with none ahead of it and no worker awake (a trickle) is
      // finished here and now.
      const std::size_t fresh = static_cast<std::size_t>(jobs_end_ - jobs_begun_);
      receive_engaged_ = receive_gate_.open_at(WorkerGate::Clock::now());
      if (fresh > 0 && !stopping_ && (receive_engaged_ || !opening_.empty()) &&
          (fresh >= kParallelMin || !opening_.empty() || receive_workers_->any_awake())) {
        if (opening_.full()) co_await finish_opening(1, received, answered);
        OpenBatch& batch = opening_.push();
        batch.work = OpenWork{open_jobs_, jobs_begun_};
        batch.end = jobs_end_;
        batch.ticket = receive_workers_->submit(fresh, batch.work);
        jobs_begun_ = jobs_end_;
        set = (set + 1) % sets;
        // Buffers for the next batch: the oldest batch in them goes first.
        if (opening_.size() == sets) co_await finish_opening(1, received, answered);
      } else if (fresh > 0) {
        co_await open_here(received, answered);
      }
      // Hands over what the workers are done with, oldest first.
      std::size_t done = 0;
      while (done < opening_.size() && receive_workers_->done(opening_[done].ticket)) ++done;
      co_await finish_opening(done, received, answered);
      co_await end_of_batch(received, answered);
    }
    co_await finish_opening(opening_.size(), received, answered);
    for (wireguard::OpenJob& job : open_jobs_) job.key.reset();
  }

  // Jobs made and not yet handed to the writer (each holds the writer buffer
  // its packet is decrypted into).
  std::size_t unpublished() const { return static_cast<std::size_t>(jobs_end_ - jobs_published_); }

  // What is handed to the writer, counted, and (after a handshake answer)
  // let out of the queue at the end of each batch.
  asio::awaitable<void> end_of_batch(std::uint64_t& received, bool& answered) {
    writer_.commit();
    co_await add_rx(std::exchange(received, 0));
    // An answer to the peer means a handshake moved on: a session may now
    // carry what was queued while it ran.
    if (std::exchange(answered, false)) {
      note_first_session();
      co_await flush_queued(flush_buffer_.span(), "UDP send error");
    }
  }

  // On the receive strand: tells the creator, once, that the first session
  // with the relay is there. Looked at right after a handshake moved on, so
  // the news waits for no timer tick.
  void note_first_session(std::optional<bool> session = std::nullopt) {
    if (first_session_told_) return;
    if (!session) {
      std::lock_guard lock(tunnel_mutex_);
      session = tunnel_->has_session();
    }
    if (!*session) return;
    first_session_told_ = true;
    kLog.info("First WireGuard handshake completed");
    if (args_.on_first_handshake) args_.on_first_handshake();
  }

  // Waits for the `n` oldest batches with the workers (doing what they have
  // not begun) and hands their packets to the writer in order.
  asio::awaitable<void> finish_opening(std::size_t n, std::uint64_t& received, bool& answered) {
    for (; n > 0; --n) {
      OpenBatch& batch = opening_.front();
      receive_workers_->finish(batch.ticket);
      const std::uint64_t end = batch.end;
      opening_.pop();
      co_await publish_opened(end, received, answered);
    }
  }

  // Decrypts the jobs not handed to the workers, here, then hands them over
  // in order. None is with the workers, and none is ahead of them.
  asio::awaitable<void> open_here(std::uint64_t& received, bool& answered) {
    const std::size_t fresh = static_cast<std::size_t>(jobs_end_ - jobs_begun_);
    if (fresh == 0) co_return;
    OpenWork work{open_jobs_, jobs_begun_};
    if (fresh >= kParallelMin && receive_engaged_) {
      receive_workers_->run(fresh, work);
    } else {
      for (std::size_t i = 0; i < fresh; ++i) work(i, receive_workers_->caller_cipher());
    }
    jobs_begun_ = jobs_end_;
    co_await publish_opened(jobs_end_, received, answered);
  }

  // Finishes the decrypted jobs up to `end` in order.
  asio::awaitable<void> publish_opened(std::uint64_t end, std::uint64_t& received, bool& answered) {
    TunnelLock tunnel(tunnel_mutex_, *tunnel_);
    for (; jobs_published_ < end; ++jobs_published_) {
      wireguard::OpenJob& job = open_jobs_[jobs_published_ % open_jobs_.size()];
      const TunnResult result = tunnel->finish_decapsulate(job);
      job.key.reset();  // no copy of a session key outlives the batch
      switch (result.kind) {
        case ResultKind::WriteToTunnelV4:
        case ResultKind::WriteToTunnelV6:
          // Counted when handed over, whether or not the write succeeds.
          writer_.publish(result.packet);
          received += result.packet.size();
          break;
        case ResultKind::WriteToNetwork:
          // A keepalive confirmed the session and a queued packet left in
          // its buffer.
          tunnel.release();
          co_await send_one(result, "UDP send error");
          answered = true;
          writer_.skip();
          break;
        case ResultKind::Err:
          warnings_.warn("Decapsulate error", wireguard::error_name(result.error));
          writer_.skip();
          break;
        case ResultKind::Done:
          writer_.skip();
          break;
      }
    }
  }

  // Sends the packets the tunnel queued while it had no session, as soon as
  // one can carry them. Left to the traffic alone, every new packet would join
  // the back of the queue while only the oldest leaves, and the queue would
  // shrink by one per timer tick: seconds of delay for everything sent after
  // a relay outage.
  asio::awaitable<void> flush_queued(std::span<std::uint8_t> out, std::string_view send_failure) {
    for (std::size_t i = 0; i < wireguard::kMaxQueuedPackets && !stopping_; ++i) {
      TunnResult result;
      {
        std::lock_guard lock(tunnel_mutex_);
        result = tunnel_->decapsulate({}, out);
      }
      if (result.kind != ResultKind::WriteToNetwork) break;
      co_await send_one(result, send_failure);
    }
  }

  // The protocol timers (strand to_tun_).
  asio::awaitable<void> run_timers() {
    // The first tick is due at once; ticks missed while busy come back to back.
    auto next = asio::steady_timer::clock_type::now();
    while (!stopping_) {
      timer_.expires_at(next);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping_) break;
      next += args_.timer_interval;
      TunnResult result;
      bool session = false;
      bool unanswered = false;
      {
        std::lock_guard lock(tunnel_mutex_);
        result = tunnel_->update_timers(timer_buffer_.span());
        session = tunnel_->has_session();
        unanswered = tunnel_->peer_unanswered();
      }
      watch_relay(unanswered, session);
      note_first_session(session);
      if (result.kind == ResultKind::WriteToNetwork) {
        co_await send_one(result, "Timer UDP send error");
      } else if (result.kind == ResultKind::Err) {
        warnings_.warn("Timer error", wireguard::error_name(result.error));
      }
      warnings_.flush();
      co_await flush_queued(timer_buffer_.span(), "Timer UDP send error");
    }
  }

  // On the timer strand: whether the relay answers, by what comes back
  // (wireguard::Tunnel::peer_unanswered): data went out and neither data
  // nor a handshake answer came back within WireGuard's own bounds means it
  // does not; anything of the relay's that checks out, with a session to
  // carry on, means it does again.
  void watch_relay(bool unanswered, bool session) {
    if (!unanswered_) {
      if (unanswered) {
        unanswered_ = true;
        kLog.warn("The relay did not answer the WireGuard handshake");
        if (args_.on_relay_answering) args_.on_relay_answering(false);
      }
      return;
    }
    if (!unanswered && session) {
      unanswered_ = false;
      kLog.info("The relay answers again");
      if (args_.on_relay_answering) args_.on_relay_answering(true);
    }
  }

  WarningLimiter warnings_;  // first: the writer thread uses it until it is joined
  PacketLoopArgs args_;
  TunnelTransport& transport_;
  std::mutex tunnel_mutex_;
  std::unique_ptr<wireguard::Tunnel> tunnel_;
  Strand main_;
  Strand to_network_;
  Strand to_tun_;
  asio::steady_timer timer_;
  asio::steady_timer wait_timer_;
  asio::steady_timer all_done_;
  asio::cancellation_signal stop_to_network_;
  asio::cancellation_signal stop_to_tun_;
  asio::cancellation_signal stop_timers_;
  bool offloads_;  // the device moves frames with a virtio-net header
  std::vector<ByteBuffer> read_buffers_;
  std::vector<ByteBuffer> encrypted_buffers_;
  std::vector<ByteBuffer> receive_buffers_;
  TunWriter writer_;
  // With crypto workers: the cipher work of the batch being built in each
  // direction, by datagram slot.
  std::unique_ptr<CryptoWorkers> send_workers_;
  std::unique_ptr<CryptoWorkers> receive_workers_;
  SealSet plain_seal_;  // the path without offloads
  // With offloads: the batch being filled and those being sealed, used in turn.
  std::vector<FrameBatch> frame_batches_;
  // The receive side's decrypt jobs, by position in the writer's queue:
  // job n fills the writer's n-th buffer. [jobs_published_, jobs_begun_) are
  // with the workers, [jobs_begun_, jobs_end_) made but not handed over.
  std::array<wireguard::OpenJob, TunWriter::kSlots> open_jobs_{};
  std::uint64_t jobs_published_ = 0;
  std::uint64_t jobs_begun_ = 0;
  std::uint64_t jobs_end_ = 0;
  struct OpenWork {
    std::array<wireguard::OpenJob, TunWriter::kSlots>* jobs = nullptr;
    std::uint64_t first = 0;
    OpenWork() = default;
    OpenWork(std::array<wireguard::OpenJob, TunWriter::kSlots>& all, std::uint64_t from) : jobs(&all), first(from) {}
    void operator()(std::size_t i, wireguard::TransportCipher& cipher) {
      cipher.open((*jobs)[(first + i) % jobs->size()]);
    }
  };
  // A batch of jobs with the workers, up to `end`.
  struct OpenBatch {
    OpenWork work;
    std::uint64_t end = 0;
    CryptoWorkers::Ticket ticket = 0;
  };
  // The batches with the workers, oldest first.
  class OpenBatches {
   public:
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == kOpening; }
    std::size_t size() const { return count_; }
    OpenBatch& front() { return ring_[first_]; }
    OpenBatch& operator[](std::size_t i) { return ring_[(first_ + i) % kOpening]; }
    OpenBatch& push() { return ring_[(first_ + count_++) % kOpening]; }
    void pop() {
      first_ = (first_ + 1) % kOpening;
      --count_;
    }

   private:
    static constexpr std::size_t kOpening = CryptoWorkers::kMaxBatches - 1;
    std::array<OpenBatch, kOpening> ring_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
  } opening_;
  ByteBuffer timer_buffer_;
  ByteBuffer flush_buffer_;  // the receive side's queue flush
  std::function<void(const AppError&)> send_error_;
  // Whether the workers take batches now, per direction (see WorkerGate).
  WorkerGate send_gate_;
  WorkerGate receive_gate_;
  bool send_engaged_ = false;
  bool receive_engaged_ = false;

  // The relay's answers, on the timer strand.
  bool first_session_told_ = false;
  bool unanswered_ = false;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Watch<bool>> failed_ = std::make_shared<Watch<bool>>(false);
  std::mutex failure_mutex_;
  std::optional<AppError> failure_;
  int running_ = 0;  // on the main strand
};

}  // namespace

asio::awaitable<void> run_packet_loop(PacketLoopArgs args) {
  std::shared_ptr<const Clock> clock = args.clock ? args.clock : std::shared_ptr<const Clock>(system_clock());
  auto on_failure = std::move(args.on_failure);
  std::unique_ptr<wireguard::Tunnel> tunnel = std::move(args.tunnel);
  if (!tunnel) {
    auto created = wireguard::Tunnel::create(args.private_key, args.peer_public_key, 0, clock);
    if (created) tunnel = std::move(*created);
    if (!created) {
      wireguard::secure_zero(args.private_key);
      kLog.error(fmt::format("Failed to create WireGuard tunnel state: {}", created.error().text()));
      // Removing the adapter may block for a while: not on a runtime thread.
      auto drop = [device = std::move(args.device)]() mutable { device.reset(); };
      co_await run_blocking(BlockingKind::System, std::move(drop));
      if (on_failure) on_failure(AppError::tunnel("Failed to create WireGuard tunnel state: " + created.error().text()));
      co_return;
    }
  }
  // The tunnel object holds what it needs of the key from here on.
  wireguard::secure_zero(args.private_key);
  auto loop = std::make_unique<PacketLoop>(std::move(args), std::move(tunnel), clock, co_await asio::this_coro::executor);
  std::optional<AppError> failure;
  try {
    co_await asio::co_spawn(loop->main_strand(), loop->run(), asio::use_awaitable);
    failure = loop->take_failure();
  } catch (const std::exception& e) {
    kLog.error(fmt::format("Packet loop task failed: {}", e.what()));
    failure = AppError::tunnel(std::string("The packet loop failed: ") + e.what());
  }
  loop.reset();
  if (failure && on_failure) on_failure(*failure);
}

}  // namespace quorvel::tunnel
