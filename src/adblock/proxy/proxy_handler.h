// AdblockProxyHandler: the filter engine in the path of every proxied
// request. The proxy server makes one copy of the handler per request and
// calls, on that copy, the request hook and then, for a forwarded request,
// the response side; the copy carries the request's URL from one to the
// other and shares the engine and the statistics with every other copy.
//
//   AdblockProxyHandler handler = prototype;                  // per request
//   if (auto stub = handler.on_request(request.base(), url)) send(*stub);
//   else {
//     auto response = forward(request);
//     auto rewrite = handler.begin_response(request.method(), response.base());
//     if (!rewrite) stream_through(response);
//     else { feed body chunks to *rewrite ...; send(rewrite->finish(response.base())); }
//   }
//
// Blocking: a request is answered with a stub when a rule matched it and no
// exception did. The engine is asked under its holder's snapshot and no
// lock is held past the check; statistics are queued for a StatsRecorder
// task, never counted on the request's path. Pure code over heads and byte strings:
// the server owns the sockets.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adblock/proxy/html_injection.h"
#include "adblock/proxy/rewrite_budget.h"
#include "adblock/proxy/stub_response.h"
#include "adblock/recent_requests.h"
#include "adblock/stats.h"
#include "filter_engine/engine_holder.h"

namespace quorvel::adblock::proxy {

namespace http = boost::beast::http;

// The longest body, as received, that is rewritten.
inline constexpr std::size_t kMaxInjectBodyBytes = 5'242'880;

struct EngineVerdict {
  bool matched = false;
  bool excepted = false;
  std::optional<std::string> filter;  // the rule that matched, if any
};

// The engine's answer for one request; a URL the engine cannot use is
// allowed (matched false).
EngineVerdict check_request(const filter_engine::FilterEngineHolder& engine, std::string_view url,
                            std::string_view source_url, std::string_view request_type);
// Hide selectors (sorted, so that pages come out the same each time) and
// the scriptlet of a page; empty for a URL without a host.
CosmeticInjection cosmetic_resources(const filter_engine::FilterEngineHolder& engine, std::string_view page_url);

class HtmlRewrite;

class AdblockProxyHandler {
 public:
  // Statistics are written by a StatsRecorder task on `executor`. Checked requests are
  // sampled into `recent` (when given) for the next engine's warm-up.
  AdblockProxyHandler(std::shared_ptr<const filter_engine::FilterEngineHolder> engine, SharedAdblockStats stats,
                      boost::asio::any_io_executor executor, std::shared_ptr<RecentRequests> recent = nullptr,
                      std::shared_ptr<RewriteBudget> budget = RewriteBudget::process());

  // The request hook: a stub to send instead of the request, or nothing
  // (forward it unchanged). `url` is the request's target in text form: an
  // absolute URL, or host:port for CONNECT. Stores `url` as request_url().
  std::optional<Reply> on_request(const http::request_header<>& request, std::string_view url);

  const std::optional<std::string>& request_url() const { return request_url_; }

  // The response side, from the origin's head: nothing when the response
  // goes through unchanged without its body being read (not HTML, nothing
  // to inject for the page, or no body to rewrite: HEAD, 204, 206, 304,
  // Content-Range).
  std::optional<HtmlRewrite> begin_response(http::verb request_method, const http::response_header<>& head) const;

  const std::shared_ptr<const filter_engine::FilterEngineHolder>& engine() const { return engine_; }
  const SharedAdblockStats& stats() const { return stats_; }

 private:
  std::optional<std::string> request_url_;
  std::shared_ptr<const filter_engine::FilterEngineHolder> engine_;
  SharedAdblockStats stats_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<StatsRecorder> recorder_;  // shared by the copies
  std::shared_ptr<RecentRequests> recent_;
  std::shared_ptr<RewriteBudget> budget_;
};

// One HTML body on its way to being rewritten. The server feeds the body as
// it reads it, holding at most kMaxInjectBodyBytes + 1 bytes:
//   - feed() false: the body is too large; send the head unchanged, then
//     take_buffered(), then the chunk feed() refused (it was not taken),
//     then sent() once they went out, then stream the rest as it comes.
//     The same when the server gives up waiting for the rest (the origin
//     stalls).
//   - the body ended: finish() gives the body to send and fixes the head.
//   - the read failed: nothing has been sent yet; send read_failed() (502)
//     instead of a page that would look complete.
//
// Everything a rewrite holds is reserved from a RewriteBudget shared by all
// rewrites, as it is allocated: the body's buffer, the decoded page (made
// with room for what goes in, which is inserted in place), the decoders'
// and encoders' own state and the encoded copy, each buffer's larger copy
// while it grows. A page that would take more than is left, or than a
// page's share, passes through unrewritten, like a large one.
class HtmlRewrite {
 public:
  HtmlRewrite(CosmeticInjection injection, std::string page_url,
              std::shared_ptr<RewriteBudget> budget = RewriteBudget::process())
      : injection_(std::move(injection)), page_url_(std::move(page_url)), held_(std::move(budget)) {}

  // Appends a chunk; false (and the chunk not taken) once more than
  // kMaxInjectBodyBytes would be held, or when the budget cannot hold the
  // chunk: the caller then passes the body through.
  bool feed(std::string_view chunk);
  // The body as it came. It stays counted until sent() (or the rewrite
  // ends).
  std::string take_buffered();
  // What take_buffered() or finish() gave has gone out: its reservation
  // goes.
  void sent() { held_.release_all(); }

  // The body to send, counted until sent(). Rewritten when it decodes and
  // is UTF-8; `head` then
  // gets the new content-length and loses any transfer-encoding (and its
  // content-encoding when re-encoding failed). Otherwise the body is as
  // received and `head` untouched.
  std::string finish(http::response_header<>& head);

  Reply read_failed(std::string_view cause) const;

  const CosmeticInjection& injection() const { return injection_; }
  const std::string& page_url() const { return page_url_; }
  // What the rewrite holds of its budget now.
  std::size_t held() const { return held_.held(); }

 private:
  // The body as it came, from the rewrite's own thread.
  std::string pass_on();

  CosmeticInjection injection_;
  std::string page_url_;
  std::string body_;
  std::size_t body_room_ = 0;  // what the body's buffer was counted at
  bool over_limit_ = false;
  RewriteReservation held_;
};

// The whole response side on a body already in memory, for callers (and
// tests) that have it: the body to send, `head` fixed as finish() does.
std::string rewrite_response(const AdblockProxyHandler& handler, http::verb request_method,
                             http::response_header<>& head, std::string body);

}  // namespace quorvel::adblock::proxy
