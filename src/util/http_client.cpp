/*
 * Sends HTTP requests through libcurl on a blocking thread and returns the status, the lower-cased
 * headers and the body. send and send_streaming fix the deadline on the caller's side, then run
 * send_until through run_blocking; send_blocking calls send_until directly. send_until uses one
 * easy handle per hop, shares connections, DNS answers and TLS sessions through the client's Pool,
 * and gathers the reply through on_header, on_body and on_progress, which all work on one Transfer
 * record. Redirects are followed by hand, so a hop can drop origin-bound headers, or be returned
 * unfollowed when it would carry a body off its origin or down to http.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/blocking.h"

namespace quorvel {
namespace {

// The initial request is hop 0, so up to 10 redirects are followed; a redirect received on hop 10
// fails with "too many redirects".
constexpr int kMaxRedirects = 10;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Comparing the sizes first avoids building two lower-case copies when the lengths already differ.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// Strips spaces and tabs at the front, and also CR and LF at the back, so a raw header line ending
// in "\r\n" comes out bare.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Lower case first, as the common tools read these variables.
std::string env_either_case(const char* lower_name, const char* upper_name) {
  // An empty value counts as unset, so "https_proxy=" falls through to HTTPS_PROXY.
  if (const char* v = std::getenv(lower_name); v && *v) return v;
  if (const char* v = std::getenv(upper_name); v && *v) return v;
  return {};
}

void curl_global() {
  // The static initialiser runs curl_global_init once per process, before any share or easy handle
  // is made; its result is not checked.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  long port = 0;
};

std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{lower(scheme), lower(host), std::strtol(port, nullptr, 10)};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Resolves a Location value against the URL it came from.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// Each comma-separated entry is trimmed and lower-cased, stripped of brackets or a single ":port"
// and of a leading dot. The host then matches it either exactly or as a suffix at a label
// boundary: ".example.test" exempts "example.test" and "api.example.test", but not
// "badexample.test".
bool host_exempt(const std::string& host, std::string_view no_proxy) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string_view entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = lower(entry);
    if (e.size() > 2 && e.front() == '[') {
      auto close = e.find(']');
      if (close != std::string::npos) e = e.substr(1, close - 1);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      e = e.substr(0, e.find(':'));  // "host:port": the port is not compared
    }
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (h == e) return true;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Lives on send_until's stack for one hop, and is reached by all three callbacks through their
// user pointer. Its flags record why curl_easy_perform stopped, so send_until can report that
// cause instead of curl's generic abort code.
struct Transfer {
  const HttpChunkSink* sink = nullptr;
  HttpResponse* response = nullptr;
  CURL* easy = nullptr;
  bool sink_failed = false;
  bool stalled = false;
  bool cancelled = false;
  std::stop_token stop;
  std::uint64_t received = 0;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::steady_clock::time_point last_activity;
  // The byte counts on_progress saw last; a change in either one counts as activity.
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  // Only bounds a body kept in memory; a streamed body is not counted against it.
  std::size_t max_body_bytes = 0;
  bool too_large = false;
  bool streaming_now = false;  // decided once the status is known
  bool status_known = false;
  long header_status = 0;     // of the last status line seen
  bool headers_done = false;  // the final reply's header block is complete
};

// A header name is a token; a value holds no control character but HTAB
// (a NUL would cut it short, CR or LF would start a new header line).
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// curl calls this for each header line, the status line and the blank line that ends a block
// included; returning anything other than the line's size aborts the transfer. The status parse
// reads "HTTP/1.1 100 Continue" as 100 and "HTTP/2 200" as 200. headers_done is set only by the
// blank line after a status of 200 or more, so an interim 1xx block never marks the reply
// complete.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (also after an interim 1xx reply): start over.
    t->response->headers.clear();
    t->headers_done = false;
    const auto blank = line.find(' ');
    t->header_status = blank == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    return line.size();
  }
  if (trim(line).empty()) {
    if (t->header_status >= 200) t->headers_done = true;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

// The streaming choice is made once, at the first body piece, from the status curl has already
// parsed; an empty sink function or a non-2xx status keeps the body in memory. The limit test
// subtracts instead of adding, so it cannot overflow: with max 100 and 90 bytes held, a 20-byte
// piece exceeds the 10 left and fails.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  if (!t->status_known) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->streaming_now = t->sink && *t->sink && status >= 200 && status <= 299;
    t->status_known = true;
  }
  t->received += n;
  if (t->streaming_now) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    if (!(*t->sink)(std::string_view(data, n), announced)) {
      t->sink_failed = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    if (n > t->max_body_bytes - std::min(t->max_body_bytes, t->response->body.size())) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response->body.append(data, n);
  }
  return n;
}

// curl calls this periodically even while no byte moves, which is what lets a stop request or an
// idle limit end a silent transfer. A non-zero return aborts the transfer. The idle check runs
// only when neither byte count changed since the last call.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (t->idle_timeout.count() > 0 && now - t->last_activity >= t->idle_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// A linear scan that returns the first match, so a repeated header yields its earliest value. The
// argument must be lower case, because stored names are lower-cased.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

std::string http_status_text(long status) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // A code missing from the table, such as 299, gives "299 <unknown status code>".
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status) + " <unknown status code>";
}

// The host arrives lower-cased from split_url, so "LOCALHOST" passes too, and IPv6 brackets are
// stripped before the comparison.
Status require_https_unless_loopback(std::string_view url) {
  auto parts = split_url(std::string(url));
  if (!parts) return AppError::network("builder error: invalid URL " + std::string(url));
  if (parts->scheme == "https") return ok();
  if (parts->scheme == "http") {
    std::string host = parts->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return ok();
    // 127.0.0.0/8 in its dotted form only: curl's parser has already turned
    // shorthand spellings ("127.1") into this form or refused them.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
        d < 256)
      return ok();
  }
  return AppError::network("builder error: only https is allowed to " + parts->host);
}

std::string proxy_from_environment(std::string_view url) {
  auto parts = split_url(std::string(url));
  if (!parts) return {};
  std::string proxy;
  // The scheme's own variable comes first and all_proxy is the fallback. NO_PROXY is read only
  // once a proxy has been found.
  if (parts->scheme == "https") proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  if (parts->scheme == "http") proxy = env_either_case("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env_either_case("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return {};
  if (host_exempt(parts->host, env_either_case("no_proxy", "NO_PROXY"))) return {};
  return proxy;
}

// One share handle: connections, DNS answers and TLS sessions are reused
// across all requests of the client, from any thread.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by its value; shared and exclusive requests both
  // take it exclusively.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    curl_global();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // curl keeps this pointer for the callbacks, and the Pool lives behind a unique_ptr, so its
    // address stays fixed for the client's lifetime.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

// The callables are named locals: GCC 12 mishandles lambda temporaries with
// captures inside a co_await expression (they are destroyed twice).
// The request's time limit counts from the call, so time spent waiting for
// a free pool thread is part of it.
std::chrono::steady_clock::time_point HttpClient::deadline_of(const HttpRequest& request) const {
  // Any request_timeout that is not positive falls back to the client's default.
  const auto total = request.request_timeout.count() > 0 ? request.request_timeout : options_.request_timeout;
  return std::chrono::steady_clock::now() + total;
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  const auto deadline = deadline_of(request);
  // request and sink are coroutine parameters held in the frame until the co_await returns, so the
  // by-reference captures reach live objects while the blocking call runs.
  auto call = [this, &request, deadline] { return send_until(request, nullptr, deadline); };
  Result<HttpResponse> out = co_await run_blocking(BlockingKind::Network, call);
  co_return out;
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::send_streaming(HttpRequest request, HttpChunkSink sink) {
  const auto deadline = deadline_of(request);
  auto call = [this, &request, &sink, deadline] { return send_until(request, &sink, deadline); };
  Result<HttpResponse> out = co_await run_blocking(BlockingKind::Network, call);
  co_return out;
}

Result<HttpResponse> HttpClient::send_blocking(const HttpRequest& request, const HttpChunkSink* sink) {
  return send_until(request, sink, deadline_of(request));
}

// Loops once per hop, on a fresh easy handle each time, until a reply that is not followed is
// returned or an error ends the request.
Result<HttpResponse> HttpClient::send_until(const HttpRequest& request, const HttpChunkSink* sink,
                                            std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const milliseconds connect = request.connect_timeout.count() > 0 ? request.connect_timeout : options_.connect_timeout;

  // Parsed once from the original URL; every hop is compared with this origin, not with the hop
  // before it.
  const auto origin = split_url(request.url);
  if (!origin) return AppError::network("builder error: invalid URL " + request.url);

  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  // Once any hop leaves the origin, this stays true, so origin-bound headers are dropped on all
  // later hops, even one that comes back.
  bool cross_origin = false;

  for (int hop = 0;; ++hop) {
    CURL* easy = curl_easy_init();
    if (!easy) return AppError::network("failed to create an HTTP handle");
    // Frees this hop's header list and handle on every path out of the iteration, including the
    // early error returns.
    struct Cleanup {
      CURL* easy;
      curl_slist* headers = nullptr;
      ~Cleanup() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
      }
    } cleanup{easy};

    HttpResponse response;
    Transfer transfer;
    transfer.sink = sink;
    transfer.response = &response;
    transfer.easy = easy;
    transfer.idle_timeout = request.idle_timeout;
    transfer.stop = request.stop;
    transfer.max_body_bytes = request.max_body_bytes > 0 ? request.max_body_bytes : options_.max_body_bytes;
    transfer.last_activity = steady_clock::now();
    // curl writes its detailed message here during perform, so the buffer must outlive the call;
    // it is zeroed so an empty first byte means no message.
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Stops curl from using signals for its time-outs, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, to drop origin-bound headers
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // Proxy only from the environment, decided here for every hop; the empty
    // text stops libcurl from reading the variables its own way.
    const std::string proxy = proxy_from_environment(url);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    // A proxy's CONNECT reply is not the server's reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Recomputed on each hop, so all hops share the one deadline: with 15 s in total and 4 s spent
    // on the first hop, the next gets about 11 s. The connect limit is also capped by what
    // remains.
    const auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (remaining.count() <= 0) return AppError::network("operation timed out");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(connect, remaining).count()));

    // COPYPOSTFIELDS makes curl copy the body, so the local string can be cleared later. Any
    // method other than GET or HEAD sends the body, even an empty one, and any method other than
    // POST is set with CUSTOMREQUEST.
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_content_type = false;
    for (const auto& header : request.headers) {
      const std::string& name = header.first;
      const std::string& value = header.second;
      // On a cross-origin hop, headers listed in origin_bound_headers are skipped, matched without
      // regard to case.
      if (cross_origin && std::any_of(request.origin_bound_headers.begin(), request.origin_bound_headers.end(),
                                      [&name](const std::string& bound) { return iequals(bound, name); }))
        continue;
      if (!valid_header(name, value)) return AppError::network("builder error: invalid header value for " + name);
      if (iequals(name, "content-type")) has_content_type = true;
      // In curl, "name;" sends a header with an empty value, while "name:" with nothing after it
      // would remove the header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      cleanup.headers = curl_slist_append(cleanup.headers, line.c_str());
    }
    if (method != "GET" && method != "HEAD" && !has_content_type)
      cleanup.headers = curl_slist_append(cleanup.headers, "Content-Type:");  // no form default
    // Suppresses curl's "Expect: 100-continue", so a body is sent without first waiting for an
    // interim reply.
    cleanup.headers = curl_slist_append(cleanup.headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, cleanup.headers);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Without this, curl never calls on_progress, and neither stop requests nor idle limits would
    // take effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // Checked before perform, so a request stopped before it starts opens no connection.
    if (request.stop.stop_requested()) return AppError::network("transfer cancelled");
    const CURLcode code = curl_easy_perform(easy);
    // The flags are read before the curl code, because an abort from a callback surfaces only as a
    // generic curl error.
    if (transfer.cancelled) return AppError::network("transfer cancelled");
    if (transfer.stalled)
      return AppError::network("transfer stalled: no data for " + std::to_string(request.idle_timeout.count()) + " ms");
    if (transfer.sink_failed) return AppError::network("transfer aborted by the receiver");
    if (transfer.too_large)
      return AppError::network("response body larger than " + std::to_string(transfer.max_body_bytes) + " bytes");
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    // The reply's status and headers are in, only its body broke off: handed
    // back when the caller asked for it (a redirect is still followed, its
    // body is not needed). A time-out always fails the request.
    const bool reply_complete_but_body = request.body_failure_in_response && transfer.headers_done &&
                                         response.status >= 200 && code != CURLE_OPERATION_TIMEDOUT;
    if (code != CURLE_OK) {
      // The error buffer holds the more specific text; curl_easy_strerror is the fallback when it
      // is empty.
      std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
      if (!reply_complete_but_body) return AppError::network(text);
      response.body_error = std::move(text);
    } else if (method != "HEAD" && response.status != 204 && response.status != 304 &&
               !response.header("content-encoding")) {
      // libcurl already fails a short body (CURLE_PARTIAL_FILE); this catches
      // a receiver-side count mismatch too. HEAD and 204/304 carry no body.
      curl_off_t length = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // With Content-Length 1000 and 600 bytes received, the text reads "transfer closed with 400
      // bytes remaining to read". The check is skipped when a content-encoding header is present.
      if (length >= 0 && transfer.received < static_cast<std::uint64_t>(length)) {
        std::string text = "transfer closed with " + std::to_string(static_cast<std::uint64_t>(length) - transfer.received) +
                           " bytes remaining to read";
        if (!reply_complete_but_body) return AppError::network(text);
        response.body_error = std::move(text);
      }
    }

    auto location = response.header("location");
    // A non-redirect status, or a redirect without Location, is the final reply.
    if (!is_redirect(response.status) || !location) return response;
    if (hop >= kMaxRedirects) return AppError::network("too many redirects");
    auto next = resolve_location(url, *location);
    if (!next) return AppError::network("invalid redirect location: " + *location);
    auto next_parts = split_url(*next);
    // A redirect out of HTTP (an app's deep link, say) is the caller's to read.
    if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https")) return response;
    const bool leaves_origin =
        next_parts->scheme != origin->scheme || next_parts->host != origin->host || next_parts->port != origin->port;
    if (leaves_origin && !request.follow_cross_origin_redirects) return response;
    std::string next_method = method;
    bool drops_body = false;
    // A 303 turns any method but HEAD into a body-less GET, and a 301 or 302 does so only for
    // POST; a 307 or 308 keeps the method and the body.
    if (response.status == 303 && method != "HEAD") {
      next_method = "GET";
      drops_body = true;
    } else if ((response.status == 301 || response.status == 302) && method == "POST") {
      next_method = "GET";
      drops_body = true;
    }
    // A body that would be sent again (307, 308, or 301/302 for methods
    // other than POST) stays with its origin and its transport security:
    // credentials must not reach another host or cross the wire in clear.
    const auto current = split_url(url);
    // The downgrade is judged against the current hop, so https to http is caught even on a
    // same-host redirect.
    const bool downgrade = current && current->scheme == "https" && next_parts->scheme == "http";
    const bool sends_body = !drops_body && next_method != "GET" && next_method != "HEAD";
    if (sends_body && (leaves_origin || cross_origin || downgrade)) return response;
    // Set only after the body check, so that check sees whether an earlier hop had already left
    // the origin.
    if (leaves_origin) cross_origin = true;
    method = std::move(next_method);
    if (drops_body) body.clear();
    // The loop continues with the new URL; Cleanup frees this hop's handle before the next one is
    // made.
    url = *next;
    // The redirect's own body was collected into `response` (never streamed
    // to the sink, which only sees 2xx replies); it is dropped here.
  }
}

}  // namespace quorvel
