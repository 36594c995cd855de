#include "adblock/proxy/proxy_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>

#include "adblock/proxy/body_codec.h"
#include "adblock/proxy/request_type.h"
#include "util/log.h"

namespace quorvel::adblock::proxy {

namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::proxy"};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += length;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_body_to_rewrite(http::verb method, const http::response_header<>& head) {
  if (method == http::verb::head) return false;
  const unsigned status = head.result_int();
  if (status < 200 || status == 204 || status == 206 || status == 304) return false;
  return head.find(http::field::content_range) == head.end();
}

}  // namespace

EngineVerdict check_request(const filter_engine::FilterEngineHolder& engine, std::string_view url,
                            std::string_view source_url, std::string_view request_type) {
  const auto request = filter_engine::FilterRequest::create(url, source_url, request_type);
  if (!request) return {};
  // The holder hands out a snapshot of its engine; nothing stays locked
  // once the check returns.
  const auto result = engine.check_network_request(*request);
  return EngineVerdict{result.matched, result.exception.has_value(), result.filter};
}

CosmeticInjection cosmetic_resources(const filter_engine::FilterEngineHolder& engine, std::string_view page_url) {
  auto resources = engine.url_cosmetic_resources(page_url);
  CosmeticInjection injection;
  injection.hide_selectors.assign(resources.hide_selectors.begin(), resources.hide_selectors.end());
  std::sort(injection.hide_selectors.begin(), injection.hide_selectors.end());
  injection.scriptlet = std::move(resources.injected_script);
  return injection;
}

AdblockProxyHandler::AdblockProxyHandler(std::shared_ptr<const filter_engine::FilterEngineHolder> engine,
                                         SharedAdblockStats stats, boost::asio::any_io_executor executor,
                                         std::shared_ptr<RecentRequests> recent,
                                         std::shared_ptr<RewriteBudget> budget)
    : engine_(std::move(engine)),
      stats_(std::move(stats)),
      executor_(std::move(executor)),
      recorder_(std::make_shared<StatsRecorder>(executor_, stats_)),
      recent_(std::move(recent)),
      budget_(std::move(budget)) {}

std::optional<Reply> AdblockProxyHandler::on_request(const http::request_header<>& request, std::string_view url) {
  request_url_ = std::string(url);
  const std::string source_url(first_readable_header(request, http::field::referer).value_or(""));
  std::string request_type = detect_request_type(request, url);

  // A page the user opens directly (typed, bookmarked) has no referer. The
  // engine counts a request without a source as third-party, which is right
  // for what a page pulls in but would let "$third-party" rules block the
  // site itself; the page is its own source.
  const std::string_view engine_source =
      source_url.empty() && request_type == "document" ? url : std::string_view(source_url);
  auto verdict = check_request(*engine_, url, engine_source, request_type);
  if (recent_) recent_->note(url, engine_source, request_type);

  if (!verdict.matched || verdict.excepted) {
    recorder_->allowed(std::string(url), source_url, std::move(request_type));
    return std::nullopt;
  }
  Reply stub = blocked_stub_response(request_type);
  recorder_->blocked(std::string(url), source_url, std::move(request_type), std::move(verdict.filter));
  kLog.debug("Request blocked by adblock engine", {{"url", url}});
  return stub;
}

std::optional<HtmlRewrite> AdblockProxyHandler::begin_response(http::verb request_method,
                                                               const http::response_header<>& head) const {
  const auto content_type = first_readable_header(head, http::field::content_type);
  if (!content_type || content_type->find("text/html") == std::string_view::npos) return std::nullopt;
  if (!has_body_to_rewrite(request_method, head)) return std::nullopt;
  const std::string page_url = request_url_.value_or("");
  CosmeticInjection injection = cosmetic_resources(*engine_, page_url);
  if (injection.hide_selectors.empty() && injection.scriptlet.empty()) return std::nullopt;
  return HtmlRewrite(std::move(injection), page_url, budget_);
}

namespace {

// A rewrite's reservation as the codecs see it; remembers whether it said no.
class ReservedMemory final : public CodecMemory {
 public:
  explicit ReservedMemory(RewriteReservation& held) : held_(held) {}
  bool take(std::size_t bytes) override {
    if (held_.grow(bytes)) return true;
    refused_ = true;
    return false;
  }
  void force(std::size_t bytes) override { held_.force(bytes); }
  void give(std::size_t bytes) override { held_.shrink(bytes); }
  bool refused() const { return refused_; }

 private:
  RewriteReservation& held_;
  bool refused_ = false;
};

constexpr std::size_t kFirstBodyRoom = 16 * 1024;

}  // namespace

bool HtmlRewrite::feed(std::string_view chunk) {
  // A refused chunk stays the caller's: appending it would grow the body's
  // buffer past what is counted, just when the budget said no.
  if (over_limit_) return false;
  const std::size_t needed = body_.size() + chunk.size();
  if (needed > kMaxInjectBodyBytes) {
    over_limit_ = true;
    kLog.debug("HTML body too large for cosmetic injection, passing through");
    return false;
  }
  if (needed > body_room_) {
    // The larger buffer is counted while the old one is still held. Rooms
    // are powers of two, so what a page holds depends on its size alone, not
    // on how the network happened to cut its body into reads.
    const std::size_t room =
        std::min(std::max({std::bit_ceil(needed), 2 * body_room_, kFirstBodyRoom}), kMaxInjectBodyBytes);
    if (!held_.grow(room)) {
      over_limit_ = true;
      kLog.debug("HTML rewrites at their memory budget, passing through");
      return false;
    }
    body_.reserve(room);
    held_.shrink(body_room_);
    body_room_ = room;
  }
  body_.append(chunk);
  return true;
}

std::string HtmlRewrite::take_buffered() {
  over_limit_ = true;
  return std::move(body_);
}

std::string HtmlRewrite::pass_on() {
  held_.keep_only(body_room_);
  body_room_ = 0;
  return std::move(body_);
}

std::string HtmlRewrite::finish(http::response_header<>& head) {
  if (over_limit_) return pass_on();
  const auto encoding_value = first_readable_header(head, http::field::content_encoding);
  const std::string encoding = lower_ascii(encoding_value.value_or(""));
  const bool identity = encoding.empty() || encoding == "identity";

  // The decoded page gets room for what goes in, so that it is rewritten in
  // place; the body as received stays until the page is encoded again (it
  // goes out instead if that fails for want of memory).
  ReservedMemory memory(held_);
  auto decoded = decompress_body(body_, encoding, kMaxDecodedBodyBytes, &memory, injected_size(injection_));
  if (!decoded) {
    if (memory.refused())
      kLog.debug("HTML rewrites at their memory budget, passing through");
    else
      kLog.warn("Failed to decompress HTML body, passing through", {{"error", decoded.error().text()}});
    return pass_on();
  }
  if (!is_utf8(*decoded)) {
    kLog.debug("HTML body is not valid UTF-8, passing through");
    return pass_on();
  }
  std::string page = std::move(*decoded);
  if (identity) {
    body_ = std::string();
    held_.shrink(body_room_);
    body_room_ = 0;
  }
  inject_cosmetics_in_place(page, injection_);

  std::string out;
  if (identity) {
    out = std::move(page);
  } else if (auto encoded = recompress_body(page, encoding, &memory)) {
    out = std::move(*encoded);
  } else if (memory.refused()) {
    kLog.debug("HTML rewrites at their memory budget, passing through");
    page = std::string();
    return pass_on();
  } else {
    kLog.warn("Failed to recompress HTML body", {{"error", encoded.error().text()}});
    head.erase(http::field::content_encoding);
    out = std::move(page);
  }
  head.erase(http::field::content_length);
  head.erase(http::field::transfer_encoding);
  head.set(http::field::content_length, std::to_string(out.size()));
  kLog.debug("Injected cosmetic filters into HTML response",
             {{"url", page_url_},
              {"hide_selectors", injection_.hide_selectors.size()},
              {"style_rules", injection_.style_rules.size()},
              {"has_scriptlet", !injection_.scriptlet.empty()}});
  body_ = std::string();
  page = std::string();
  body_room_ = 0;
  held_.keep_only(out.capacity());
  return out;
}

Reply HtmlRewrite::read_failed(std::string_view cause) const {
  kLog.warn("Failed to read HTML response body for cosmetic injection", {{"error", cause}});
  return bad_gateway_response();
}

std::string rewrite_response(const AdblockProxyHandler& handler, http::verb request_method,
                             http::response_header<>& head, std::string body) {
  auto rewrite = handler.begin_response(request_method, head);
  if (!rewrite) return body;
  if (!rewrite->feed(body)) {
    std::string out = rewrite->take_buffered();
    out.append(body);
    return out;
  }
  return rewrite->finish(head);
}

}  // namespace quorvel::adblock::proxy
