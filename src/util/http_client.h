// HttpClient: HTTPS requests from the async runtime, on libcurl.
//
// One client holds one connection pool. Requests run on the blocking pool and
// resume the caller on its executor. TLS always verifies the chain against the
// system store (or `ca_file`) and the host name; proxies come only from the
// environment (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY, either case).
//
//   HttpClient client({});
//   HttpRequest req{.method = "GET", .url = "https://example.test/x"};
//   Result<HttpResponse> resp = co_await client.send(req);
//
// A transport failure (no connection, TLS, time-out) is AppError::Network with
// curl's error text; any HTTP status is a successful HttpResponse.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quorvel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // An extra CA bundle trusted in place of the system store (tests' own CA).
  std::string ca_file;
  std::string user_agent = "quorvel";
  // The largest reply body kept in memory; a longer one fails the request
  // with AppError::Network. Streamed bodies are bounded by their sink.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Zero keeps the client's defaults.
  std::chrono::milliseconds request_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that moves no byte for this long fails (zero: no idle limit).
  std::chrono::milliseconds idle_timeout{0};
  // Redirects between http(s) URLs are followed (at most 10); a redirect to
  // another scheme is returned as the response. Headers named here are
  // dropped once a redirect leaves the original origin (scheme, host, port).
  // A request body never follows a redirect that leaves the origin or goes
  // from https to http: such a redirect is returned as the response.
  std::vector<std::string> origin_bound_headers;
  // False: a redirect that leaves the original origin is returned as the
  // response instead of followed (for services that never send one).
  bool follow_cross_origin_redirects = true;
  // Zero keeps the client's limit (HttpClientOptions::max_body_bytes).
  std::size_t max_body_bytes = 0;
  // When the status and headers arrived but the body then broke off (closed
  // early, reset; not a time-out), return the reply with `body_error` set
  // instead of failing: for callers that judge a reply by its status first.
  bool body_failure_in_response = false;
  // Once stop is requested (from any thread), the transfer ends within about
  // a second, wherever it waits, and the send fails with AppError::Network
  // "transfer cancelled".
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names lower-cased
  std::string body;
  // Why the body could not be read whole (only with
  // HttpRequest::body_failure_in_response); `body` then holds what arrived.
  std::optional<std::string> body_error;

  std::optional<std::string> header(std::string_view lower_name) const;
};

// Called on the blocking thread for each received piece of a streamed body,
// with the announced length when there is one. Returning false aborts the
// transfer (the send then fails with AppError::Network).
using HttpChunkSink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> content_length)>;

// "401 Unauthorized": the code, a blank and its standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string http_status_text(long status);

// The proxy the environment names for `url` (ALL_PROXY, HTTP_PROXY,
// HTTPS_PROXY, lower case taking precedence over upper case), or "" when
// there is none or NO_PROXY/no_proxy exempts the host. Nothing else (no
// system proxy setting) is consulted.
std::string proxy_from_environment(std::string_view url);

// Services that carry credentials or code are reached over https; plain
// http is accepted only to this machine (localhost, 127.0.0.0/8, [::1]).
// Fails with AppError::Network ("builder error: ...") otherwise.
Status require_https_unless_loopback(std::string_view url);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  // Streams the body of a 2xx reply into `sink` instead of
  // `HttpResponse::body` (the body of any other status still lands in
  // `HttpResponse::body`, for the caller's message). A body shorter than its
  // announced Content-Length fails with AppError::Network.
  boost::asio::awaitable<Result<HttpResponse>> send_streaming(HttpRequest request, HttpChunkSink sink);

  // The same requests, blocking the calling thread (for code already running
  // on the blocking pool).
  Result<HttpResponse> send_blocking(const HttpRequest& request, const HttpChunkSink* sink = nullptr);

  const HttpClientOptions& options() const { return options_; }

 private:
  std::chrono::steady_clock::time_point deadline_of(const HttpRequest& request) const;
  Result<HttpResponse> send_until(const HttpRequest& request, const HttpChunkSink* sink,
                                  std::chrono::steady_clock::time_point deadline);

  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace quorvel
