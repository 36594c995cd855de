// The backend calls against the local stand-in: the exact request each call
// sends and what it makes of every kind of reply.
#include "backend/supabase_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>

#include "backend/pkce.h"
#include "util/testing/run_sync.h"
#include "backend/testing/stand_in.h"
#include "util/log.h"

namespace quorvel::backend {
namespace {

using nlohmann::ordered_json;
using testing::run_sync;
using testing::StandIn;

// The exact path and query that list_servers sends. The StandIn logs the path with its query, so
// tests compare the whole string: the column list, the status filter (online and degraded only)
// and the ordering by region, then city. The redirect and trailing-slash tests reuse it.
constexpr const char* kServersQuery =
    "/rest/v1/relay_servers?select=id,hostname,region,city,country_code,public_ip,wireguard_port,quic_port,"
    "current_clients,max_clients,status,latitude,longitude&status=in.(online,degraded)&order=region,city";

// One StandIn server serves every test in the suite, so users and session rows stay on it from
// test to test. Each test gets its own client with short timeouts.
class SupabaseClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new StandIn();
    // A failed start is stored, not asserted. SetUp then fails each test with the StandIn's own
    // reason instead of letting it run against a server that is not up.
    if (!server_->start()) {
      start_failure_ = server_->failure();
      return;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Faults injected by an earlier test are cleared first, so a leftover armed route cannot answer
  // this test's first request.
  void SetUp() override {
    ASSERT_TRUE(start_failure_.empty()) << start_failure_;
    server_->clear_failures();
    client_ = std::make_unique<SupabaseClient>(server_->base_url(), testing::stand_in_anon_key(), short_timeouts());
  }

  // These short limits keep a hung request from holding a test for the program's defaults of 15 s
  // per request and 10 s to connect.
  static HttpClientOptions short_timeouts() {
    HttpClientOptions o;
    o.request_timeout = std::chrono::seconds(3);
    o.connect_timeout = std::chrono::seconds(2);
    return o;
  }

  // A fresh user with a session; the log is cleared afterwards.
  AuthResponse new_user() {
    // The counter and the process id give each generated address its own value. The StandIn
    // refuses a second account for the same address (see SignUpFailures), so a repeated address
    // would make sign_up fail.
    static int n = 0;
    std::string email = "user" + std::to_string(++n) + "-" + std::to_string(::getpid()) + "@example.test";
    auto r = run_sync(client_->sign_up(email, "correct horse"));
    // This is EXPECT, not ASSERT, because the helper returns a value. On failure it returns an
    // empty AuthResponse, so later checks fail instead of reading a missing result.
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    // Clearing the log after sign-up means only_request sees just the call the test makes next.
    server_->clear_log();
    return r ? *r : AuthResponse{};
  }

  // The one request the last call sent.
  ordered_json only_request() {
    ordered_json log = server_->log();
    EXPECT_EQ(log.size(), 1u) << log.dump();
    // An empty object on a bad log keeps later lookups like req["method"] from indexing past the
    // end. They compare null and fail, and the size check above has already reported the log.
    return log.empty() ? ordered_json::object() : log[0];
  }

  // Arms the StandIn to answer the next request on `route` ("METHOD path", with no query) with
  // this status and raw body. The body is sent as given, so it need not be JSON.
  void inject(const std::string& route, int status, const std::string& body) {
    server_->fail(ordered_json{{"route", route}, {"status", status}, {"body", body}}.dump());
  }

  static StandIn* server_;
  static std::string start_failure_;
  std::unique_ptr<SupabaseClient> client_;
};

StandIn* SupabaseClientTest::server_ = nullptr;
std::string SupabaseClientTest::start_failure_;

// Checks the four headers that tell the call kinds apart. apikey is always the anon key.
// Authorization is present only when a bearer token is expected (tables and functions, not
// sign-in). Content-Type is JSON only when a body is sent. Prefer: return=minimal appears only on
// the PATCH session updates. An absent header must read as nullopt.
void expect_headers(const ordered_json& entry, std::optional<std::string> bearer, bool json_body, bool prefer_minimal) {
  EXPECT_EQ(StandIn::header(entry, "apikey"), testing::stand_in_anon_key());
  EXPECT_EQ(StandIn::header(entry, "Authorization"), bearer ? std::optional("Bearer " + *bearer) : std::nullopt);
  EXPECT_EQ(StandIn::header(entry, "Content-Type"),
            json_body ? std::optional<std::string>("application/json") : std::nullopt);
  EXPECT_EQ(StandIn::header(entry, "Prefer"),
            prefer_minimal ? std::optional<std::string>("return=minimal") : std::nullopt);
}

// Flattens any Result<T> to "ok" or its display text, so calls with different result types can
// share one string-returning lambda in RepliesWhoseBodyBreaksOff.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// ---- authentication -------------------------------------------------------

TEST_F(SupabaseClientTest, SignUpSendsCredentialsAndReadsTheSession) {
  server_->clear_log();
  // The quote and space in the password check the JSON escaping. The body is compared byte for
  // byte, so key order (email, then password) and compact output both matter.
  auto r = run_sync(client_->sign_up("new@example.test", "pa\"ss word"));
  ASSERT_TRUE(r) << r.error().display();
  auto req = only_request();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/auth/v1/signup");
  EXPECT_EQ(req["body"], R"({"email":"new@example.test","password":"pa\"ss word"})");
  expect_headers(req, std::nullopt, true, false);
  EXPECT_FALSE(r->access_token.empty());
  EXPECT_FALSE(r->refresh_token.empty());
  EXPECT_EQ(r->user.email, "new@example.test");
  // Reads the StandIn's own user table to check that the id in the reply is the stored one.
  auto rows = server_->sql("SELECT id FROM users WHERE email = 'new@example.test'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(r->user.id.to_string(), rows[0]["id"]);
}

// Sign-up reads its reply loosely. A missing or wrongly typed field falls back to an empty token
// or a nil id, and the email falls back to the address that was sent. A reply that is not an
// object at all (case five) is still success, with every field at its fallback.
TEST_F(SupabaseClientTest, SignUpReadsLooseReplies) {
  const Uuid nil{};
  struct Case {
    const char* reply;
    const char* access;
    const char* refresh;
    const char* id;
    const char* email;
  } cases[] = {
      // The bare user (e-mail confirmation pending): no tokens.
      {R"({"id":"0B9A5E0C-3F1D-4C2A-9E7B-1D2C3B4A5F60","email":"x@example.test","aud":"authenticated"})", "", "",
       "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60", "x@example.test"},
      {R"({"access_token":"a","refresh_token":"r","user":null})", "a", "r", nullptr, "sent@example.test"},
      {R"({"access_token":"a","user":{"email":"u@example.test"}})", "a", "", nullptr, "u@example.test"},
      {R"({"access_token":7,"user":{"id":"not-a-uuid","email":5}})", "", "", nullptr, "sent@example.test"},
      {R"([1,2])", "", "", nullptr, "sent@example.test"},
  };
  for (const auto& c : cases) {
    inject("POST /auth/v1/signup", 200, c.reply);
    auto r = run_sync(client_->sign_up("sent@example.test", "pw123456"));
    ASSERT_TRUE(r) << c.reply << ": " << r.error().display();
    EXPECT_EQ(r->access_token, c.access) << c.reply;
    EXPECT_EQ(r->refresh_token, c.refresh) << c.reply;
    // A null `id` in the table means the nil Uuid is expected.
    EXPECT_EQ(r->user.id, c.id ? *Uuid::parse(c.id) : nil) << c.reply;
    EXPECT_EQ(r->user.email, c.email) << c.reply;
  }
}

TEST_F(SupabaseClientTest, SignUpFailures) {
  // A success status with a body that is not JSON is still a failure, of kind Auth for sign-up.
  // For the refresh and the user lookup the same case is Network.
  inject("POST /auth/v1/signup", 200, "<html>");
  auto bad = run_sync(client_->sign_up("a@example.test", "pw123456"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Auth);
  EXPECT_TRUE(bad.error().text().starts_with("Failed to parse signup response: ")) << bad.error().text();

  // The stand-in refuses a second account for the same address.
  auto first = run_sync(client_->sign_up("twice@example.test", "pw123456"));
  ASSERT_TRUE(first);
  auto second = run_sync(client_->sign_up("twice@example.test", "pw123456"));
  ASSERT_FALSE(second);
  // A refusal's message carries the status with its reason text and the body verbatim.
  EXPECT_EQ(second.error().display(),
            R"(Authentication failed: Signup failed (422 Unprocessable Entity): {"code": 422, "msg": "User already registered", "error_code": "user_already_exists"})");
}

TEST_F(SupabaseClientTest, PasswordSignIn) {
  auto user = new_user();
  auto r = run_sync(client_->sign_in_with_password(user.user.email, "correct horse"));
  ASSERT_TRUE(r) << r.error().display();
  auto req = only_request();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/auth/v1/token?grant_type=password");
  // The body is built with ordered_json, so its key order and compact dump match what the client
  // sends.
  EXPECT_EQ(req["body"], ordered_json({{"email", user.user.email}, {"password", "correct horse"}}).dump());
  expect_headers(req, std::nullopt, true, false);
  EXPECT_EQ(r->user, user.user);
  // A fresh sign-in gets a different access token from the one sign-up returned, though the user
  // is the same.
  EXPECT_NE(r->access_token, user.access_token);

  auto wrong = run_sync(client_->sign_in_with_password(user.user.email, "wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            AppError::auth(
                R"(Login failed (400 Bad Request): {"error": "invalid_grant", "error_description": "Invalid login credentials"})"));
}

// For the password sign-in, every failure status is Auth: 500, 401 and the unnamed 599 (shown as
// "<unknown status code>"). Unlike sign-up, a 200 reply is read strictly: a missing field, a null
// where a string belongs and a repeated key each fail the parse.
TEST_F(SupabaseClientTest, PasswordSignInRefusalsAndBadReplies) {
  struct Case {
    int status;
    const char* body;
    const char* display;
  } cases[] = {
      {500, "", "Authentication failed: Login failed (500 Internal Server Error): "},
      {401, "nope", "Authentication failed: Login failed (401 Unauthorized): nope"},
      {599, "x", "Authentication failed: Login failed (599 <unknown status code>): x"},
      {200, R"({"access_token":"a","user":{"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","email":"e"}})",
       "Authentication failed: Failed to parse auth response: missing field `refresh_token`"},
      {200, R"({"access_token":"a","refresh_token":"r","user":{"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","email":null}})",
       "Authentication failed: Failed to parse auth response: invalid type for `email`: null, expected a string"},
      {200, R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","email":"e"}})",
       "Authentication failed: Failed to parse auth response: duplicate field `access_token`"},
  };
  for (const auto& c : cases) {
    inject("POST /auth/v1/token", c.status, c.body);
    auto r = run_sync(client_->sign_in_with_password("a@example.test", "pw"));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // 201 is success, and keys beyond the listed ones are ignored.
  inject("POST /auth/v1/token", 201,
         R"({"token_type":"bearer","access_token":"a","expires_in":3600,"refresh_token":"r","user":{"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60","email":"e","aud":"x"}})");
  auto r = run_sync(client_->sign_in_with_password("a@example.test", "pw"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->refresh_token, "r");
}

TEST_F(SupabaseClientTest, RefreshRotatesTheTokenPair) {
  auto user = new_user();
  auto r = run_sync(client_->refresh_session(user.refresh_token));
  ASSERT_TRUE(r) << r.error().display();
  auto req = only_request();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(req["body"], ordered_json({{"refresh_token", user.refresh_token}}).dump());
  expect_headers(req, std::nullopt, true, false);
  // Each refresh returns a new refresh token. The next lines show the old one is refused after
  // use.
  EXPECT_NE(r->refresh_token, user.refresh_token);

  // The old refresh token is spent.
  auto again = run_sync(client_->refresh_session(user.refresh_token));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppError::Kind::Auth);
  EXPECT_TRUE(again.error().text().starts_with("Token refresh failed (400 Bad Request): {")) << again.error().text();

  // A 401 here is an ordinary refusal, not "Session expired".
  inject("POST /auth/v1/token", 401, R"({"msg":"expired"})");
  auto refused = run_sync(client_->refresh_session(r->refresh_token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::auth(R"(Token refresh failed (401 Unauthorized): {"msg":"expired"})"));

  // Only a refusal of the token is AppError::Auth; an outage, and a reply
  // that does not read (empty tokens included), keep the sign-in.
  const struct {
    int status;
    const char* body;
    AppError error;
  } rows[] = {
      {403, "no", AppError::auth("Token refresh failed (403 Forbidden): no")},
      {503, "down", AppError::network("Token refresh failed (503 Service Unavailable): down")},
      {502, "", AppError::network("Token refresh failed (502 Bad Gateway): ")},
      {500, "oops", AppError::network("Token refresh failed (500 Internal Server Error): oops")},
      {429, "slow down", AppError::network("Token refresh failed (429 Too Many Requests): slow down")},
      {200, R"({"access_token":"a"})",
       AppError::network("Failed to parse refresh response: missing field `refresh_token`")},
      {200, R"({"access_token":"","refresh_token":"","token_type":"bearer"})",
       AppError::network("Failed to parse refresh response: empty access_token")},
      {200, R"({"access_token":"a","refresh_token":""})",
       AppError::network("Failed to parse refresh response: empty refresh_token")},
  };
  for (const auto& row : rows) {
    inject("POST /auth/v1/token", row.status, row.body);
    // Each row is answered by the injected fault, so r->refresh_token is only a placeholder and
    // its validity plays no part.
    auto got = run_sync(client_->refresh_session(r->refresh_token));
    ASSERT_FALSE(got) << row.status << " " << row.body;
    EXPECT_EQ(got.error(), row.error) << row.status << " " << row.body;
  }
}

TEST_F(SupabaseClientTest, GetUser) {
  auto user = new_user();
  auto r = run_sync(client_->get_user(user.access_token));
  ASSERT_TRUE(r) << r.error().display();
  auto req = only_request();
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["path"], "/auth/v1/user");
  EXPECT_EQ(req["body"], "");
  expect_headers(req, user.access_token, false, false);
  EXPECT_EQ(*r, user.user);

  // A refused token gives a fixed message with no status or body, for 401 here and for 403 below.
  auto expired = run_sync(client_->get_user("not-a-token"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), AppError::auth("Invalid or expired token"));

  inject("GET /auth/v1/user", 403, "forbidden body is not shown");
  auto forbidden = run_sync(client_->get_user(user.access_token));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), AppError::auth("Invalid or expired token"));

  // A 200 whose id is not a UUID is Network, not Auth. A reply that cannot be read does not count
  // against the token.
  inject("GET /auth/v1/user", 200, R"({"id":"nope","email":"e"})");
  auto bad = run_sync(client_->get_user(user.access_token));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            AppError::network("Failed to parse user response: invalid value for `id`: expected a UUID"));

  // An outage is no refusal of the token.
  for (int status : {500, 502, 503, 429}) {
    inject("GET /auth/v1/user", status, "down");
    auto down = run_sync(client_->get_user(user.access_token));
    ASSERT_FALSE(down) << status;
    // http_status_text supplies the same "code reason" text the client writes, e.g. "503 Service
    // Unavailable".
    EXPECT_EQ(down.error(), AppError::network("User lookup failed (" + http_status_text(status) + "): down"));
  }
}

TEST_F(SupabaseClientTest, OAuthFlowWithPkceExchange) {
  auto start = client_->oauth_authorize_url("google");
  ASSERT_TRUE(start) << start.error().display();
  // What the browser does: the stand-in redirects at once to the deep link.
  HttpClient browser({});
  auto redirect = browser.send_blocking({.method = "GET", .url = start->authorize_url});
  ASSERT_TRUE(redirect) << redirect.error().display();
  ASSERT_EQ(redirect->status, 302);
  auto location = redirect->header("location").value_or("");
  const std::string prefix = "quorvel://auth/callback?code=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  const std::string code = location.substr(prefix.size());
  server_->clear_log();

  // A wrong verifier (64 'A's) is refused with 400. The exchange with the right verifier
  // afterwards succeeds, so in the StandIn a refused attempt leaves the code usable.
  auto wrong = run_sync(client_->exchange_code(code, std::string(64, 'A')));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("PKCE Exchange failed (400 Bad Request): ")) << wrong.error().text();
  server_->clear_log();

  auto r = run_sync(client_->exchange_code(code, start->code_verifier));
  ASSERT_TRUE(r) << r.error().display();
  auto req = only_request();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/auth/v1/token?grant_type=pkce");
  // grant_type is sent both in the query and in the body.
  EXPECT_EQ(req["body"], ordered_json({{"grant_type", "pkce"}, {"auth_code", code}, {"code_verifier", start->code_verifier}})
                             .dump());
  expect_headers(req, std::nullopt, true, false);
  EXPECT_EQ(r->user.email, "google-user@example.test");

  // "{}" fails the strict read for lack of access_token and is reported as Auth.
  inject("POST /auth/v1/token", 200, "{}");
  auto bad = run_sync(client_->exchange_code(code, start->code_verifier));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::auth("Failed to parse PKCE response: missing field `access_token`"));
}

// The base URL's trailing slash is dropped. The provider text is form-encoded (space as "+", "&"
// and "=" percent-encoded), so it cannot add query parameters of its own. redirect_to is the
// encoded deep link. The challenge is 43 characters of the URL-safe base64 alphabet: the 32-byte
// SHA-256 digest without padding.
TEST_F(SupabaseClientTest, AuthorizeUrlForm) {
  SupabaseClient client("https://project.example.test/", "key");
  auto start = client.oauth_authorize_url("my provider&x=1");
  ASSERT_TRUE(start);
  std::smatch m;
  const std::regex form(
      R"(https://project\.example\.test/auth/v1/authorize\?provider=my\+provider%26x%3D1&redirect_to=quorvel%3A%2F%2Fauth%2Fcallback&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=s256)");
  ASSERT_TRUE(std::regex_match(start->authorize_url, m, form)) << start->authorize_url;
  EXPECT_EQ(m[1], start->code_challenge);
  // The challenge must be derived from the returned verifier by the same S256 function the server
  // applies during the exchange.
  EXPECT_EQ(start->code_challenge, code_challenge_s256(start->code_verifier));
  // A 64-character verifier lies within the 43 to 128 characters PKCE allows.
  EXPECT_EQ(start->code_verifier.size(), 64u);

  // Each call draws a fresh verifier, so two starts never share a challenge.
  auto other = client.oauth_authorize_url("apple");
  ASSERT_TRUE(other);
  EXPECT_NE(other->code_verifier, start->code_verifier);
  EXPECT_NE(other->code_challenge, start->code_challenge);

  // An unparseable base URL fails building the authorize URL with an Auth error. Nothing is sent,
  // since this call sends nothing anyway.
  SupabaseClient broken("not a url", "key");
  auto failed = broken.oauth_authorize_url("google");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Auth);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to parse authorize URL: ")) << failed.error().text();
}

// ---- relay directory and client configuration -----------------------------

TEST_F(SupabaseClientTest, ListServersSendsTheDirectoryQuery) {
  auto user = new_user();
  auto r = run_sync(client_->list_servers(user.access_token));
  ASSERT_TRUE(r) << r.error().display();
  auto req = only_request();
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["path"], kServersQuery);
  EXPECT_EQ(req["body"], "");
  expect_headers(req, user.access_token, false, false);
  // Online and degraded rows only, by region then city.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].city, "Amsterdam");
  EXPECT_EQ((*r)[1].city, "Frankfurt");
  EXPECT_EQ((*r)[2].city, "New York");
  const RelayServer& ams = (*r)[0];
  EXPECT_EQ(ams.id.to_string(), "0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60");
  EXPECT_EQ(ams.status, "degraded");
  EXPECT_EQ(ams.current_clients, 40);
  EXPECT_EQ(ams.max_clients, 250);
  EXPECT_DOUBLE_EQ(ams.longitude, 4.90);
}

TEST_F(SupabaseClientTest, ListServersReplies) {
  // A 401 from the directory is AppError::unauthorized, which displays as "Session expired". This
  // is the signal for the caller to refresh the token once and repeat.
  auto expired = run_sync(client_->list_servers("stale-token"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "Session expired");

  struct Case {
    int status;
    const char* body;
    std::optional<AppError> error;
    std::size_t count;
  } cases[] = {
      {200, "[]", std::nullopt, 0},
      {403, "denied", AppError::network("Failed to fetch servers (403 Forbidden): denied"), 0},
      {401, "body is not read", AppError::unauthorized(), 0},
      {200, R"([{"id":"0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60"}])",
       AppError::network("Failed to parse servers response: missing field `hostname`"), 0},
      {200, "", AppError::network("Failed to parse servers response: "), 0},  // prefix checked below
  };
  for (const auto& c : cases) {
    inject("GET /rest/v1/relay_servers", c.status, c.body);
    auto r = run_sync(client_->list_servers("t"));
    if (!c.error) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().display();
      EXPECT_EQ(r->size(), c.count);
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    // An empty body fails inside the JSON parser, whose wording is not pinned, so only the kind
    // and prefix are checked. Other cases compare the whole error.
    if (std::string_view(c.body).empty()) {
      EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
      EXPECT_TRUE(r.error().text().starts_with(c.error->text())) << r.error().text();
    } else {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

// The body's keys come out in alphabetical order, and an absent optional leaves its key out. UUIDs
// are written lowercase with dashes whatever form they were parsed from: the uppercase entry and
// the undashed exit both show this.
TEST_F(SupabaseClientTest, ClientConfigBodies) {
  auto user = new_user();
  const Uuid entry = *Uuid::parse("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
  const Uuid exit = *Uuid::parse("9d8c7b6a5f4e4d3c8b2a1f0e9d8c7b6a");
  struct Case {
    std::optional<Uuid> entry, exit;
    std::optional<std::string> mode;
    std::string body;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, R"({"client_public_key":"PUB+/="})"},
      {entry, exit, "Speed",
       R"({"bonding_mode":"Speed","client_public_key":"PUB+/=","entry_server_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","exit_server_id":"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"})"},
      {std::nullopt, exit, std::nullopt,
       R"({"client_public_key":"PUB+/=","exit_server_id":"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"})"},
  };
  for (const auto& c : cases) {
    server_->clear_log();
    auto r = run_sync(client_->generate_client_config(user.access_token, "PUB+/=", c.entry, c.exit, c.mode));
    ASSERT_TRUE(r) << r.error().display();
    auto req = only_request();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/functions/v1/generate-client-config");
    EXPECT_EQ(req["body"], c.body);
    expect_headers(req, user.access_token, true, false);
    // The reply comes back whole; the stand-in made a session row for it.
    ASSERT_TRUE(r->is_object());
    // The StandIn's function returns the new session's id. The SQL read confirms that the row
    // exists and starts as "active".
    auto session = Uuid::parse((*r)["session_id"].get<std::string>());
    ASSERT_TRUE(session);
    auto rows = server_->sql("SELECT status FROM user_sessions WHERE id = ?", {session->to_string()});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "active");
    // The StandIn adds bonding_session_token only when a bonding mode was sent.
    EXPECT_EQ(r->contains("bonding_session_token"), c.mode.has_value());
  }
}

TEST_F(SupabaseClientTest, ClientConfigReplies) {
  // A token the StandIn does not accept gives AppError::unauthorized without any injected fault.
  auto expired = run_sync(client_->generate_client_config("stale", "k", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), AppError::unauthorized());

  inject("POST /functions/v1/generate-client-config", 500, "boom");
  auto failed = run_sync(client_->generate_client_config("t", "k", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Network error: Failed to generate config (500 Internal Server Error): boom");

  inject("POST /functions/v1/generate-client-config", 200, "");
  auto empty = run_sync(client_->generate_client_config("t", "k", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), AppError::Kind::Network);
  EXPECT_TRUE(empty.error().text().starts_with("Failed to parse config response: ")) << empty.error().text();

  // Bytes after a NUL are still part of the body, which is then not JSON.
  inject("POST /functions/v1/generate-client-config", 200, std::string("{\"session_id\":\"s\"}\0<html>", 25));
  auto trailing = run_sync(client_->generate_client_config("t", "k", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(trailing) << trailing->dump();
  EXPECT_TRUE(trailing.error().text().starts_with("Failed to parse config response: ")) << trailing.error().text();

  // JSON that is not an object is the caller's to judge.
  inject("POST /functions/v1/generate-client-config", 200, "[1,\"two\"]");
  auto odd = run_sync(client_->generate_client_config("t", "k", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(odd) << odd.error().display();
  EXPECT_EQ(odd->dump(), R"([1,"two"])");
}

// ---- sessions ---------------------------------------------------------------

class SessionTest : public SupabaseClientTest {
 protected:
  // Each session test starts from an active row. A new user, then a config call, makes it, and the
  // log is cleared so only the update under test is recorded.
  void SetUp() override {
    SupabaseClientTest::SetUp();
    user_ = new_user();
    auto config = run_sync(client_->generate_client_config(user_.access_token, "k", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(config);
    session_ = *Uuid::parse((*config)["session_id"].get<std::string>());
    server_->clear_log();
  }
  // Returns null JSON when the row is gone, so comparisons fail instead of indexing an empty
  // result.
  ordered_json row() {
    auto rows = server_->sql("SELECT * FROM user_sessions WHERE id = ?", {session_.to_string()});
    return rows.empty() ? ordered_json() : rows[0];
  }
  AuthResponse user_;
  Uuid session_;
};

// A UTC timestamp with an optional fraction of 3, 6 or 9 digits and an explicit "+00:00" offset.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

TEST_F(SessionTest, HeartbeatTouchesOnlyAnActiveRow) {
  log::ScopedCapture capture;
  ASSERT_TRUE(run_sync(client_->heartbeat_session(user_.access_token, session_)));
  auto req = only_request();
  EXPECT_EQ(req["method"], "PATCH");
  // The status=eq.active filter lets the backend skip rows that are no longer active. The PATCH
  // still succeeds when it matches nothing, as the end of this test shows.
  EXPECT_EQ(req["path"], "/rest/v1/user_sessions?id=eq." + session_.to_string() + "&status=eq.active");
  expect_headers(req, user_.access_token, true, true);
  auto body = ordered_json::parse(req["body"].get<std::string>());
  ASSERT_EQ(body.size(), 1u);
  // The body holds last_handshake and nothing else.
  EXPECT_TRUE(std::regex_match(body["last_handshake"].get<std::string>(), kTimestamp)) << body.dump();
  EXPECT_EQ(row()["last_handshake"], body["last_handshake"]);
  // A successful heartbeat writes no log line.
  EXPECT_TRUE(capture.lines().empty());

  // After termination the status filter leaves the row alone; still success.
  ASSERT_TRUE(run_sync(client_->terminate_session(user_.access_token, session_)));
  auto before = row();
  ASSERT_TRUE(run_sync(client_->heartbeat_session(user_.access_token, session_)));
  EXPECT_EQ(row(), before);
}

TEST_F(SessionTest, HeartbeatRefusals) {
  {
    // An expired token is logged with its status and body, and succeeds.
    log::ScopedCapture capture;
    // A refusal, 401 included, is logged and reported as success. The log line carries the status
    // text and the body, quoted and escaped.
    inject("PATCH /rest/v1/user_sessions", 401, R"({"msg":"JWT expired"})");
    auto expired = run_sync(client_->heartbeat_session("stale", session_));
    EXPECT_TRUE(expired) << expired.error().display();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "WARN quorvel_client_lib::supabase: Session heartbeat failed session_id=" +
                                      session_.to_string() + R"( status="401 Unauthorized" body="{\"msg\":\"JWT expired\"}")");
  }

  log::ScopedCapture capture;
  inject("PATCH /rest/v1/user_sessions", 500, "db down");
  EXPECT_TRUE(run_sync(client_->heartbeat_session(user_.access_token, session_)));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "WARN quorvel_client_lib::supabase: Session heartbeat failed session_id=" +
                                    session_.to_string() + " status=\"500 Internal Server Error\" body=\"db down\"");
}

TEST_F(SessionTest, TerminationMarksTheRow) {
  log::ScopedCapture capture;
  ASSERT_TRUE(run_sync(client_->terminate_session(user_.access_token, session_)));
  auto req = only_request();
  EXPECT_EQ(req["method"], "PATCH");
  EXPECT_EQ(req["path"], "/rest/v1/user_sessions?id=eq." + session_.to_string());
  expect_headers(req, user_.access_token, true, true);
  const std::string body = req["body"];
  std::smatch m;
  // Keys come in alphabetical order: disconnected_at, then status. The regex captures the
  // timestamp, which must then be the text the row stores.
  ASSERT_TRUE(std::regex_match(body, m, std::regex(R"re(\{"disconnected_at":"([^"]+)","status":"terminated"\})re"))) << body;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTimestamp)) << body;
  EXPECT_EQ(row()["status"], "terminated");
  EXPECT_EQ(row()["disconnected_at"], m[1].str());
  // A successful termination writes exactly one INFO line naming the session.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO quorvel_client_lib::supabase: Session terminated in "
                                                      "database session_id=" + session_.to_string()});
}

TEST_F(SessionTest, TerminationRefusalsAreLoggedAndSucceed) {
  // 404 and 401 are both logged and succeed. The body is written bare here ("gone"), whereas
  // values with spaces, quotes or no characters appear quoted in other tests' lines.
  for (int status : {404, 401}) {
    log::ScopedCapture capture;
    inject("PATCH /rest/v1/user_sessions", status, "gone");
    EXPECT_TRUE(run_sync(client_->terminate_session(user_.access_token, session_)));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "WARN quorvel_client_lib::supabase: Failed to terminate session session_id=" +
                                      session_.to_string() + " status=\"" + http_status_text(status) + "\" body=gone");
  }
  // libcurl sends again once on a fresh connection when a reused one dies,
  // so the fault stays armed for both attempts.
  server_->fail(R"({"route":"PATCH /rest/v1/user_sessions","mode":"reset","times":2})");
  auto reset = run_sync(client_->terminate_session(user_.access_token, session_));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), AppError::Kind::Network);
}

TEST_F(SessionTest, SessionIdTextMustBeAUuid) {
  // Empty text, an SQL-like phrase, a UUID with an extra filter appended and a short word are all
  // refused with "Invalid session id". The log check below proves none reached the backend.
  for (const char* bad : {"", "1 OR 1=1", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b&status=eq.terminated", "abc"}) {
    auto h = run_sync(client_->heartbeat_session(user_.access_token, std::string(bad)));
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error(), AppError::other("Invalid session id"));
    auto t = run_sync(client_->terminate_session(user_.access_token, std::string(bad)));
    ASSERT_FALSE(t) << bad;
  }
  EXPECT_TRUE(server_->log().empty()) << "a bad id must not reach the backend";

  // A braced, uppercase form still reads as the UUID. The query then carries the canonical
  // lowercase dashed text.
  std::string upper = "{" + session_.to_string() + "}";
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(run_sync(client_->terminate_session(user_.access_token, upper)));
  EXPECT_EQ(only_request()["path"], "/rest/v1/user_sessions?id=eq." + session_.to_string());
}

// ---- request conventions ------------------------------------------------

TEST_F(SupabaseClientTest, TrailingSlashOfTheBaseUrlIsDropped) {
  SupabaseClient slashed(server_->base_url() + "/", testing::stand_in_anon_key(), short_timeouts());
  EXPECT_EQ(slashed.base_url(), server_->base_url());
  server_->clear_log();
  (void)run_sync(slashed.get_user("t"));
  (void)run_sync(slashed.list_servers("t"));
  auto log = server_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/auth/v1/user");
  EXPECT_EQ(log[1]["path"], kServersQuery);
}

TEST_F(SupabaseClientTest, TransportFailuresAreNetworkErrors) {
  // A stalled reply runs into the request timeout: a Network error, not a
  // parse failure.
  HttpClientOptions quick;
  quick.request_timeout = std::chrono::milliseconds(800);
  SupabaseClient impatient(server_->base_url(), testing::stand_in_anon_key(), quick);
  // The fault stalls for 5 s against an 800 ms limit. An elapsed time under 4 s shows the client's
  // timeout, not the server, ended the call.
  server_->fail(R"({"route":"POST /auth/v1/token","mode":"stall","seconds":5})");
  auto t0 = std::chrono::steady_clock::now();
  auto stalled = run_sync(impatient.sign_in_with_password("a@example.test", "pw"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), AppError::Kind::Network);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));

  // times 2 keeps the reset armed for libcurl's single retry on a fresh connection (see
  // TerminationRefusalsAreLoggedAndSucceed), so the failure reaches the client.
  server_->fail(R"({"route":"GET /rest/v1/relay_servers","mode":"reset","times":2})");
  auto reset = run_sync(client_->list_servers("t"));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), AppError::Kind::Network);

  // Nothing listens on the port of a stopped server.
  StandIn gone;
  // Starting and then stopping a server yields a port with nothing listening, so the connect is
  // refused.
  ASSERT_TRUE(gone.start());
  const std::string url = gone.base_url();
  gone.stop();
  SupabaseClient nowhere(url, "k", short_timeouts());
  auto refused = run_sync(nowhere.get_user("t"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Network);
  EXPECT_FALSE(refused.error().text().empty());
}

TEST_F(SupabaseClientTest, TextsThatCannotBeWrittenAsJsonFailBeforeSending) {
  // A token read back from a damaged store entry, say: the call reports it
  // (a request that cannot be formed), it never throws and sends nothing.
  const std::string bad = "r\xFF\xFEt";
  server_->clear_log();
  // Converts each call's Result<T> to Status, so calls with different result types fit one table.
  auto status = [](const auto& r) -> Status { return r ? ok() : Status(r.error()); };
  std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"sign_up", [&] { return status(run_sync(client_->sign_up(bad, "pw"))); }},
      {"sign_in", [&] { return status(run_sync(client_->sign_in_with_password("a@example.test", bad))); }},
      {"exchange", [&] { return status(run_sync(client_->exchange_code(bad, "v"))); }},
      {"refresh", [&] { return status(run_sync(client_->refresh_session(bad))); }},
      {"config", [&] {
         return status(run_sync(client_->generate_client_config("t", bad, std::nullopt, std::nullopt, std::nullopt)));
       }},
  };
  for (auto& [name, call] : calls) {
    Status s = ok();
    ASSERT_NO_THROW(s = call()) << name;
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().kind(), AppError::Kind::Network) << name;
    // Text that cannot go into a JSON body makes the request fail while it is being formed: a
    // Network error with the "builder error: " prefix, and an empty request log.
    EXPECT_TRUE(s.error().text().starts_with("builder error: ")) << name << ": " << s.error().text();
  }
  EXPECT_TRUE(server_->log().empty()) << server_->log().dump();
}

TEST(SupabaseClientUrlTest, PlainHttpIsRefusedBeyondThisMachine) {
  // Nothing listens there: a request that went out would fail differently.
  SupabaseClient remote("http://backend.invalid", "key");
  auto r = run_sync(remote.sign_in_with_password("a@example.test", "pw"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::network("builder error: only https is allowed to backend.invalid"));
  auto servers = run_sync(remote.list_servers("token"));
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error(), AppError::network("builder error: only https is allowed to backend.invalid"));
}

TEST_F(SupabaseClientTest, RedirectsLeavingTheBackendAreNotFollowed) {
  // 127.0.0.1 and localhost are different origins of the same server.
  const std::string target = server_->base_url("localhost") + kServersQuery;
  server_->fail(ordered_json{{"route", "GET /rest/v1/relay_servers"}, {"mode", "redirect"}, {"location", target}}.dump());
  server_->clear_log();
  auto r = run_sync(client_->list_servers("secret-token"));
  auto log = server_->log();
  ASSERT_EQ(log.size(), 1u) << log.dump();
  ASSERT_FALSE(r);
  // The redirect is not followed. Its 307 is reported as a failed fetch, and the single logged
  // request shows the bearer token went nowhere else.
  EXPECT_EQ(r.error(), AppError::network("Failed to fetch servers (307 Temporary Redirect): "));

  // A sign-in answered with a redirect elsewhere sends the password nowhere
  // else, whatever the redirect's kind.
  for (int status : {301, 302, 303, 307, 308}) {
    server_->fail(ordered_json{{"route", "POST /auth/v1/token"}, {"mode", "redirect"}, {"status", status},
                               {"location", server_->base_url("localhost") + "/auth/v1/token?grant_type=password"}}
                      .dump());
    server_->clear_log();
    auto signed_in = run_sync(client_->sign_in_with_password("a@example.test", "hunter22"));
    EXPECT_FALSE(signed_in) << status;
    EXPECT_EQ(server_->log().size(), 1u) << status;
  }

  // A redirect within the origin keeps them.
  const std::string same = server_->base_url() + "/auth/v1/user";
  auto user = new_user();
  server_->fail(ordered_json{{"route", "GET /auth/v1/user"}, {"mode", "redirect"}, {"location", same}}.dump());
  server_->clear_log();
  auto me = run_sync(client_->get_user(user.access_token));
  ASSERT_TRUE(me) << me.error().display();
  log = server_->log();
  ASSERT_EQ(log.size(), 2u);
  // A redirect within the same origin is followed, and the second request still carries both the
  // bearer token and the apikey.
  EXPECT_EQ(StandIn::header(log[1], "Authorization"), "Bearer " + user.access_token);
  EXPECT_EQ(StandIn::header(log[1], "apikey"), testing::stand_in_anon_key());
}

// The status and headers arrive, then the connection closes before the
// announced body is complete: a refusal keeps its status with an empty body
// text, a success is a parse failure carrying the read error.
TEST_F(SupabaseClientTest, RepliesWhoseBodyBreaksOff) {
  const auto user = new_user();
  const std::string token = user.access_token;
  struct Case {
    const char* route;
    int status;
    std::function<std::string()> call;
    // Each expected text is either exact or ends in "*", for errors whose tail is the transport's
    // read error.
    std::string expected;  // a trailing "*" matches any non-empty rest
  } cases[] = {
      {"POST /auth/v1/token", 500, [&] { return outcome(run_sync(client_->sign_in_with_password("a@example.test", "pw"))); },
       "Authentication failed: Login failed (500 Internal Server Error): "},
      {"POST /auth/v1/signup", 422, [&] { return outcome(run_sync(client_->sign_up("b@example.test", "pw123456"))); },
       "Authentication failed: Signup failed (422 Unprocessable Entity): "},
      {"POST /auth/v1/token", 400, [&] { return outcome(run_sync(client_->refresh_session("r"))); },
       "Authentication failed: Token refresh failed (400 Bad Request): "},
      {"POST /auth/v1/token", 200, [&] { return outcome(run_sync(client_->sign_in_with_password("a@example.test", "pw"))); },
       "Authentication failed: Failed to parse auth response: *"},
      {"POST /auth/v1/token", 200, [&] { return outcome(run_sync(client_->exchange_code("c", "v"))); },
       "Authentication failed: Failed to parse PKCE response: *"},
      {"POST /auth/v1/token", 200, [&] { return outcome(run_sync(client_->refresh_session("r"))); },
       "Network error: Failed to parse refresh response: *"},
      {"POST /auth/v1/signup", 200, [&] { return outcome(run_sync(client_->sign_up("c@example.test", "pw123456"))); },
       "Authentication failed: Failed to parse signup response: *"},
      {"GET /auth/v1/user", 401, [&] { return outcome(run_sync(client_->get_user(token))); },
       "Authentication failed: Invalid or expired token"},
      {"GET /auth/v1/user", 200, [&] { return outcome(run_sync(client_->get_user(token))); },
       "Network error: Failed to parse user response: *"},
      {"GET /rest/v1/relay_servers", 401, [&] { return outcome(run_sync(client_->list_servers(token))); },
       "Session expired"},
      {"GET /rest/v1/relay_servers", 403, [&] { return outcome(run_sync(client_->list_servers(token))); },
       "Network error: Failed to fetch servers (403 Forbidden): "},
      {"GET /rest/v1/relay_servers", 200, [&] { return outcome(run_sync(client_->list_servers(token))); },
       "Network error: Failed to parse servers response: *"},
      {"POST /functions/v1/generate-client-config", 500,
       [&] { return outcome(run_sync(client_->generate_client_config(token, "k", std::nullopt, std::nullopt, std::nullopt))); },
       "Network error: Failed to generate config (500 Internal Server Error): "},
      {"POST /functions/v1/generate-client-config", 200,
       [&] { return outcome(run_sync(client_->generate_client_config(token, "k", std::nullopt, std::nullopt, std::nullopt))); },
       "Network error: Failed to parse config response: *"},
  };
  for (const auto& c : cases) {
    // The StandIn sends the status and headers, then closes before the announced body is complete.
    // Only the fragment shown is sent.
    server_->fail(ordered_json{{"route", c.route}, {"mode", "short_body"}, {"status", c.status}, {"body", "{\"partial"}}.dump());
    const std::string got = c.call();
    if (c.expected.ends_with("*")) {
      const std::string prefix = c.expected.substr(0, c.expected.size() - 1);
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << c.route << " " << c.status << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.route << " " << c.status;
    }
  }

  // A body that stalls past the request timeout is a Network error, never a
  // parse failure, even though the status has arrived.
  HttpClientOptions quick;
  quick.request_timeout = std::chrono::milliseconds(800);
  SupabaseClient impatient(server_->base_url(), testing::stand_in_anon_key(), quick);
  for (int status : {200, 500}) {
    server_->fail(ordered_json{{"route", "POST /auth/v1/token"}, {"mode", "short_body"}, {"status", status}, {"seconds", 3}}.dump());
    auto r = run_sync(impatient.sign_in_with_password("a@example.test", "pw"));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network) << status << ": " << r.error().display();
  }
}

// The session updates decide on the status alone, so a broken body never turns a success into a
// failure. A success logs as usual; a refusal logs with an empty body text.
TEST_F(SessionTest, UpdatesWhoseBodyBreaksOff) {
  struct Case {
    int status;
    bool terminate;
    std::vector<std::string> lines;
  } cases[] = {
      // A success is judged without reading the body.
      {200, false, {}},
      {200, true, {"INFO quorvel_client_lib::supabase: Session terminated in database session_id=" + session_.to_string()}},
      // A refusal is logged with an empty body text.
      {500, false,
       {"WARN quorvel_client_lib::supabase: Session heartbeat failed session_id=" + session_.to_string() +
        " status=\"500 Internal Server Error\" body=\"\""}},
      {404, true,
       {"WARN quorvel_client_lib::supabase: Failed to terminate session session_id=" + session_.to_string() +
        " status=\"404 Not Found\" body=\"\""}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    server_->fail(ordered_json{{"route", "PATCH /rest/v1/user_sessions"}, {"mode", "short_body"}, {"status", c.status}}.dump());
    auto r = c.terminate ? run_sync(client_->terminate_session(user_.access_token, session_))
                         : run_sync(client_->heartbeat_session(user_.access_token, session_));
    EXPECT_TRUE(r) << c.status << ": " << r.error().display();
    EXPECT_EQ(capture.lines(), c.lines) << c.status;
  }
}

// ---- TLS ------------------------------------------------------------------

class TlsTest : public ::testing::Test {
 protected:
  // TestPki makes the CA, the server certificate and the bad certificates once for the suite. Its
  // `ok` flag reports whether openssl managed to make them.
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static testing::TestPki* pki_;
};
testing::TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, TrustedCertificateWorks) {
  ASSERT_TRUE(pki_->ok) << "openssl could not make the test certificates";
  StandIn server;
  server.trust(pki_->ca_cert.string());
  ASSERT_TRUE(server.start(pki_->server_cert.string(), pki_->server_key.string())) << server.failure();
  HttpClientOptions options;
  // ca_file makes the client trust the test CA for this connection.
  options.ca_file = pki_->ca_cert.string();
  SupabaseClient client(server.base_url(), testing::stand_in_anon_key(), options);
  auto r = run_sync(client.sign_up("tls@example.test", "pw123456"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.log().size(), 1u);
}

TEST_F(TlsTest, BadCertificatesFailBeforeAnyRequest) {
  ASSERT_TRUE(pki_->ok) << "openssl could not make the test certificates";
  struct Case {
    const char* what;
    std::filesystem::path cert, key;
  } cases[] = {
      {"self-signed, not from the trusted CA", pki_->rogue_cert, pki_->rogue_key},
      {"trusted CA, other host name", pki_->other_host_cert, pki_->other_host_key},
  };
  for (const auto& c : cases) {
    // The control routes share the bad certificate, so the handler's log is
    // read from its file.
    const auto log_file = pki_->dir / "requests.log";
    std::filesystem::remove(log_file);
    StandIn server;
    const std::vector<std::string> extra{"--log-file", log_file.string()};
    ASSERT_TRUE(server.start(c.cert.string(), c.key.string(), extra)) << server.failure();
    HttpClientOptions options;
    options.ca_file = pki_->ca_cert.string();
    // The 3 s limit bounds a handshake that does not end promptly.
    options.request_timeout = std::chrono::seconds(3);
    SupabaseClient client(server.base_url(), testing::stand_in_anon_key(), options);
    auto r = run_sync(client.sign_in_with_password("a@example.test", "pw"));
    ASSERT_FALSE(r) << c.what;
    // A certificate from another CA, or one for another host name, fails as a Network error before
    // anything is sent.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network) << c.what;
    EXPECT_FALSE(std::filesystem::exists(log_file)) << c.what << ": a request reached the handler";
  }
  // The same file does fill up once the certificate is right.
  const auto log_file = pki_->dir / "requests.log";
  std::filesystem::remove(log_file);
  StandIn good;
  const std::vector<std::string> extra{"--log-file", log_file.string()};
  ASSERT_TRUE(good.start(pki_->server_cert.string(), pki_->server_key.string(), extra));
  HttpClientOptions options;
  options.ca_file = pki_->ca_cert.string();
  SupabaseClient client(good.base_url(), testing::stand_in_anon_key(), options);
  (void)run_sync(client.get_user("t"));
  EXPECT_TRUE(std::filesystem::exists(log_file));
  {
  }
}

}  // namespace
}  // namespace quorvel::backend
