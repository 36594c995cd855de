/*
 * Resolves origin host names with c-ares on a thread of its own that runs a private io_context.
 * submit checks the port and address literals on the caller's thread, then posts to Core::add,
 * which joins a waiter to the pending lookup of the same lowercased name or starts a Lookup with a
 * channel of its own. c-ares's socket-state callbacks create Watch entries whose async waits drive
 * ares_process_fd, a retry timer drives c-ares's own timeouts, and a deadline timer ends the
 * lookup at its limit. finish tells each waiter once, with its own port, and releases the channel
 * in a later posted handler. Cancellation and stop reach the lookups map only through posts to
 * that thread.
 */
#include "adblock/proxy/origin_resolver.h"

#include <ares.h>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#ifdef _WIN32
#include <boost/asio/ip/udp.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "util/log.h"

namespace quorvel::adblock::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::proxy"};

// Only timed_out has its own text; every other value is taken to be a c-ares status and passed to
// ares_strerror.
class LookupCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "origin lookup"; }
  std::string message(int value) const override {
    if (value == static_cast<int>(OriginLookupError::timed_out)) return "timed out";
    return ares_strerror(value);
  }
};

boost::system::error_code lookup_error(int ares_status) { return {ares_status, origin_lookup_category()}; }

// c-ares's sockets, watched by the resolver's event loop without being
// owned by it: c-ares opens and closes them.
#ifdef _WIN32
using WatchedSocket = asio::ip::udp::socket;
void watch(WatchedSocket& socket, ares_socket_t fd, boost::system::error_code& ec) {
  socket.assign(asio::ip::udp::v4(), fd, ec);
}
// Cancels pending waits and gives the descriptor back without closing it, because c-ares owns it
// and closes it itself.
void unwatch(WatchedSocket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
  (void)socket.release(ignored);
}
#else
using WatchedSocket = asio::posix::stream_descriptor;
void watch(WatchedSocket& socket, ares_socket_t fd, boost::system::error_code& ec) { socket.assign(fd, ec); }
void unwatch(WatchedSocket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
  (void)socket.release();
}
#endif

// ASCII-only lowercasing, so "Example.COM" and "example.com" map to one lookup key and share one
// lookup.
std::string lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// A single function-local instance, so every error_code of this category compares equal by
// category.
const boost::system::error_category& origin_lookup_category() {
  static const LookupCategory category;
  return category;
}

boost::system::error_code make_error_code(OriginLookupError error) {
  return {static_cast<int>(error), origin_lookup_category()};
}

// Everything below runs on the resolver's thread, except stopped and the
// posts into io.
struct OriginResolver::Core : std::enable_shared_from_this<Core> {
  explicit Core(OriginResolverSettings s) : settings(std::move(s)) {}

  // want_* record what c-ares last asked for; reading and writing mark a pending wait, so arm
  // never starts a second wait of the same kind.
  struct Watch {
    explicit Watch(asio::io_context& io) : socket(io) {}
    WatchedSocket socket;
    ares_socket_t fd = ARES_SOCKET_BAD;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    bool open = true;  // false once c-ares is done with the socket
  };

  // One name in flight, and everyone who waits for it.
  struct Lookup : std::enable_shared_from_this<Lookup> {
    Lookup(Core& core, std::string key) : core(core), key(std::move(key)), deadline(core.io), retry(core.io) {}
    Core& core;
    std::string key;
    ares_channel channel = nullptr;
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::map<ares_socket_t, std::shared_ptr<Watch>> watches;
    asio::steady_timer deadline;  // the lookup's limit
    asio::steady_timer retry;     // c-ares's own next timeout
    bool finished = false;
  };

  OriginResolverSettings settings;
  asio::io_context io{1};
  // Keeps io.run() from returning while no lookup is pending; the destructor resets it so the
  // thread can end.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Atomic because submit and stop read it on callers' threads.
  std::atomic<bool> stopped{false};
  std::unordered_map<std::string, std::shared_ptr<Lookup>> lookups;

  void add(const std::string& host, const std::shared_ptr<Waiter>& waiter) {
    // stop_all sees only lookups already in the map, so an add posted after it must refuse on its
    // own.
    if (stopped) {
      finish_waiter(*waiter, asio::error::operation_aborted, {});
      return;
    }
    const std::string key = lowercase(host);
    if (auto it = lookups.find(key); it != lookups.end()) {
      it->second->waiters.push_back(waiter);
      return;
    }
    auto lookup = std::make_shared<Lookup>(*this, key);
    lookup->waiters.push_back(waiter);
    // The entry goes in before start, because start can finish at once (a failed init, an answer
    // from the hosts file), and finish removes the entry by key.
    lookups.emplace(key, lookup);
    start(lookup);
  }

  void start(const std::shared_ptr<Lookup>& lookup) {
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &Core::on_socket_state;
    options.sock_state_cb_data = lookup.get();
    // The c-ares lookups order "b" asks DNS only; it is set just when test name servers are given,
    // so the hosts file is skipped.
    std::string lookups_order = "b";
    if (!settings.name_servers.empty()) {
      options.lookups = lookups_order.data();
      mask |= ARES_OPT_LOOKUPS;
    }
    // A channel of its own for each lookup: it reads the system's
    // configuration as it is now, and ending it ends exactly this lookup.
    if (const int status = ares_init_options(&lookup->channel, &options, mask); status != ARES_SUCCESS) {
      // Cleared so that release_channel does not destroy a channel init never created.
      lookup->channel = nullptr;
      finish(lookup, lookup_error(status), {});
      return;
    }
    if (!settings.name_servers.empty()) {
      if (const int status = ares_set_servers_ports_csv(lookup->channel, settings.name_servers.c_str());
          status != ARES_SUCCESS) {
        finish(lookup, lookup_error(status), {});
        return;
      }
    }
    lookup->deadline.expires_after(settings.limit);
    // The handler holds the lookup alive until the timer completes; finish's cancel delivers
    // operation_aborted, which the !ec check ignores.
    lookup->deadline.async_wait([lookup](const boost::system::error_code& ec) {
      if (!ec) lookup->core.finish(lookup, OriginLookupError::timed_out, {});
    });
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // c-ares gets a raw pointer; shared ownership stays with the map and the pending handlers.
    ares_getaddrinfo(lookup->channel, lookup->key.c_str(), nullptr, &hints, &Core::on_answer, lookup.get());
    // The answer may have come already (the hosts file).
    if (!lookup->finished) schedule_retry(lookup);
  }

  // Turns the answer into endpoints with port 0, since each waiter sets its own port in
  // finish_waiter.
  static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto& lookup = *static_cast<Lookup*>(arg);
    Endpoints endpoints;
    if (status == ARES_SUCCESS && result) {
      for (auto* node = result->nodes; node; node = node->ai_next) {
        tcp::endpoint endpoint;
        // The length is checked before the copy, so a short address record is skipped, never read
        // past.
        if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
          std::memcpy(endpoint.data(), node->ai_addr, sizeof(sockaddr_in));
        } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
          std::memcpy(endpoint.data(), node->ai_addr, sizeof(sockaddr_in6));
        } else {
          continue;
        }
        endpoint.port(0);
        // Linear duplicate check that keeps first-seen order: an address listed twice yields one
        // endpoint.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) endpoints.push_back(endpoint);
      }
    }
    if (result) ares_freeaddrinfo(result);
    // Ended by the resolver itself (its limit, its last waiter gone, the
    // stop): already told.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED || lookup.finished) return;
    auto self = lookup.shared_from_this();
    // A success with no usable IPv4 or IPv6 address becomes ENODATA, so no waiter gets an empty
    // success.
    if (status == ARES_SUCCESS && endpoints.empty()) status = ARES_ENODATA;
    lookup.core.finish(self, status == ARES_SUCCESS ? boost::system::error_code{} : lookup_error(status),
                       std::move(endpoints));
  }

  // c-ares wants to hear when `fd` can be read or written, or is done with
  // it (neither).
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto& lookup = *static_cast<Lookup*>(data);
    auto& core = lookup.core;
    auto it = lookup.watches.find(fd);
    if (!readable && !writable) {
      if (it == lookup.watches.end()) return;
      auto& watched = *it->second;
      watched.open = false;
      // c-ares closes it, right after this call.
      unwatch(watched.socket);
      lookup.watches.erase(it);
      return;
    }
    if (it == lookup.watches.end()) {
      auto watched = std::make_shared<Watch>(core.io);
      watched->fd = fd;
      boost::system::error_code ec;
      watch(watched->socket, fd, ec);
      if (ec) {
        kLog.warn("A name lookup's socket cannot be watched", {{"error", ec.message()}});
        return;  // its lookup ends at its limit
      }
      it = lookup.watches.emplace(fd, std::move(watched)).first;
    }
    it->second->want_read = readable != 0;
    it->second->want_write = writable != 0;
    // shared_from_this holds here because each Lookup is created by make_shared in add.
    core.arm(lookup.shared_from_this(), it->second);
  }

  // Each event runs ares_process_fd for that one direction, then after_process arms the next wait.
  void arm(const std::shared_ptr<Lookup>& lookup, const std::shared_ptr<Watch>& watched) {
    if (watched->want_read && !watched->reading) {
      watched->reading = true;
      watched->socket.async_wait(WatchedSocket::wait_read, [lookup, watched](const boost::system::error_code& ec) {
        watched->reading = false;
        // Skips cancelled waits, closed sockets and finished lookups, so nothing calls into a
        // channel that is gone or going.
        if (ec || !watched->open || lookup->finished) return;
        ares_process_fd(lookup->channel, watched->fd, ARES_SOCKET_BAD);
        lookup->core.after_process(lookup, watched);
      });
    }
    if (watched->want_write && !watched->writing) {
      watched->writing = true;
      watched->socket.async_wait(WatchedSocket::wait_write, [lookup, watched](const boost::system::error_code& ec) {
        watched->writing = false;
        if (ec || !watched->open || lookup->finished) return;
        ares_process_fd(lookup->channel, ARES_SOCKET_BAD, watched->fd);
        lookup->core.after_process(lookup, watched);
      });
    }
  }

  // A socket wait fires once, so it is armed again while the socket is open; processing can change
  // c-ares's next timeout, so the retry is scheduled afresh.
  void after_process(const std::shared_ptr<Lookup>& lookup, const std::shared_ptr<Watch>& watched) {
    if (lookup->finished) return;
    if (watched->open) arm(lookup, watched);
    schedule_retry(lookup);
  }

  // c-ares's own timeouts (a server that did not answer in its time: the
  // next try, the next server).
  void schedule_retry(const std::shared_ptr<Lookup>& lookup) {
    timeval room{};
    // Null means c-ares has no query pending. For an answer of 1 s and 500000 µs the timer is set
    // to 1.5 s.
    const timeval* next = ares_timeout(lookup->channel, nullptr, &room);
    if (!next) return;
    lookup->retry.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    // expires_after cancels the previous wait, whose handler sees an error and returns, so only
    // one retry wait is pending.
    lookup->retry.async_wait([lookup](const boost::system::error_code& ec) {
      if (ec || lookup->finished) return;
      // With both descriptors BAD, c-ares only handles its expired timeouts.
      ares_process_fd(lookup->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (!lookup->finished) lookup->core.schedule_retry(lookup);
    });
  }

  void finish_waiter(Waiter& waiter, boost::system::error_code ec, const Endpoints& endpoints) {
    // The done flag makes complete run once per waiter, whether the answer, a cancel or a stop
    // comes first.
    if (waiter.done) return;
    waiter.done = true;
    // Each waiter gets its own copy: one answer serves waiters on ports 443 and 80, each with its
    // own port.
    Endpoints own = endpoints;
    for (auto& endpoint : own) endpoint.port(waiter.port);
    waiter.complete(ec, std::move(own));
  }

  // Tells every waiter, and lets the channel go outside any call of c-ares
  // (it may be inside one now).
  void finish(const std::shared_ptr<Lookup>& lookup, boost::system::error_code ec, const Endpoints& endpoints) {
    if (lookup->finished) return;
    lookup->finished = true;
    // Removes the map entry only when it is this lookup, leaving a later lookup of the same name
    // in place.
    if (auto it = lookups.find(lookup->key); it != lookups.end() && it->second == lookup) lookups.erase(it);
    for (auto& waiter : lookup->waiters) finish_waiter(*waiter, ec, endpoints);
    lookup->waiters.clear();
    lookup->deadline.cancel();
    lookup->retry.cancel();
    // The destroy is deferred because finish can run inside a c-ares callback such as on_answer.
    asio::post(io, [lookup] { release_channel(*lookup); });
  }

  static void release_channel(Lookup& lookup) {
    if (lookup.channel) ares_destroy(lookup.channel);  // closes its sockets: on_socket_state lets them go
    lookup.channel = nullptr;
    for (auto& [fd, watched] : lookup.watches) {
      // Marks every watch closed, so handlers of waits still pending return without processing.
      watched->open = false;
      unwatch(watched->socket);
    }
    lookup.watches.clear();
  }

  // If the waiter has already been told, finish has cleared it from every list, and the call does
  // nothing.
  void cancel(const std::shared_ptr<Waiter>& waiter) {
    for (auto& [key, lookup] : lookups) {
      auto& list = lookup->waiters;
      auto it = std::find(list.begin(), list.end(), waiter);
      if (it == list.end()) continue;
      list.erase(it);
      finish_waiter(*waiter, asio::error::operation_aborted, {});
      // Nobody waits for the name any more: its lookup ends.
      if (list.empty()) finish(lookup, asio::error::operation_aborted, {});
      return;
    }
  }

  void stop_all() {
    // A copy, because finish erases entries from lookups while the loop runs.
    auto all = lookups;
    for (auto& [key, lookup] : all) finish(lookup, asio::error::operation_aborted, {});
  }
};

OriginResolver::OriginResolver(OriginResolverSettings settings)
    : core_(std::make_shared<Core>(std::move(settings))) {
  static std::once_flag initialized;
  // ares_library_init runs once per process, however many resolvers are built.
  std::call_once(initialized, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  // The thread holds its own reference to the core, so the core stays alive while io runs even if
  // the thread is detached.
  thread_ = std::thread([core = core_] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "quorvel-lookup");
#endif
    core->io.run();
  });
}

OriginResolver::~OriginResolver() {
  stop();
  core_->work.reset();
  if (!thread_.joinable()) return;
  // On the resolver's own thread a join would wait for itself, so the thread is detached instead.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void OriginResolver::stop() {
  // exchange lets only the first call post stop_all.
  if (core_->stopped.exchange(true)) return;
  asio::post(core_->io, [core = core_] { core->stop_all(); });
}

void OriginResolver::submit(std::string host, std::string port, std::shared_ptr<Waiter> waiter) {
  unsigned number = 0;
  // The whole string must be decimal and at most 65535: "443" passes, while "44x" stops early and
  // "" fails to parse, and both complete with service_not_found.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc{} || end != port.data() + port.size() || number > 65535) {
    waiter->done = true;
    waiter->complete(asio::error::service_not_found, {});
    return;
  }
  waiter->port = static_cast<std::uint16_t>(number);
  boost::system::error_code not_address;
  const auto address = asio::ip::make_address(host, not_address);
  // An address literal completes at once with one endpoint; complete still posts to the caller's
  // executor.
  if (!not_address) {
    waiter->done = true;
    waiter->complete({}, {tcp::endpoint(address, waiter->port)});
    return;
  }
  if (core_->stopped) {
    waiter->done = true;
    waiter->complete(asio::error::operation_aborted, {});
    return;
  }
  asio::post(core_->io, [core = core_, host = std::move(host), waiter = std::move(waiter)] { core->add(host, waiter); });
}

void OriginResolver::cancel(const std::shared_ptr<Core>& core, const std::weak_ptr<Waiter>& weak) {
  // A weak pointer, so a pending cancel does not keep a waiter alive; the lookup search runs on
  // the resolver's thread.
  asio::post(core->io, [core, weak] {
    if (auto waiter = weak.lock()) core->cancel(waiter);
  });
}

}  // namespace quorvel::adblock::proxy
