// OriginResolver: the proxy's lookups of its origins' names, each of which
// waits only for itself. Asio's resolver runs the getaddrinfo calls of one
// io_context one after the other on a private thread, so one name whose
// server never answers held up every new connection of its serving thread;
// here the lookups run side by side in c-ares, on a thread of the
// resolver's own, as many at once as there are names in flight. The
// answers are the system's own: the hosts file, then the name servers,
// search domains and options of resolv.conf (on Windows, the adapters'
// servers), read afresh for every lookup, so that a tunnel that changes
// them is followed from its next lookup on.
//
// Lookups of one name that overlap are joined into one, each waiter taking
// the addresses with its own port. A lookup ends at its limit (the connect
// row of the proxy's deadline table): its waiters get "timed out". A waiter
// that is cancelled (its connection's connect limit, the connection's end,
// the proxy's stop: through the completion's cancellation slot) completes
// at once with operation_aborted and leaves the lookup to the others; the
// last one to leave ends the lookup.
//
//   OriginResolver resolver({.limit = std::chrono::seconds(30)});
//   boost::system::error_code ec;
//   auto endpoints = co_await resolver.async_resolve(
//       "example.com", "443",
//       asio::bind_cancellation_slot(signal.slot(), asio::redirect_error(asio::use_awaitable, ec)));
//   if (ec) ... "cannot resolve example.com: " + ec.message() ...
//
// An address literal completes without a lookup. Completions run on the
// caller's executor (the completion handler's associated executor), never
// inside async_resolve; the caller's executor is kept busy (outstanding
// work) until its completion has run. Any thread may call async_resolve and
// stop().
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::adblock::proxy {

// The errors of a lookup: c-ares's own status codes (their texts are
// c-ares's, "Domain name not found"), and timed_out, whose text is
// "timed out". A cancelled wait is boost::asio::error::operation_aborted;
// a port that is not a number, boost::asio::error::service_not_found.
const boost::system::error_category& origin_lookup_category();
enum class OriginLookupError { timed_out = 1000 };
boost::system::error_code make_error_code(OriginLookupError error);

struct OriginResolverSettings {
  // How long one lookup may take, joined waiters and all.
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
  // Tests: ask only these name servers ("127.0.0.1:5353", comma separated)
  // and not the hosts file. Empty: the system's.
  std::string name_servers;
};

class OriginResolver {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  using Signature = void(boost::system::error_code, Endpoints);

  explicit OriginResolver(OriginResolverSettings settings);
  // Stops (every wait completes with operation_aborted) and joins the
  // resolver's thread.
  ~OriginResolver();
  OriginResolver(const OriginResolver&) = delete;
  OriginResolver& operator=(const OriginResolver&) = delete;

  // The addresses of `host` (a name, or an address literal without
  // brackets) with `port` (decimal), in the order to try them.
  template <typename Token>
  auto async_resolve(std::string host, std::string port, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, std::string host, std::string port) {
          submit(std::move(host), std::move(port), wrap(std::move(handler)));
        },
        token, std::move(host), std::move(port));
  }

  // Every wait, now and later, completes with operation_aborted.
  // Idempotent.
  void stop();

  // One waiter of a lookup, its completion handler behind a virtual call.
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the completion to the caller's executor. Called once.
    virtual void complete(boost::system::error_code ec, Endpoints endpoints) = 0;
    std::uint16_t port = 0;
    bool done = false;  // on the resolver's thread
  };
  struct Core;

 private:
  template <typename Handler>
  std::shared_ptr<Waiter> wrap(Handler handler);
  void submit(std::string host, std::string port, std::shared_ptr<Waiter> waiter);
  // From a waiter's cancellation slot, on the caller's thread.
  static void cancel(const std::shared_ptr<Core>& core, const std::weak_ptr<Waiter>& waiter);

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

template <typename Handler>
std::shared_ptr<OriginResolver::Waiter> OriginResolver::wrap(Handler handler) {
  namespace asio = boost::asio;
  auto executor = asio::get_associated_executor(handler);
  using Work = decltype(asio::prefer(executor, asio::execution::outstanding_work.tracked));
  struct Of : Waiter {
    Of(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
    Handler handler;
    Work work;
    void complete(boost::system::error_code ec, Endpoints endpoints) override {
      asio::post(work, [h = std::move(handler), ec, endpoints = std::move(endpoints)]() mutable {
        // The slot is the caller's: it is let go on the caller's thread,
        // before the caller runs on.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec, std::move(endpoints));
      });
    }
  };
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<Of>(std::move(handler), asio::prefer(executor, asio::execution::outstanding_work.tracked));
  if (slot.is_connected()) {
    slot.assign([core = core_, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) cancel(core, weak);
    });
  }
  return waiter;
}

}  // namespace quorvel::adblock::proxy

namespace boost::system {
template <>
struct is_error_code_enum<quorvel::adblock::proxy::OriginLookupError> : std::true_type {};
}  // namespace boost::system
