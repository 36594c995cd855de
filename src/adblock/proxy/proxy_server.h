// ProxyServer: the local HTTPS-intercepting proxy that browsers reach
// through the system proxy setting. Plain HTTP requests are forwarded;
// CONNECT tunnels that carry TLS are terminated with a certificate for the
// tunnel's host from our CertificateAuthority, so the requests inside pass
// the same hooks (other tunnels are relayed untouched). Every request goes
// through AdblockProxyHandler first; forwarded HTML responses through its
// rewrite. Upstream TLS is verified against the system's trusted roots: a
// failed verification is an error page, never a silent pass.
//
//   ProxyServerSettings settings{.ca_cert_path = certs.ca_cert_path(), .ca_key_path = certs.ca_key_path()};
//   auto server = ProxyServer::start(io.get_executor(), settings, engine, stats);
//   if (!server) ... the error: nothing listens ...
//   ...
//   (*server)->stop();     // closes the listener at once and ends every connection
//
// start() loads the authority and binds before it returns, so a proxy that
// cannot serve fails there instead of reporting success while browsers go
// offline. Connections are served on strands of the given executor (any
// number of threads may run it); a failure inside one connection ends only
// that connection. Keep-alive both ways; HTTP/1.1 to the browser (ALPN
// offers only http/1.1); WebSocket and other upgrades are relayed as bytes
// once the origin agrees.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "adblock/proxy/certificate_authority.h"
#include "adblock/proxy/rewrite_budget.h"
#include "adblock/recent_requests.h"
#include "adblock/stats.h"
#include "filter_engine/engine_holder.h"
#include "platform/local_socket_owner.h"
#include "util/result.h"

namespace quorvel::adblock::proxy {

// Half the machine's cores, from 2 to 4. The proxy decrypts and encrypts
// every request twice, so with too few threads it, rather than the sites'
// servers, limits how fast a busy page loads; an idle thread costs nothing
// but its event loop.
unsigned default_serving_threads();

struct ProxyServerSettings {
  // The product listens on 127.0.0.1:9898; tests pass port 0.
  boost::asio::ip::tcp::endpoint listen_addr{boost::asio::ip::make_address_v4("127.0.0.1"), 9898};
  std::filesystem::path ca_cert_path;
  std::filesystem::path ca_key_path;
  // A CA file trusted for upstream servers besides the system's roots
  // (tests trust their own origin's CA this way).
  std::optional<std::filesystem::path> extra_upstream_ca;
  std::size_t certificate_cache_hosts = CertificateAuthority::kDefaultCapacity;
  // Where checked requests are sampled for warming the next engine (none:
  // not sampled).
  std::shared_ptr<RecentRequests> recent_requests;
  // The limits of a connection's waits; ConnectionWait below says which
  // wait each one bounds and what renews it.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds idle_timeout{120};
  std::chrono::seconds head_timeout{20};
  // How long a CONNECT tunnel waits for the browser's first byte (TLS is
  // intercepted, anything else relayed) before it takes the server for one
  // that speaks first (SSH, SMTP) and relays as a plain tunnel. A tunnel to
  // port 443, whose server never speaks first, waits as long as for a head:
  // a handshake that comes late (a loaded machine, a tunnel opened ahead of
  // use) is still intercepted, never relayed past the filter.
  std::chrono::milliseconds speak_first_wait{1000};
  std::chrono::milliseconds stall_after_browser_end{1500};
  // How long a request that expects a 100 waits for the origin's word (its
  // 100, or a final answer that refuses the body) before the proxy says
  // "go on" itself and sends the body.
  std::chrono::milliseconds continue_wait{1000};
  // Browser connections served at once. 0: a quarter of the descriptor
  // limit (a proxied connection takes two, and the tunnel, the backend
  // client and the keyring share the table), from 64 to 4,096. A
  // connection past it makes room by closing the one idle the longest; when
  // none is idle, the new one is closed.
  std::size_t max_connections = 0;
  // What the HTML rewrites hold together (RewriteBudget::process() unless
  // a test gives its own), and the threads of their own that decode,
  // rewrite and encode pages, away from the serving threads.
  std::shared_ptr<RewriteBudget> rewrite_budget;
  unsigned rewrite_threads = 2;
  // An HTML page is held for its rewrite while its body keeps coming. It
  // goes on unrewritten, what it had buffered first and then the rest as it
  // comes, when its body brings no byte for rewrite_hold (a stalled origin),
  // when it is still arriving rewrite_hold_longest after its head (a job
  // log, a progress page: the browser would show nothing until its end), or
  // once it has held its reservation of the budget for rewrite_hold, when
  // the budget has turned another page away within that time (trickling
  // pages then make room rather than keep others from being rewritten).
  std::chrono::milliseconds rewrite_hold{3000};
  std::chrono::milliseconds rewrite_hold_longest{10000};
  // Who owns the browser's end of each accepted connection: only the
  // proxy's own user is served (null: the platform's).
  std::shared_ptr<platform::LocalSocketOwners> socket_owners;
  // Tests and benchmarks: the only name servers origins' names are asked
  // of ("127.0.0.1:5353", comma separated), without the hosts file. Empty:
  // the system's (origin_resolver.h).
  std::string name_servers;
  // Threads of the proxy's own that serve connections, each on an event
  // loop of its own: a connection stays on one thread for its whole life,
  // so its reads and writes complete without handing work between threads.
  // 0: connections are served on strands of the executor given to start().
  unsigned serving_threads = default_serving_threads();
};

// Every wait of a browser connection is one of these, and takes its limit
// from this table alone (wait_limit()): a rule set for one wait is set for
// its siblings in the same place. A limit that passes closes the
// connection, both sides, unless the row says otherwise.
//
//   wait           what is waited for                 limit (settings)            renewed by
//   request_head   the browser's next request head    head_timeout, idle_timeout  nothing: a head sent
//                  (its first, the next on a kept     at most                     byte by byte is closed
//                  connection), a tunnel's first                                  at the limit too
//                  byte and TLS handshake
//   connect        the origin's name lookup, TCP and  connect_timeout; only the   nothing
//                  TLS handshake                      upstream closes (a 502)
//   response_head  the origin's answer to begin, and  idle_timeout; the browser   each piece read
//                  the body of a page held for its    ending its side shortens    (of a held page)
//                  rewrite (nothing of it has         nothing
//                  reached the browser yet)
//   continue_      the origin's 100 (or its final     continue_wait; past it the  nothing
//   answer         answer) to a request that expects  browser gets the proxy's
//                  one, before its body goes          own 100 and the body goes:
//                                                     nothing is closed
//   response_body  the origin's next byte of an       idle_timeout; once the      each piece read
//                  answer that has begun              browser has ended its side,
//                                                     stall_after_browser_end
//   transfer       any other byte either way:         idle_timeout                each read and each
//                  request bodies, every write to                                 write of a piece (a
//                  the browser (a rewritten page in                               body in memory goes
//                  pieces too), relayed tunnels and                               out in pieces of
//                  upgrades                                                       64 KiB)
//   closing        the browser's close_notify after   5 s                         nothing
//                  the proxy's
//
// A page held for its rewrite is also bounded by its hold: rewrite_hold
// without a byte, rewrite_hold_longest since its head came, each piece
// renewing the first from the moment it came; past either it goes on
// unrewritten instead of being closed (and its rest is then response_body).
//
// Why these: a connection idle between requests holds a descriptor and
// little else, and a browser opens a new one when needed, so it goes at the
// head limit. A browser that has ended its side (a tool that is done
// sending, or a tab that closed: the two look the same until something is
// written to it) still gets an answer however long its origin thinks; once
// the answer has begun and then stops moving, the stall limit is what a
// stalled download of a closed tab holds its upstream for. A browser that
// reads slowly has the idle limit, half-closed or not.
enum class ConnectionWait { request_head, connect, response_head, continue_answer, response_body, transfer, closing };

// The limit of `wait`; `browser_ended`: the browser has ended its sending
// side (a shutdown, a TLS close_notify).
std::chrono::milliseconds wait_limit(const ProxyServerSettings& settings, ConnectionWait wait, bool browser_ended);

// What start() fails with when another program holds the listen port, in
// the words the page shows.
std::string port_in_use_text(std::uint16_t port);

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  // Logs "MITM proxy started" with the address, or "MITM proxy error" and
  // returns the error ("MITM proxy error: ..." for the listener, or
  // port_in_use_text() when another program holds the port).
  static Result<std::shared_ptr<ProxyServer>> start(boost::asio::any_io_executor executor,
                                                    ProxyServerSettings settings,
                                                    std::shared_ptr<const filter_engine::FilterEngineHolder> engine,
                                                    SharedAdblockStats stats);
  ~ProxyServer();

  // The bound address (the real port when the settings asked for 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }
  // Closes the listener and every connection; returns without waiting for
  // them to wind down (the destructor waits for the serving threads).
  // Idempotent.
  void stop();
  // False once stopped, or when the listener failed for good.
  bool serving() const;
  // Browser connections open now, and the cap on them.
  std::size_t connections() const;
  std::size_t max_connections() const;
  // The open ones that wait idle for a request head (their idle clock runs:
  // the cap sheds the one that has waited longest).
  std::size_t idle_connections() const;

  CertificateAuthority& authority() { return *authority_; }

  struct Impl;
  struct Lanes;

 private:
  ProxyServer() = default;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Lanes> lanes_;
  std::shared_ptr<CertificateAuthority> authority_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace quorvel::adblock::proxy
