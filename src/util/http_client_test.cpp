// The HTTP client against the local backend stand-in: proxies from the
// environment, redirects, streamed bodies and the time limits.
#include "util/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <atomic>
#include <map>
#include <thread>

#include "backend/testing/stand_in.h"
#include "util/blocking.h"

namespace quorvel {
namespace {

using nlohmann::ordered_json;
using testing::StandIn;

// The eight names ProxyEnvironment clears and restores, in both cases and including the bypass
// lists, so that no proxy setting of the machine running the tests leaks into a case.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables for its lifetime.
class ProxyEnvironment {
 public:
  // Copies every listed variable that has a value, unsets all of them, then sets only `values`;
  // only names in kProxyVariables are unset again by the destructor, so the keys are expected to
  // come from that list.
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kProxyVariables) {
      // The getenv pointer is copied into a std::string here because the unsetenv on the next line
      // may invalidate it.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  // Unsets everything first, including what the test set, then puts back only the saved values, so
  // a variable that was unset before the scope is unset again after it.
  ~ProxyEnvironment() {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Name to value for each listed variable that was set at construction; a name missing from the
  // map was unset.
  std::map<std::string, std::string> saved_;
};

// Each result is the code followed by its reason phrase; a code with no known phrase gets
// "<unknown status code>" even inside a known class, as 299 and 599 show.
TEST(HttpStatusTextTest, ReasonPhrases) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

// An empty `proxy` means a direct connection. The table shows the lower-case name beating the
// upper-case one (lower:1 over upper:1), a scheme's own variable beating all_proxy, and NO_PROXY
// matching a host or its subdomains but not badexample.test, with a spaced list, a leading dot,
// "*", an IP address and an entry with a port.
TEST(ProxyFromEnvironmentTest, VariablesInEitherCase) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {{}, "https://api.example.test/x", ""},
      // Upper-case HTTP_PROXY counts too (libcurl on its own ignores it).
      {{{"HTTP_PROXY", "http://p1:3128"}}, "http://api.example.test/x", "http://p1:3128"},
      {{{"HTTP_PROXY", "http://p1:3128"}}, "https://api.example.test/x", ""},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}}, "http://a.test/", "http://lower:1"},
      {{{"HTTPS_PROXY", "http://p2:3128"}}, "https://api.example.test/x", "http://p2:3128"},
      {{{"https_proxy", "http://p3:3128"}}, "https://api.example.test/x", "http://p3:3128"},
      {{{"ALL_PROXY", "socks5://p4:1080"}}, "https://api.example.test/x", "socks5://p4:1080"},
      {{{"all_proxy", "socks5://p4:1080"}, {"HTTPS_PROXY", "http://p2:1"}}, "https://a.test/", "http://p2:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.test"}}, "https://api.example.test/x", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.test"}}, "https://example.test/x", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.test"}}, "https://badexample.test/x", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", " other.test , .example.test"}}, "https://a.example.test/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://anything.test/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1"}}, "https://127.0.0.1:8443/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.test:443"}}, "https://example.test/", ""},
  };
  // Each case gets its own ProxyEnvironment in the loop body, so its destructor restores the
  // environment before the next case sets its own.
  for (const auto& c : cases) {
    ProxyEnvironment env(c.env);
    std::string names;
    // Builds "NAME=value " pairs so that a failure message shows which variables the case had.
    for (const auto& [k, v] : c.env) names += k + "=" + v + " ";
    EXPECT_EQ(proxy_from_environment(c.url), c.proxy) << names << c.url;
  }
}

// One StandIn serves the whole suite; a failed start is kept in failure_ so that each test fails
// in SetUp with that message instead of touching a dead server.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new StandIn();
    // failure_ stays empty only when start() succeeds, which is what SetUp checks.
    if (!server_->start()) failure_ = server_->failure();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // An ASSERT in SetUp ends the test before its body runs; clearing the injected replies and the
  // request log means each test's log counts start from zero.
  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    server_->clear_failures();
    server_->clear_log();
  }
  std::string url(const std::string& path) const { return server_->base_url() + path; }

  static StandIn* server_;
  static std::string failure_;
  // gtest makes a new fixture object for each test, so every test starts with a fresh client_
  // built with default options.
  HttpClient client_{HttpClientOptions{}};
};
StandIn* HttpClientTest::server_ = nullptr;
std::string HttpClientTest::failure_;

TEST_F(HttpClientTest, UsesTheProxyTheEnvironmentNames) {
  // The stand-in doubles as the proxy: a proxied request arrives with the
  // absolute URL as its target.
  {
    ProxyEnvironment env({{"HTTP_PROXY", server_->base_url()}});
    // A client made after the environment is set, instead of client_, which was built before it.
    HttpClient client({});
    auto r = client.send_blocking({.method = "GET", .url = "http://backend.invalid/auth/v1/user"});
    ASSERT_TRUE(r) << r.error().display();
  }
  {
    ProxyEnvironment env({{"HTTP_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1"}});
    HttpClient client({});
    auto r = client.send_blocking({.method = "GET", .url = url("/auth/v1/user")});
    ASSERT_TRUE(r) << r.error().display();
  }
  auto log = server_->log();
  // The first entry went through the proxy and carries the absolute URL; the second went directly
  // and carries only the path.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["path"], "http://backend.invalid/auth/v1/user");
  EXPECT_EQ(log[1]["path"], "/auth/v1/user");
}

TEST_F(HttpClientTest, StreamsA2xxBodyWithItsLength) {
  // 300000 bytes cycling a to z, so any dropped, repeated or reordered chunk changes the content
  // the test compares.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // fail() installs a canned reply for a route, here a plain 200 with the large body.
  server_->fail(ordered_json{{"route", "GET /download"}, {"status", 200}, {"body", big}}.dump());
  std::string received;
  int chunks = 0;
  std::optional<std::uint64_t> announced;
  // Appends every chunk, counts the calls and keeps the last announced length; returning true lets
  // the transfer go on.
  HttpChunkSink sink = [&](std::string_view chunk, std::optional<std::uint64_t> length) {
    received.append(chunk);
    ++chunks;
    announced = length;
    return true;
  };
  auto r = client_.send_blocking({.method = "GET", .url = url("/download")}, &sink);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  // A streamed body is handed to the sink only, leaving the response's own body empty.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(received, big);
  EXPECT_GT(chunks, 1);
  // The length announced to the sink is the reply's full size, 300000.
  EXPECT_EQ(announced, big.size());

  // An error reply is not streamed: its body is the caller's message.
  server_->fail(R"({"route":"GET /download","status":404,"body":"no such file"})");
  // Cleared so that the check below proves the sink was never called for the 404.
  received.clear();
  auto missing = client_.send_blocking({.method = "GET", .url = url("/download")}, &sink);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such file");
  EXPECT_TRUE(received.empty());
}

// A short body ends in a Network error rather than a success carrying partial data.
TEST_F(HttpClientTest, StreamFailures) {
  // Fewer bytes than announced, then the connection closes.
  server_->fail(R"({"route":"GET /download","mode":"short_body","body":"0123456789"})");
  std::string received;
  HttpChunkSink sink = [&](std::string_view chunk, std::optional<std::uint64_t>) {
    received.append(chunk);
    return true;
  };
  auto short_body = client_.send_blocking({.method = "GET", .url = url("/download")}, &sink);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind(), AppError::Kind::Network);

  // The receiver stops the transfer.
  server_->fail(ordered_json{{"route", "GET /download"}, {"status", 200}, {"body", std::string(100000, 'x')}}.dump());
  // Refusing the first chunk ends the transfer with its own distinct message.
  HttpChunkSink refusing = [](std::string_view, std::optional<std::uint64_t>) { return false; };
  auto aborted = client_.send_blocking({.method = "GET", .url = url("/download")}, &refusing);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), AppError::network("transfer aborted by the receiver"));
}

TEST_F(HttpClientTest, IdleTimeoutEndsAStalledTransfer) {
  server_->fail(R"({"route":"GET /slow","mode":"stall","seconds":8})");
  HttpRequest req{.method = "GET", .url = url("/slow")};
  // The idle limit of 1 s is far below both the 20 s request limit and the 8 s stall, so only the
  // idle check can end this call.
  req.idle_timeout = std::chrono::milliseconds(1000);
  req.request_timeout = std::chrono::seconds(20);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client_.send_blocking(req);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::network("transfer stalled: no data for 1000 ms"));
  // Well under the 8 s stall, so the call did not wait for the server to go on.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, AStopRequestEndsATransferWhereverItWaits) {
  // Before the reply's head and in the middle of its body.
  for (const char* mode : {"stall", "short_body"}) {
    server_->fail(std::string(R"({"route":"GET /slow","mode":")") + mode + R"(","seconds":20})");
    std::stop_source stop;
    HttpRequest req{.method = "GET", .url = url("/slow")};
    req.request_timeout = std::chrono::seconds(30);
    req.stop = stop.get_token();
    // Requests the stop from another thread after 300 ms, while send_blocking waits on this one.
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client_.send_blocking(req);
    // Joined before any ASSERT can return, so the thread never outlives the stop_source it refers
    // to.
    stopper.join();
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error(), AppError::network("transfer cancelled")) << mode;
    // 2500 ms is far below the 20 s the server would wait and the 30 s request limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500)) << mode;
  }
  // Already stopped: nothing is sent.
  std::stop_source stopped;
  // The stop is requested before the call, and the log is cleared so that zero entries prove no
  // request reached the server.
  stopped.request_stop();
  server_->clear_log();
  auto r = client_.send_blocking({.method = "GET", .url = url("/auth/v1/user"), .stop = stopped.get_token()});
  ASSERT_FALSE(r);
  EXPECT_EQ(server_->log().size(), 0u);
}

TEST_F(HttpClientTest, RequestTimeout) {
  server_->fail(R"({"route":"GET /slow","mode":"stall","seconds":8})");
  HttpRequest req{.method = "GET", .url = url("/slow")};
  // 700 ms against an 8 s stall; only the error kind is checked, not the message.
  req.request_timeout = std::chrono::milliseconds(700);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client_.send_blocking(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST_F(HttpClientTest, RedirectMethodsAndOriginBoundHeaders) {
  // 127.0.0.1 and localhost are two origins of the same stand-in. A body
  // that a redirect would send again (307, 308) never leaves its origin: the
  // redirect is handed back unfollowed.
  struct Case {
    int status;
    bool cross_origin;
    // With a null method_after the redirect comes back unfollowed; body_after says whether the
    // payload is sent again.
    const char* method_after;  // nullptr: not followed
    bool body_after;
  } cases[] = {{303, true, "GET", false},   {302, true, "GET", false},  {307, true, nullptr, false},
               {308, true, nullptr, false}, {307, false, "POST", true}, {308, false, "POST", true}};
  for (const auto& c : cases) {
    server_->clear_log();
    const std::string target = (c.cross_origin ? server_->base_url("localhost") : server_->base_url()) + "/b";
    server_->fail(ordered_json{{"route", "POST /a"}, {"mode", "redirect"}, {"status", c.status}, {"location", target}}
                      .dump());
    HttpRequest req{.method = "POST", .url = url("/a"), .headers = {{"apikey", "k"}, {"Authorization", "Bearer t"},
                                                                     {"X-Trace", "1"}, {"Content-Type", "text/plain"}},
                    .body = "payload"};
    // The names differ in case from the headers they name, so the header match ignores case.
    req.origin_bound_headers = {"APIKEY", "authorization"};
    auto r = client_.send_blocking(req);
    ASSERT_TRUE(r) << r.error().display();
    auto log = server_->log();
    // An unfollowed redirect leaves one log entry, and the response is the redirect with its own
    // status.
    if (!c.method_after) {
      EXPECT_EQ(log.size(), 1u) << c.status << " " << log.dump();
      EXPECT_EQ(r->status, c.status);
      continue;
    }
    ASSERT_EQ(log.size(), 2u) << c.status;
    EXPECT_EQ(log[1]["method"], c.method_after) << c.status;
    EXPECT_EQ(log[1]["path"], "/b");
    EXPECT_EQ(log[1]["body"], c.body_after ? "payload" : "") << c.status;
    // After a cross-origin redirect apikey is absent, after a same-origin one it is still "k";
    // X-Trace is kept in both.
    const auto bound = c.cross_origin ? std::nullopt : std::optional<std::string>("k");
    EXPECT_EQ(StandIn::header(log[1], "apikey"), bound) << c.status;
    EXPECT_EQ(StandIn::header(log[1], "X-Trace"), "1") << c.status;
  }
}

TEST_F(HttpClientTest, CrossOriginRedirectsCanBeRefused) {
  // The rule names no status, and the check below sees 307.
  server_->fail(ordered_json{{"route", "GET /a"}, {"mode", "redirect"}, {"location", server_->base_url("localhost") + "/b"}}
                    .dump());
  HttpRequest req{.method = "GET", .url = url("/a")};
  req.follow_cross_origin_redirects = false;
  auto r = client_.send_blocking(req);
  ASSERT_TRUE(r) << r.error().display();
  // The redirect is handed back as the response, and only the first request reached the server.
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(server_->log().size(), 1u);

  // Within the origin it is still followed.
  server_->fail(ordered_json{{"route", "GET /c"}, {"mode", "redirect"}, {"location", "/d"}}.dump());
  req.url = url("/c");
  r = client_.send_blocking(req);
  ASSERT_TRUE(r) << r.error().display();
  // Three entries: the refused redirect, then /c and the relative "/d" it led to.
  EXPECT_EQ(server_->log().size(), 3u);
}

TEST_F(HttpClientTest, BodiesOverTheLimitFail) {
  HttpClientOptions options;
  // A body of exactly 64 bytes still fits; 65 fails, so the limit is inclusive.
  options.max_body_bytes = 64;
  HttpClient small(options);
  server_->fail(ordered_json{{"route", "GET /big"}, {"mode", "status"}, {"status", 200}, {"body", std::string(65, 'x')}}
                    .dump());
  auto r = small.send_blocking({.method = "GET", .url = url("/big")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::network("response body larger than 64 bytes"));

  server_->fail(ordered_json{{"route", "GET /fits"}, {"mode", "status"}, {"status", 200}, {"body", std::string(64, 'x')}}
                    .dump());
  auto fits = small.send_blocking({.method = "GET", .url = url("/fits")});
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->body.size(), 64u);

  // A request may set its own limit.
  HttpRequest req{.method = "GET", .url = url("/fits")};
  // The request's limit of 10 overrides the client's 64 for the same 64-byte body.
  req.max_body_bytes = 10;
  EXPECT_FALSE(small.send_blocking(req));
}

// The stand-in's control routes rewrite its database: a page open in a
// browser while a development run uses the stand-in must not reach them.
TEST_F(HttpClientTest, StandInControlNeedsItsHeader) {
  // Without the control header the route answers 403 and does not run the statement.
  auto bare = client_.send_blocking({.method = "POST",
                                     .url = url("/__test/sql"),
                                     .headers = {{"Content-Type", "text/plain"}},
                                     .body = R"({"sql": "DELETE FROM users"})"});
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->status, 403);
  // With X-Quorvel-Test-Control set the same family of routes answers 200.
  auto marked = client_.send_blocking(
      {.method = "GET", .url = url("/__test/log"), .headers = {{"X-Quorvel-Test-Control", "1"}}});
  ASSERT_TRUE(marked) << marked.error().display();
  EXPECT_EQ(marked->status, 200);
}

TEST(RequireHttpsTest, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://backend.example/x", true},  {"http://127.0.0.1:54321/x", true}, {"http://127.9.8.7/", true},
      {"http://localhost:1/", true},        {"http://[::1]:8/", true},          {"http://backend.example/", false},
      {"http://127.0.0.1.example/", false}, {"http://10.0.0.1/", false},        {"ftp://127.0.0.1/", false},
      {"http://[::2]/", false},             {"not a url", false},
  };
  // Plain http passes only for 127.x.x.x, localhost and [::1]; 127.0.0.1.example is a host name,
  // not an address, and ftp or an unparseable string fails. The result is only tested for success.
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(require_https_unless_loopback(c.url)), c.allowed) << c.url;
}

TEST_F(HttpClientTest, RedirectLoopsEnd) {
  // A redirect from /loop back to /loop with no end.
  server_->fail(ordered_json{{"route", "GET /loop"}, {"mode", "redirect"}, {"location", "/loop"}, {"times", -1}}.dump());
  auto r = client_.send_blocking({.method = "GET", .url = url("/loop")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::network("too many redirects"));
  // Eleven requests reached the server: the first one and ten followed redirects, before "too many
  // redirects".
  EXPECT_EQ(server_->log().size(), 11u);
}

// A CRLF inside a value is refused before anything is sent, so the log stays empty.
TEST_F(HttpClientTest, HeaderValuesCannotSmuggleLines) {
  auto r = client_.send_blocking(
      {.method = "GET", .url = url("/auth/v1/user"), .headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  EXPECT_TRUE(server_->log().empty());
}

TEST_F(HttpClientTest, InvalidHeadersFailBeforeSending) {
  struct Case {
    std::string name, value;
    bool valid;
  } cases[] = {
      {"Authorization", "Bearer x\r\nX-Evil: 1", false},
      {"Authorization", "Bearer x\nX-Evil: 1", false},
      {"Authorization", std::string("Bearer to\0ken", 13), false},  // would be cut short at the NUL
      {"Authorization", "Bearer x\x7f", false},
      {"Bad Name", "v", false},
      {"X:Y", "v", false},
      {"", "v", false},
      {"X-Tab", "a\tb", true},
      {"X-Utf8", "caf\xc3\xa9", true},
  };
  // Invalid headers fail with a Network error and nothing logged; valid ones, a tab or UTF-8 bytes
  // in the value, send exactly one request.
  for (const auto& c : cases) {
    server_->clear_log();
    auto r = client_.send_blocking({.method = "GET", .url = url("/auth/v1/user"), .headers = {{c.name, c.value}}});
    if (c.valid) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(server_->log().size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), AppError::Kind::Network) << c.name;
      EXPECT_TRUE(server_->log().empty()) << c.name;
    }
  }
}

TEST_F(HttpClientTest, BodyThatBreaksOffAfterTheHeaders) {
  const std::string rule = R"({"route":"GET /partial","mode":"short_body","status":503,"body":"0123456789"})";
  // By default the request fails.
  server_->fail(rule);
  auto failed = client_.send_blocking({.method = "GET", .url = url("/partial")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Network);

  // On request, the reply comes back with the read failure noted.
  server_->fail(rule);
  HttpRequest req{.method = "GET", .url = url("/partial")};
  // Keeps the reply with the bytes that did arrive and a non-empty body_error instead of failing.
  req.body_failure_in_response = true;
  auto kept = client_.send_blocking(req);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->status, 503);
  ASSERT_TRUE(kept->body_error);
  EXPECT_FALSE(kept->body_error->empty());
  EXPECT_EQ(kept->body, "0123456789");

  // A complete reply has no read failure.
  server_->fail(R"({"route":"GET /partial","status":503,"body":"whole"})");
  auto whole = client_.send_blocking(req);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "whole");
  EXPECT_FALSE(whole->body_error);

  // A redirect whose own body breaks off is still followed.
  server_->fail(R"({"route":"GET /partial","mode":"short_body","status":307,"location":"/auth/v1/user"})");
  server_->clear_log();
  auto moved = client_.send_blocking(req);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->status, 401);
  EXPECT_FALSE(moved->body_error);
  EXPECT_EQ(server_->log().size(), 2u);

  // Running out of time while the body trickles is still a failure.
  server_->fail(R"({"route":"GET /partial","mode":"short_body","status":200,"seconds":3})");
  // Even with body_failure_in_response set, running out of time is an error, not a partial reply.
  req.request_timeout = std::chrono::milliseconds(700);
  auto late = client_.send_blocking(req);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), AppError::Kind::Network);

  // No reply at all is a failure too.
  server_->fail(R"({"route":"GET /partial","mode":"reset","times":2})");
  // A limit of 3 s bounds how long the reset case can take.
  req.request_timeout = std::chrono::seconds(3);
  auto reset = client_.send_blocking(req);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), AppError::Kind::Network);
}

TEST_F(HttpClientTest, SequentialRequestsShareOneConnection) {
  // Three requests on client_ come from the same client port, so one connection was reused.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.send_blocking({.method = "GET", .url = url("/auth/v1/user")}));
  // A second client opens its own connection, on a different client port.
  HttpClient other({});
  ASSERT_TRUE(other.send_blocking({.method = "GET", .url = url("/auth/v1/user")}));
  auto log = server_->log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["client_port"], log[1]["client_port"]);
  EXPECT_EQ(log[0]["client_port"], log[2]["client_port"]);
  EXPECT_NE(log[0]["client_port"], log[3]["client_port"]) << "each client has a pool of its own";
}

TEST_F(HttpClientTest, AwaitedRequestsLeaveTheRuntimeThreadFree) {
  // The reply is held for 1 s, while the request limit is 600 ms and the timer fires at 100 ms.
  server_->fail(R"({"route":"GET /slow","mode":"stall","seconds":1})");
  // One thread: if send() blocked it, the timer could not fire before the
  // reply.
  boost::asio::io_context ctx;
  std::vector<std::string> order;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        HttpRequest req{.method = "GET", .url = url("/slow")};
        req.request_timeout = std::chrono::milliseconds(600);
        // The coroutine suspends here without blocking the only thread that runs ctx.
        auto r = co_await client_.send(std::move(req));
        order.push_back(r ? "reply" : "timeout");
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(ctx, std::chrono::milliseconds(100));
        co_await timer.async_wait(boost::asio::use_awaitable);
        order.push_back("timer");
      },
      boost::asio::detached);
  // Returns once both coroutines have finished; the expected order is timer, then timeout.
  ctx.run();
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "timeout"}));
}

TEST_F(HttpClientTest, TimeLimitCountsFromTheCallNotFromThePoolThread) {
  // Every network pool thread busy for a while: the request waits for one,
  // and that wait is part of its limit.
  const std::size_t threads = std::max(16u, std::thread::hardware_concurrency() * 2);
  std::atomic<bool> release{false};
  boost::asio::io_context ctx;
  // Each busy task polls the flag every 5 ms and holds a network pool thread until it is set.
  auto busy = [&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::co_spawn(ctx, run_blocking(BlockingKind::Network, busy), boost::asio::detached);
  }
  std::optional<Result<HttpResponse>> answer;
  std::chrono::steady_clock::time_point called, answered;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        // The pool is taken by the time this runs: the busy calls were posted first.
        HttpRequest req{.method = "GET", .url = url("/auth/v1/health")};
        // The 300 ms limit runs out long before a pool thread is free at about 600 ms.
        req.request_timeout = std::chrono::milliseconds(300);
        called = std::chrono::steady_clock::now();
        auto r = co_await client_.send(std::move(req));
        answered = std::chrono::steady_clock::now();
        answer.emplace(std::move(r));
      },
      boost::asio::detached);
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    release = true;
  });
  ctx.run();
  releaser.join();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().display(), "Network error: operation timed out");
  // The answer came only once the pool was free again, about 600 ms after the call, yet the limit
  // counted from the call.
  EXPECT_GE(answered - called, std::chrono::milliseconds(550));
  // The limit ran out while the request waited, so it never reached the server.
  EXPECT_EQ(server_->log().size(), 0u);
}

TEST_F(HttpClientTest, ConnectionRefusedIsANetworkError) {
  // Started and then stopped, so its port is left with no listener.
  StandIn gone;
  ASSERT_TRUE(gone.start());
  const std::string target = gone.base_url() + "/x";
  gone.stop();
  auto r = client_.send_blocking({.method = "GET", .url = target});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
  // "onnect" matches both "Connect" and "connect" in the error text.
  EXPECT_NE(r.error().text().find("onnect"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace quorvel
