#include "adblock/proxy/proxy_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "adblock/cert_manager.h"
#include "adblock/proxy/stub_response.h"
#include "adblock/proxy/testing/name_server.h"
#include "backend/testing/stand_in.h"
#include "util/log.h"
#include "util/testing/time_scale.h"

namespace quorvel::adblock::proxy {
namespace {

namespace fs = std::filesystem;

const fs::path kOriginScript = fs::path(__FILE__).parent_path() / "testdata" / "origin.py";

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs argv (no shell) and returns its exit status and standard output.
Outcome capture(const std::vector<std::string>& argv, const std::string& input = {}) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    dup2(in[0], 0);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(out[0]);
    close(out[1]);
    close(in[0]);
    close(in[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Outcome outcome;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The test origin as a child process on a free loopback port.
class Origin {
 public:
  explicit Origin(std::vector<std::string> extra = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> argv{"python3", kOriginScript.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out[0], POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~Origin() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::shared_ptr<filter_engine::FilterEngineHolder> engine_of(const std::vector<std::string>& lines) {
  filter_engine::FilterSet set(/*debug=*/true);
  set.add_filters(lines, {});
  auto built = filter_engine::FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
  return std::make_shared<filter_engine::FilterEngineHolder>(
      std::make_shared<const filter_engine::FilterEngine>(std::move(built.value())));
}

class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own TLS ends write with SSL_write: a peer that went must
    // fail the write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(pki_.ok);
    char tmpl[] = "/tmp/quorvel-proxy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    auto certs = CertManager::create(data_);
    ASSERT_TRUE(certs) << certs.error().display();
    root_ = certs->ca_cert_path();
    root_key_ = certs->ca_key_path();
    stats_ = AdblockStats::create();
    engine_ = engine_of({"||ads.test^", "||track.test^", "localhost##.ad-banner"});
    work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(data_);
  }

  ProxyServerSettings settings() const {
    ProxyServerSettings s;
    s.listen_addr = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
    s.ca_cert_path = root_;
    s.ca_key_path = root_key_;
    s.extra_upstream_ca = pki_.ca_cert;
    // The tests' origins listen on ports other than 443, where a tunnel
    // whose browser says nothing for the speak-first wait is relayed raw. A
    // loaded machine (a sanitizer build, every suite at once) can start a
    // test's TLS handshake later than the product's 1 s; only the test of a
    // server that speaks first waits the product's own time.
    s.speak_first_wait = std::chrono::seconds(10);
    return s;
  }
  void start(const ProxyServerSettings& s) {
    auto server = ProxyServer::start(io_.get_executor(), s, engine_, stats_);
    ASSERT_TRUE(server) << server.error().display();
    server_ = *server;
  }
  void start() { start(settings()); }
  // For the tests of what the speak-first wait decides.
  void start_with_the_products_speak_first_wait() {
    auto s = settings();
    s.speak_first_wait = ProxyServerSettings{}.speak_first_wait;
    start(s);
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(server_->local_endpoint().port()); }
  Outcome curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "20", "-x", proxy(), "--cacert", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return capture(argv);
  }

  testing::TestPki pki_;
  fs::path data_, root_, root_key_;
  SharedAdblockStats stats_;
  std::shared_ptr<filter_engine::FilterEngineHolder> engine_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ProxyServer> server_;
};

TEST_F(ProxyServerTest, CurlReachesATlsOriginAndGetsTheRewrittenPage) {
  Origin origin({"--cert", pki_.server_cert.string(), "--key", pki_.server_key.string()});
  ASSERT_GT(origin.port(), 0);
  start();
  for (const char* path : {"/", "/gzip", "/chunked"}) {
    const auto page = curl({"--compressed", "https://localhost:" + std::to_string(origin.port()) + path});
    ASSERT_EQ(page.status, 0) << path;
    EXPECT_NE(page.out.find("<style id=\"quorvel-cosmetic\">\n.ad-banner { display: none !important; }\n</style>\n</head>"),
              std::string::npos)
        << path << ": " << page.out;
    EXPECT_NE(page.out.find("<head>\n<script id=\"quorvel-webrtc-shield\">"), std::string::npos) << path;
    EXPECT_NE(page.out.find("Hello from the origin"), std::string::npos) << path;
  }
  const auto script = curl({"https://localhost:" + std::to_string(origin.port()) + "/app.js"});
  EXPECT_EQ(script.out, "document.getElementById('content').setAttribute('data-ran', 'yes');\n");
}

TEST_F(ProxyServerTest, PlainHttpIsForwardedWithoutHopByHopHeaders) {
  Origin origin;
  ASSERT_GT(origin.port(), 0);
  start();
  const std::string base = "http://localhost:" + std::to_string(origin.port());
  const auto echo = curl({"-H", "Proxy-Connection: keep-alive", "-H", "Connection: x-private", "-H",
                          "X-Private: secret", "-H", "X-Kept: 1", base + "/echo?q=1"});
  ASSERT_EQ(echo.status, 0);
  EXPECT_NE(echo.out.find("\"target\": \"/echo?q=1\""), std::string::npos) << echo.out;
  EXPECT_NE(echo.out.find("X-Kept"), std::string::npos);
  EXPECT_EQ(echo.out.find("X-Private"), std::string::npos) << echo.out;
  EXPECT_EQ(echo.out.find("Proxy-Connection"), std::string::npos) << echo.out;

  const auto page = curl({base + "/"});
  EXPECT_NE(page.out.find("quorvel-cosmetic"), std::string::npos);
  const auto posted = capture({"curl", "-s", "-x", proxy(), "--data-binary", "@-", base + "/upload"},
                              std::string(300000, 'p'));
  EXPECT_EQ(posted.out, std::string(300000, 'p'));
}

TEST_F(ProxyServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Origin origin({"--cert", pki_.server_cert.string(), "--key", pki_.server_key.string()});
  start();
  const std::string base = "https://localhost:" + std::to_string(origin.port());
  const auto both = curl({"-w", "\n%{num_connects}\n", base + "/app.js", base + "/app.js"});
  ASSERT_EQ(both.status, 0);
  // The second transfer reuses the tunnel: no new connection.
  EXPECT_NE(both.out.find("yes');\n\n1\n"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("yes');\n\n0\n"), std::string::npos) << both.out;
}

TEST_F(ProxyServerTest, BlockedUrlsGetTheirStubWithoutReachingAnything) {
  start();
  const auto script = curl({"-i", "https://ads.test/ad.js"});
  ASSERT_EQ(script.status, 0);
  EXPECT_EQ(script.out.rfind("HTTP/1.1 200", 0), 0u) << script.out;
  EXPECT_NE(script.out.find("Content-Type: application/javascript"), std::string::npos);
  const auto pixel = curl({"https://track.test/pixel.gif"});
  EXPECT_EQ(pixel.out, std::string(kTransparentGif));
  const auto plain = curl({"-o", "/dev/null", "-w", "%{http_code}", "http://ads.test/frame"});
  EXPECT_EQ(plain.out, "204");
}

// The exact bytes of a stub's head on the wire: a 204 carries no
// Content-Length (a body length has no meaning there), the others theirs.
TEST_F(ProxyServerTest, StubHeadsCarryExactlyTheirHeadersInOrder) {
  start();
  struct Case {
    std::string target, accept, head;
  };
  const std::vector<Case> cases{
      {"http://ads.test/frame", "*/*", "HTTP/1.1 204 No Content\r\nCache-Control: no-cache\r\n\r\n"},
      {"http://ads.test/a.js", "*/*",
       "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: 0\r\n"
       "Cache-Control: no-cache\r\n\r\n"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect(server_->local_endpoint());
    boost::asio::write(socket, boost::asio::buffer("GET " + c.target + " HTTP/1.1\r\nHost: ads.test\r\nAccept: " +
                                                   c.accept + "\r\n\r\n"));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(reply), "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << c.target;
    EXPECT_EQ(reply.substr(0, reply.find("\r\n\r\n") + 4), c.head) << c.target;
  }
}

TEST_F(ProxyServerTest, TheLeafVerifiesAgainstOurRoot) {
  Origin origin({"--cert", pki_.server_cert.string(), "--key", pki_.server_key.string()});
  start();
  const auto shown = capture({"openssl", "s_client", "-proxy", proxy(), "-connect",
                              "localhost:" + std::to_string(origin.port()), "-servername", "localhost"},
                             "Q\n");
  const auto begin = shown.out.find("-----BEGIN CERTIFICATE-----");
  const auto end = shown.out.find("-----END CERTIFICATE-----");
  ASSERT_NE(begin, std::string::npos) << shown.out;
  const fs::path leaf = data_ / "leaf.pem";
  std::ofstream(leaf) << shown.out.substr(begin, end + 25 - begin) << "\n";
  const auto verified = capture({"openssl", "verify", "-CAfile", root_.string(), "-purpose", "sslserver",
                                 "-verify_hostname", "localhost", leaf.string()});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find(": OK"), std::string::npos) << verified.out;
  EXPECT_EQ(server_->authority().cached_hosts(), 1u);
}

TEST_F(ProxyServerTest, AnOriginWithABadCertificateIsRefused) {
  Origin rogue({"--cert", pki_.rogue_cert.string(), "--key", pki_.rogue_key.string()});
  Origin wrong_name({"--cert", pki_.other_host_cert.string(), "--key", pki_.other_host_key.string()});
  start();
  for (const auto& url : {"https://127.0.0.1:" + std::to_string(rogue.port()) + "/",
                          "https://localhost:" + std::to_string(wrong_name.port()) + "/"}) {
    log::ScopedCapture capture_log;
    const auto refused = curl({"-w", "\n%{http_code}", url});
    EXPECT_NE(refused.out.find("certificate"), std::string::npos) << url << ": " << refused.out;
    EXPECT_NE(refused.out.find("\n502"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("Hello from the origin"), std::string::npos);
    EXPECT_TRUE(capture_log.contains("Failed to forward request: certificate of")) << url;
  }
}

TEST_F(ProxyServerTest, ABodyThatBreaksOffNeverLooksComplete) {
  Origin origin;
  start();
  const std::string base = "http://localhost:" + std::to_string(origin.port());
  // Held for rewriting: nothing was sent yet, so the browser gets a 502.
  const auto page = curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/cut"});
  EXPECT_EQ(page.out, "502");
  // Streamed through: the connection is reset, curl sees a failed transfer.
  const auto binary = curl({"-o", "/dev/null", base + "/cut.bin"});
  EXPECT_NE(binary.status, 0);
}

TEST_F(ProxyServerTest, StopRefusesNewConnectionsAtOnce) {
  start();
  const auto endpoint = server_->local_endpoint();
  server_->stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(endpoint, ec);
    refused = ec == boost::asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(server_->serving());
}

TEST_F(ProxyServerTest, ServesOnItsOwnThreadsOrTheCallersAndEndsOpenConnectionsWhenDestroyed) {
  Origin origin({"--cert", pki_.server_cert.string(), "--key", pki_.server_key.string()});
  for (unsigned threads : {0u, 1u, 3u}) {
    auto s = settings();
    s.serving_threads = threads;
    auto server = ProxyServer::start(io_.get_executor(), s, engine_, stats_);
    ASSERT_TRUE(server) << server.error().display();
    server_ = *server;
    const std::string base = "https://localhost:" + std::to_string(origin.port());
    const auto two = curl({base + "/app.js", base + "/app.js"});
    ASSERT_EQ(two.status, 0) << threads;
    EXPECT_EQ(two.out.size(), 2 * std::string_view("document.getElementById('content').setAttribute('data-ran', 'yes');\n").size())
        << threads;
    // A browser's idle keep-alive connection does not hold the server up:
    // destroying it closes the connection and returns.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket idle(io);
    idle.connect(server_->local_endpoint());
    const std::string head = "GET http://localhost:" + std::to_string(origin.port()) +
                             "/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n";
    boost::asio::write(idle, boost::asio::buffer(head));
    std::string reply(4096, '\0');
    (void)idle.read_some(boost::asio::buffer(reply));  // the answer; the connection stays open
    const auto t0 = std::chrono::steady_clock::now();
    server_.reset();
    (*server).reset();
    // Well short of the idle connection's own limit (the head limit), which
    // a server that waited for it would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, s.head_timeout / 2) << threads;
    boost::system::error_code ec;
    char byte;
    idle.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << threads << ": the connection was ended";
  }
}

TEST_F(ProxyServerTest, StartFailsWhenItCannotListenOrLoad) {
  start();
  auto taken = settings();
  taken.listen_addr = server_->local_endpoint();
  log::ScopedCapture capture_log;
  auto second = ProxyServer::start(io_.get_executor(), taken, engine_, stats_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Port " + std::to_string(taken.listen_addr.port()) +
                                       " is in use by another program, so ad blocking cannot start");
  EXPECT_TRUE(capture_log.contains("MITM proxy error: Address already in use"));
  EXPECT_TRUE(capture_log.contains("MITM proxy started"));
  EXPECT_TRUE(capture_log.contains("ERROR quorvel_client_lib::adblock::proxy: MITM proxy error"));

  auto missing_key = settings();
  missing_key.ca_key_path = data_ / "none.pem";
  auto no_key = ProxyServer::start(io_.get_executor(), missing_key, engine_, stats_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text().rfind("Failed to read CA private key PEM", 0), 0u);

  auto not_pem = settings();
  std::ofstream(data_ / "junk.pem") << "not a certificate";
  not_pem.ca_cert_path = data_ / "junk.pem";
  auto junk = ProxyServer::start(io_.get_executor(), not_pem, engine_, stats_);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text().rfind("Failed to parse CA certificate params", 0), 0u);

  // The key of another pair would make every intercepted page fail.
  auto other = generate_root_ca();
  ASSERT_TRUE(other);
  std::ofstream(data_ / "other-key.pem") << other->key;
  auto mismatched = settings();
  mismatched.ca_key_path = data_ / "other-key.pem";
  auto wrong = ProxyServer::start(io_.get_executor(), mismatched, engine_, stats_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().rfind("CA private key does not match the CA certificate", 0), 0u);
}

TEST_F(ProxyServerTest, WebSocketsAreRelayedUntouched) {
  const fs::path client = fs::path(__FILE__).parent_path() / "testdata" / "ws_client.py";
  Origin tls_origin({"--cert", pki_.server_cert.string(), "--key", pki_.server_key.string()});
  Origin plain_origin;
  start();
  const std::string proxy_port = std::to_string(server_->local_endpoint().port());
  const auto wss = capture({"python3", client.string(), proxy_port, "localhost", std::to_string(tls_origin.port()),
                            root_.string()});
  EXPECT_EQ(wss.out, "hello through the proxy\n");
  const auto ws = capture({"python3", client.string(), proxy_port, "localhost", std::to_string(plain_origin.port())});
  EXPECT_EQ(ws.out, "hello through the proxy\n");
}

// Waits (at most `limit`) until `fd` has bytes or ends; the bytes read, or
// 0 when the peer ended the connection, or -1 when nothing came in time.
ssize_t read_within(int fd, char* data, std::size_t size, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EINTR) return 0;  // reset: ended too
  }
  return -1;
}


// How many descriptors this process holds (the proxy runs in it).
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A blocking socket to 127.0.0.1:port, or -1.
int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One end of a TLS connection over a descriptor of the test's own (OpenSSL on
// the descriptor itself, so that what it sends, a close_notify included,
// goes straight to the wire).
class TlsEnd {
 public:
  // Client: verifies `host` against `trust`. Server: presents cert and key.
  // `why`, when given, gets what a failed handshake reports. On a loaded
  // machine the peer's part of the handshake can take longer than one
  // read's limit: the handshake goes on through those until `limit`.
  static std::unique_ptr<TlsEnd> client(int fd, const fs::path& trust, const std::string& host,
                                        std::string* why = nullptr,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ERR_clear_error();
    auto end = std::unique_ptr<TlsEnd>(new TlsEnd(fd, SSL_CTX_new(TLS_client_method())));
    const bool trusted = SSL_CTX_load_verify_locations(end->ctx_, trust.c_str(), nullptr) == 1;
    SSL_CTX_set_verify(end->ctx_, SSL_VERIFY_PEER, nullptr);
    end->ssl_ = SSL_new(end->ctx_);
    SSL_set_fd(end->ssl_, fd);
    SSL_set_tlsext_host_name(end->ssl_, host.c_str());
    SSL_set1_host(end->ssl_, host.c_str());
    const int connected = end->handshake(SSL_connect, limit);
    if (connected != 1) {
      if (why) {
        const int saved_errno = errno;
        char text[256] = {};
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        *why = "ssl error " + std::to_string(SSL_get_error(end->ssl_, connected)) + ", errno " +
               std::to_string(saved_errno) + ", verify " + std::to_string(SSL_get_verify_result(end->ssl_)) +
               (trusted ? "" : ", root not loaded") + ", " + text;
      }
      return nullptr;
    }
    return end;
  }
  static std::unique_ptr<TlsEnd> server(int fd, const fs::path& cert, const fs::path& key) {
    auto end = std::unique_ptr<TlsEnd>(new TlsEnd(fd, SSL_CTX_new(TLS_server_method())));
    SSL_CTX_use_certificate_chain_file(end->ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(end->ctx_, key.c_str(), SSL_FILETYPE_PEM);
    end->ssl_ = SSL_new(end->ctx_);
    SSL_set_fd(end->ssl_, fd);
    if (end->handshake(SSL_accept, std::chrono::seconds(20)) != 1) return nullptr;
    return end;
  }
  ~TlsEnd() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool write(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0; }
  // As read_within: the bytes read, 0 once the peer ended, -1 when nothing came in time.
  ssize_t read(char* data, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (SSL_pending(ssl_) == 0) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
      }
      const int n = SSL_read(ssl_, data, static_cast<int>(size));
      if (n > 0) return n;
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ) continue;
      if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EINTR) && n < 0) continue;
      return 0;
    }
    return -1;
  }
  // Says "no more from me" in TLS, without waiting for the answer.
  void close_notify() { SSL_shutdown(ssl_); }

 private:
  int handshake(int (*step)(SSL*), std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int done = step(ssl_);
    while (done != 1 && SSL_get_error(ssl_, done) == SSL_ERROR_WANT_READ && std::chrono::steady_clock::now() < deadline)
      done = step(ssl_);
    return done;
  }
  TlsEnd(int fd, SSL_CTX* ctx) : fd_(fd), ctx_(ctx) {
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
};

// Reads from a plain descriptor or a TLS end until "\r\n\r\n"; the head (with
// whatever came after it), or what came before the peer ended or the time ran out.
std::string read_head(int fd, TlsEnd* tls, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  char data[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const ssize_t n = tls ? tls->read(data, sizeof data, left) : read_within(fd, data, sizeof data, left);
    if (n <= 0) break;
    got.append(data, static_cast<std::size_t>(n));
  }
  return got;
}

// Origins scripted by a test, on threads of the test: each accepted
// connection (up to `connections`, until the origin is destroyed) runs
// `script` on a thread of its own,
// over plain TCP or, with a certificate, over TLS (its handshake started
// `handshake_after` the accept; never when absent).
class ScriptedOrigin {
 public:
  struct Peer {
    int fd = -1;
    std::unique_ptr<TlsEnd> tls;
    bool write(std::string_view data) { return tls ? tls->write(data) : send_all(fd, data); }
    ssize_t read(char* data, std::size_t size, std::chrono::milliseconds limit) {
      return tls ? tls->read(data, size, limit) : read_within(fd, data, size, limit);
    }
    // Waits (at most `limit`) for the proxy to end the connection; when it did.
    std::optional<std::chrono::steady_clock::time_point> ended_within(std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      char data[4096];
      while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = read(data, sizeof data, std::chrono::milliseconds(100));
        if (n == 0) return std::chrono::steady_clock::now();
      }
      return std::nullopt;
    }
  };
  struct Tls {
    fs::path cert, key;
    std::optional<std::chrono::milliseconds> handshake_after = std::chrono::milliseconds(0);
  };

  ScriptedOrigin(std::optional<Tls> tls, std::function<void(Peer&)> script, int connections = 1)
      : tls_(std::move(tls)), script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 512);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this, connections] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 0; i < connections;) {
        if (done_ || std::chrono::steady_clock::now() >= deadline) return;
        pollfd pfd{listener_, POLLIN, 0};
        if (poll(&pfd, 1, 50) != 1) continue;
        ++i;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        scripts_.emplace_back([this, fd] {
          Peer peer;
          peer.fd = fd;
          if (tls_) {
            if (tls_->handshake_after) std::this_thread::sleep_for(*tls_->handshake_after);
            if (tls_->handshake_after) peer.tls = TlsEnd::server(fd, tls_->cert, tls_->key);
            if (!peer.tls) {
              peer.ended_within(std::chrono::seconds(20));
              ::close(fd);
              return;
            }
          }
          script_(peer);
          peer.tls.reset();
          ::close(fd);
        });
      }
    });
  }
  ~ScriptedOrigin() {
    done_ = true;
    acceptor_.join();
    for (auto& t : scripts_) t.join();
    ::close(listener_);
  }
  unsigned short port() const { return port_; }
  std::string authority() const { return "localhost:" + std::to_string(port_); }

 private:
  std::optional<Tls> tls_;
  std::function<void(Peer&)> script_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
  std::vector<std::thread> scripts_;
};

TEST_F(ProxyServerTest, AConnectionThatMovesNoByteForTheIdleLimitIsClosed) {
  using boost::asio::ip::tcp;
  using namespace std::chrono_literals;
  // An echo server for a tunnel of plain bytes, bounded in time.
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::thread echo([&] {
    pollfd pfd{acceptor.native_handle(), POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return;
    tcp::socket peer = acceptor.accept();
    char data[64];
    for (;;) {
      const ssize_t n = read_within(peer.native_handle(), data, sizeof data, 5s);
      if (n <= 0) break;
      boost::system::error_code ec;
      boost::asio::write(peer, boost::asio::buffer(data, static_cast<std::size_t>(n)), ec);
    }
  });
  auto s = settings();
  s.idle_timeout = 1s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  auto connect = [&] {
    tcp::socket socket(io);
    socket.connect(server_->local_endpoint());
    return socket;
  };
  // How long until the proxy ends the connection (5 s: never).
  auto until_closed = [](tcp::socket& socket) {
    const auto t0 = std::chrono::steady_clock::now();
    char data[64];
    ssize_t n;
    while ((n = read_within(socket.native_handle(), data, sizeof data, 5s)) > 0) {
    }
    EXPECT_EQ(n, 0) << "still open after 5 s";
    return std::chrono::steady_clock::now() - t0;
  };

  tcp::socket silent = connect();  // never sends a request
  std::chrono::steady_clock::duration silent_for{};
  std::thread watch_silent([&] { silent_for = until_closed(silent); });
  tcp::socket tunnel = connect();
  const std::string authority = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  boost::asio::write(tunnel, boost::asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  std::string reply(256, '\0');
  const ssize_t got = read_within(tunnel.native_handle(), reply.data(), reply.size(), 5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  // Bytes every 300 ms keep the tunnel open well past the limit.
  for (int i = 0; got > 0 && i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    boost::asio::write(tunnel, boost::asio::buffer("x", 1));
    char back = 0;
    if (read_within(tunnel.native_handle(), &back, 1, 5s) != 1) {
      ADD_FAILURE() << "the busy tunnel ended in round " << i;
      break;
    }
    EXPECT_EQ(back, 'x');
  }
  // The silent connection went after about the limit; the tunnel goes once
  // it falls silent.
  watch_silent.join();
  EXPECT_GE(silent_for, 900ms);
  EXPECT_LT(silent_for, 1900ms);
  const auto quiet_for = until_closed(tunnel);
  EXPECT_GE(quiet_for, 800ms);
  EXPECT_LT(quiet_for, 2500ms);
  echo.join();
}

// A connection waiting for its request head (here a half-sent one) goes
// at the head limit, long before the idle limit.
TEST_F(ProxyServerTest, AHalfSentHeadIsClosedAtTheHeadLimit) {
  using boost::asio::ip::tcp;
  using namespace std::chrono_literals;
  auto s = settings();
  s.head_timeout = 1s;
  s.idle_timeout = 30s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  boost::asio::io_context io;
  tcp::socket half(io);
  half.connect(server_->local_endpoint());
  boost::asio::write(half, boost::asio::buffer(std::string("GET http://ads.test/ HTTP/1.1\r\nHo")));
  const auto t0 = std::chrono::steady_clock::now();
  char data[64];
  EXPECT_EQ(read_within(half.native_handle(), data, sizeof data, 5s), 0) << "still open after 5 s";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

// At the cap, a new connection makes room by closing the one idle the
// longest; the others stay, and the newcomer is served.
TEST_F(ProxyServerTest, PastTheCapTheOldestIdleConnectionMakesRoom) {
  using boost::asio::ip::tcp;
  using namespace std::chrono_literals;
  auto s = settings();
  s.max_connections = 3;
  ASSERT_NO_FATAL_FAILURE(start(s));
  EXPECT_EQ(server_->max_connections(), 3u);
  boost::asio::io_context io;
  std::vector<tcp::socket> idle;
  // Each connection's idle clock starts when its session first waits for a
  // head: the next one is opened only once it does, so their order is sure.
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(io).connect(server_->local_endpoint());
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(10s);
    while (server_->idle_connections() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server_->idle_connections(), static_cast<std::size_t>(i + 1)) << i;
  }
  ASSERT_EQ(server_->connections(), 3u);
  const auto stub = curl({"-o", "/dev/null", "-w", "%{http_code}", "http://ads.test/frame"});
  EXPECT_EQ(stub.out, "204");
  char data[64];
  EXPECT_EQ(read_within(idle[0].native_handle(), data, sizeof data, 2s), 0) << "the oldest stays open";
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(read_within(idle[i].native_handle(), data, sizeof data, 200ms), -1) << i << " was closed";
}

// A browser whose connection fails while the origin has not answered (a
// reset: a tab torn down, a browser that quit): the proxy's connection to
// the origin closes at once, not at the idle limit. (One that only ends its
// side is waiting for the answer: AClientThatHalfClosesGetsTheWholeAnswer.)
TEST_F(ProxyServerTest, ABrowserThatLeavesClosesTheStalledUpstream) {
  using boost::asio::ip::tcp;
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  tcp::acceptor stalled(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::chrono::steady_clock::time_point left{}, upstream_closed{};
  std::thread origin([&] {
    pollfd pfd{stalled.native_handle(), POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return;
    tcp::socket peer = stalled.accept();
    char data[4096];
    ssize_t n;
    while ((n = read_within(peer.native_handle(), data, sizeof data, 20s)) > 0) {
    }
    if (n == 0) upstream_closed = std::chrono::steady_clock::now();
  });
  auto s = settings();
  s.idle_timeout = 30s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  {
    tcp::socket browser(io);
    browser.connect(server_->local_endpoint());
    const std::string authority = "127.0.0.1:" + std::to_string(stalled.local_endpoint().port());
    boost::asio::write(browser, boost::asio::buffer("GET http://" + authority + "/slow HTTP/1.1\r\nHost: " +
                                                    authority + "\r\n\r\n"));
    std::this_thread::sleep_for(300ms);
    browser.set_option(boost::asio::socket_base::linger(true, 0));
    browser.close();  // a reset (Asio's destructor would take the linger back and end with a FIN)
    left = std::chrono::steady_clock::now();
  }
  origin.join();
  ASSERT_NE(upstream_closed, std::chrono::steady_clock::time_point{}) << "the upstream stayed open for 20 s";
  EXPECT_LT(upstream_closed - left, 2s);
}

// Past the rewrite budget a page passes through as the origin sent it.
TEST_F(ProxyServerTest, PagesPastTheRewriteBudgetPassThroughUnchanged) {
  Origin origin;
  ASSERT_GT(origin.port(), 0);
  auto s = settings();
  s.rewrite_budget = std::make_shared<RewriteBudget>(512);  // less than the test page decoded twice
  ASSERT_NO_FATAL_FAILURE(start(s));
  const std::string base = "http://localhost:" + std::to_string(origin.port());
  for (const char* path : {"/", "/gzip"}) {
    const auto page = curl({"--compressed", base + path});
    ASSERT_EQ(page.status, 0) << path;
    EXPECT_NE(page.out.find("Hello from the origin"), std::string::npos) << path;
    EXPECT_EQ(page.out.find("quorvel-cosmetic"), std::string::npos) << path;
  }
  EXPECT_EQ(s.rewrite_budget->held(), 0u);
}


// A browser that closes an upgraded WebSocket (plain, or inside an
// intercepted tunnel, with or without a TLS close_notify) or a raw tunnel
// gives the connection's slot back at once: a chat page that reconnects
// hundreds of times does not lock every other program out of the proxy.
TEST_F(ProxyServerTest, ClosedRelaysGiveTheirSlotsBack) {
  using namespace std::chrono_literals;
  Origin plain_origin;
  Origin tls_origin({"--cert", pki_.server_cert.string(), "--key", pki_.server_key.string()});
  ASSERT_GT(plain_origin.port(), 0);
  ASSERT_GT(tls_origin.port(), 0);
  auto s = settings();
  s.max_connections = 256;
  ASSERT_NO_FATAL_FAILURE(start(s));
  const unsigned short port = server_->local_endpoint().port();
  const std::string plain_authority = "localhost:" + std::to_string(plain_origin.port());
  const std::string tls_authority = "localhost:" + std::to_string(tls_origin.port());
  const auto upgrade = [](const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
  };
  const std::size_t descriptors_before = open_descriptors();

  // What counts here is the slots, not how fast a head comes: on a loaded
  // machine (a sanitizer build beside every other suite) the Python
  // origins' first answers have taken more than 5 s.
  const auto kHead = 20s;
  int opened = 0;
  std::vector<std::string> not_opened;
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::unique_ptr<TlsEnd> tls;
    std::string head, why;
    switch (i % 4) {
      case 0:
      case 1:  // a plain WebSocket, the upgrade sent to the proxy
        send_all(fd, upgrade("http://" + plain_authority + "/ws", plain_authority));
        head = read_head(fd, nullptr, kHead);
        break;
      case 2:  // a WebSocket inside an intercepted tunnel
        send_all(fd, "CONNECT " + tls_authority + " HTTP/1.1\r\nHost: " + tls_authority + "\r\n\r\n");
        head = read_head(fd, nullptr, kHead);
        if (head.rfind("HTTP/1.1 200", 0) != 0) {
          head = "CONNECT answered " + head;
          break;
        }
        tls = TlsEnd::client(fd, root_, "localhost", &why);
        if (!tls) {
          head = "TLS handshake failed: " + why;
          break;
        }
        tls->write(upgrade("/ws", tls_authority));
        head = read_head(fd, tls.get(), kHead);
        if (head.empty()) head = "no head inside TLS";
        if (i % 8 == 2) tls->close_notify();
        break;
      case 3:  // a raw tunnel carrying a request of its own
        send_all(fd, "CONNECT " + plain_authority + " HTTP/1.1\r\nHost: " + plain_authority + "\r\n\r\n");
        if (read_head(fd, nullptr, kHead).rfind("HTTP/1.1 200", 0) != 0) break;
        send_all(fd, "GET /app.js HTTP/1.1\r\nHost: " + plain_authority + "\r\n\r\n");
        head = read_head(fd, nullptr, kHead).rfind("HTTP/1.1 200", 0) == 0 ? "HTTP/1.1 101" : "";
        break;
    }
    if (head.rfind("HTTP/1.1 101", 0) == 0) {
      ++opened;
    } else if (not_opened.size() < 8) {
      not_opened.push_back("#" + std::to_string(i) + " (case " + std::to_string(i % 4) + ", " +
                           std::to_string(server_->connections()) + " connections): " + head.substr(0, 200));
    }
    tls.reset();
    ::close(fd);
  }
  EXPECT_EQ(opened, 400) << ::testing::PrintToString(not_opened);

  // Each relay ends once its browser has gone: the origin hears the end and
  // closes its side, and both sockets go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server_->connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connections(), 0u);
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    const auto page = curl({"-o", "/dev/null", "-w", "%{http_code}", "http://" + plain_authority + "/app.js"});
    served += page.out == "200" ? 1 : 0;
  }
  EXPECT_EQ(served, 20);
  EXPECT_LT(open_descriptors(), descriptors_before + 24);
}

// Each end of a tunnel is passed on to the other side: a client that is done
// sending still gets the server's answer, and the tunnel ends once both are done.
TEST_F(ProxyServerTest, ATunnelPassesEachEndOn) {
  using namespace std::chrono_literals;
  ScriptedOrigin origin(std::nullopt, [](ScriptedOrigin::Peer& peer) {
    std::string got;
    char data[256];
    ssize_t n;
    while ((n = peer.read(data, sizeof data, 10s)) > 0) got.append(data, static_cast<std::size_t>(n));
    if (n == 0) peer.write("heard " + got);
  });
  start();
  const int fd = connect_to(server_->local_endpoint().port());
  ASSERT_GE(fd, 0);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  ASSERT_EQ(read_head(fd, nullptr).rfind("HTTP/1.1 200", 0), 0u);
  send_all(fd, "hello");
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char data[256];
  ssize_t n;
  while ((n = read_within(fd, data, sizeof data, 5s)) > 0) answer.append(data, static_cast<std::size_t>(n));
  EXPECT_EQ(answer, "heard hello");
  EXPECT_EQ(n, 0) << "the tunnel stayed open after both ends";
  ::close(fd);
}

// A browser that leaves a download whose origin has stalled closes the
// upstream at once, whether it just closes its socket (as Chromium does)
// or first says so in TLS (as Firefox and curl do).
TEST_F(ProxyServerTest, ABrowserThatLeavesAStalledDownloadClosesTheUpstream) {
  using namespace std::chrono_literals;
  auto s = settings();
  s.idle_timeout = 60s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  struct Row {
    const char* name;
    bool tls;
    bool close_notify;
  };
  for (const Row row : {Row{"plain", false, false}, Row{"tls, socket closed", true, false},
                        Row{"tls, close_notify first", true, true}}) {
    std::optional<std::chrono::steady_clock::time_point> upstream_ended;
    {
      std::optional<ScriptedOrigin::Tls> tls;
      if (row.tls) tls = ScriptedOrigin::Tls{pki_.server_cert, pki_.server_key};
      ScriptedOrigin origin(tls, [&](ScriptedOrigin::Peer& peer) {
        char data[4096];
        if (peer.read(data, sizeof data, 10s) <= 0) return;
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n" +
                   std::string(1000, 'd'));
        upstream_ended = peer.ended_within(20s);
      });
      const int fd = connect_to(server_->local_endpoint().port());
      ASSERT_GE(fd, 0);
      std::unique_ptr<TlsEnd> browser;
      if (row.tls) {
        send_all(fd, "CONNECT " + origin.authority() + " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
        ASSERT_EQ(read_head(fd, nullptr).rfind("HTTP/1.1 200", 0), 0u) << row.name;
        browser = TlsEnd::client(fd, root_, "localhost");
        ASSERT_TRUE(browser) << row.name;
        browser->write("GET /file HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
      } else {
        send_all(fd, "GET http://" + origin.authority() + "/file HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
      }
      EXPECT_EQ(read_head(fd, browser.get()).rfind("HTTP/1.1 200", 0), 0u) << row.name;
      if (row.close_notify) browser->close_notify();
      browser.reset();
      ::close(fd);
      const auto left = std::chrono::steady_clock::now();
      // The origin's script ends with the upstream (or after 20 s).
      while (!upstream_ended && std::chrono::steady_clock::now() < left + 20s) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(upstream_ended) << row.name << ": the upstream stayed open for 20 s";
      EXPECT_LT(*upstream_ended - left, 2s) << row.name;
    }
  }
}

// The head limit bounds only the wait for a head: a request read in time on
// a connection that idled most of that limit waits for its origin's connect
// under the connect limit, and one whose origin never connects gets its 502.
TEST_F(ProxyServerTest, TheHeadLimitEndsOnceTheHeadIsRead) {
  using namespace std::chrono_literals;
  auto s = settings();
  s.head_timeout = 1s;
  s.idle_timeout = 30s;
  s.connect_timeout = 3s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  const auto answer_ok = [](ScriptedOrigin::Peer& peer) {
    char data[4096];
    if (peer.read(data, sizeof data, 10s) <= 0) return;
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    peer.ended_within(10s);
  };
  {
    // Takes 1.5 s to finish its connect (its TLS handshake).
    ScriptedOrigin slow(ScriptedOrigin::Tls{pki_.server_cert, pki_.server_key, 1500ms}, answer_ok);
    const int fd = connect_to(server_->local_endpoint().port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET http://ads.test/frame HTTP/1.1\r\nHost: ads.test\r\n\r\n");
    ASSERT_EQ(read_head(fd, nullptr).rfind("HTTP/1.1 204", 0), 0u);
    std::this_thread::sleep_for(700ms);  // keep-alive, idle for most of the head limit
    send_all(fd, "GET https://" + slow.authority() + "/ HTTP/1.1\r\nHost: " + slow.authority() + "\r\n\r\n");
    const std::string head = read_head(fd, nullptr);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    ::close(fd);
  }
  {
    ScriptedOrigin never(ScriptedOrigin::Tls{pki_.server_cert, pki_.server_key, std::nullopt}, answer_ok);
    const int fd = connect_to(server_->local_endpoint().port());
    ASSERT_GE(fd, 0);
    const auto t0 = std::chrono::steady_clock::now();
    send_all(fd, "GET https://" + never.authority() + "/ HTTP/1.1\r\nHost: " + never.authority() + "\r\n\r\n");
    const std::string head = read_head(fd, nullptr);
    EXPECT_EQ(head.rfind("HTTP/1.1 502", 0), 0u) << head;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms) << "the connect limit, not the head limit";
    ::close(fd);
  }
}

// A CONNECT to a server that speaks first (an SSH-like banner): the browser
// sends nothing, so after a short wait the proxy connects and relays.
TEST_F(ProxyServerTest, AConnectToAServerThatSpeaksFirstCarriesItsBanner) {
  using namespace std::chrono_literals;
  ScriptedOrigin origin(std::nullopt, [](ScriptedOrigin::Peer& peer) {
    peer.write("SSH-2.0-QuorvelTest\r\n");
    char data[256];
    const ssize_t n = peer.read(data, sizeof data, 10s);
    if (n > 0) peer.write(std::string_view(data, static_cast<std::size_t>(n)));
  });
  ASSERT_NO_FATAL_FAILURE(start_with_the_products_speak_first_wait());
  const int fd = connect_to(server_->local_endpoint().port());
  ASSERT_GE(fd, 0);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  const std::string head = read_head(fd, nullptr);
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  std::string banner = head.substr(head.find("\r\n\r\n") + 4);
  char data[256];
  while (banner.find("\r\n") == std::string::npos) {
    const ssize_t n = read_within(fd, data, sizeof data, 5s);
    if (n <= 0) break;
    banner.append(data, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(banner, "SSH-2.0-QuorvelTest\r\n");
  send_all(fd, "SSH-2.0-Client\r\n");
  const ssize_t n = read_within(fd, data, sizeof data, 5s);
  EXPECT_EQ(std::string(data, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "SSH-2.0-Client\r\n");
  ::close(fd);
}

// Pages whose origins stall half-way hold the rewrite budget for a few
// seconds at most: then they give it up and go on unrewritten (what they
// had buffered first), and other pages are rewritten again.
TEST_F(ProxyServerTest, StalledPagesLeaveOtherPagesRewritten) {
  using namespace std::chrono_literals;
  Origin origin;
  ASSERT_GT(origin.port(), 0);
  auto s = settings();
  s.rewrite_budget = std::make_shared<RewriteBudget>(std::size_t{1} << 20);
  s.rewrite_hold = 1s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  const std::string authority = "localhost:" + std::to_string(origin.port());
  std::vector<int> stalled;
  for (int i = 0; i < 30; ++i) {
    stalled.push_back(connect_to(server_->local_endpoint().port()));
    ASSERT_GE(stalled.back(), 0);
    send_all(stalled.back(), "GET http://" + authority + "/stall HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  }
  // The stalled pages take the budget ...
  const auto filled = std::chrono::steady_clock::now() + 5s;
  while (s.rewrite_budget->held() < s.rewrite_budget->limit() / 2 && std::chrono::steady_clock::now() < filled)
    std::this_thread::sleep_for(5ms);
  // ... and give it back: another page, larger than what they leave over,
  // is rewritten within a few seconds.
  bool rewritten = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!rewritten && std::chrono::steady_clock::now() < deadline) {
    const auto page = curl({"http://" + authority + "/large"});
    rewritten = page.out.find("quorvel-cosmetic") != std::string::npos;
    if (!rewritten) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(rewritten) << "held: " << s.rewrite_budget->held();
  // A stalled page went on as it came: its head and the half that arrived.
  const std::string head = read_head(stalled.front(), nullptr);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  std::size_t body = head.size() - std::min(head.size(), head.find("\r\n\r\n") + 4);
  char data[65536];
  while (body < 100000) {
    const ssize_t n = read_within(stalled.front(), data, sizeof data, 5s);
    if (n <= 0) break;
    body += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(body, 100000u);
  for (int fd : stalled) ::close(fd);
}

// A browser's side of one proxy connection: plain, or TLS inside a CONNECT
// tunnel (intercepted) to `authority`.
struct BrowserEnd {
  int fd = -1;
  std::unique_ptr<TlsEnd> tls;
  std::string authority;

  static BrowserEnd open(unsigned short proxy_port, const std::string& authority, bool intercepted,
                         const fs::path& root) {
    BrowserEnd end;
    end.authority = authority;
    end.fd = connect_to(proxy_port);
    if (end.fd < 0 || !intercepted) return end;
    send_all(end.fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    if (read_head(end.fd, nullptr).rfind("HTTP/1.1 200", 0) != 0) return end;
    end.tls = TlsEnd::client(end.fd, root, "localhost");
    return end;
  }
  BrowserEnd() = default;
  BrowserEnd(BrowserEnd&& other) noexcept
      : fd(std::exchange(other.fd, -1)), tls(std::move(other.tls)), authority(std::move(other.authority)) {}
  BrowserEnd& operator=(BrowserEnd&&) = delete;
  ~BrowserEnd() {
    tls.reset();
    if (fd >= 0) ::close(fd);
  }
  bool ready() const { return fd >= 0; }
  // The request line's target: absolute to the proxy, origin-form in a tunnel.
  std::string target(const std::string& path) const { return tls ? path : "http://" + authority + path; }
  std::string get(const std::string& path) const {
    return "GET " + target(path) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  }
  bool send(std::string_view data) { return tls ? tls->write(data) : send_all(fd, data); }
  // As read_within: the bytes read, 0 once the proxy ended, -1 when nothing came in time.
  ssize_t read_some(char* data, std::size_t size, std::chrono::milliseconds limit) {
    return tls ? tls->read(data, size, limit) : read_within(fd, data, size, limit);
  }
  // Ends what the browser sends (in TLS a close_notify), and reads on.
  void end_sending() {
    if (tls)
      tls->close_notify();
    else
      ::shutdown(fd, SHUT_WR);
  }
  // Everything until `marker` has come (or the peer ended, or `limit`).
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char data[16384];
    while (got.find(marker) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const ssize_t n = tls ? tls->read(data, sizeof data, left) : read_within(fd, data, sizeof data, left);
      if (n <= 0) break;
      got.append(data, static_cast<std::size_t>(n));
    }
    return got;
  }
  // A response with its body, as long as its Content-Length says (what
  // came, when less).
  std::string read_response(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got = read_until("\r\n\r\n", limit);
    const auto body_at = got.find("\r\n\r\n");
    const auto length_at = got.find("Content-Length: ");
    if (body_at == std::string::npos || length_at == std::string::npos || length_at > body_at) return got;
    const std::size_t length = std::stoul(got.substr(length_at + 16));
    char data[16384];
    while (got.size() < body_at + 4 + length) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const ssize_t n = tls ? tls->read(data, sizeof data, left) : read_within(fd, data, sizeof data, left);
      if (n <= 0) break;
      got.append(data, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// The request an origin's peer reads: its head and a Content-Length body
// (empty when the proxy ended first).
std::string read_request(ScriptedOrigin::Peer& peer, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string got;
  char data[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length_at = got.find("Content-Length: ");
      const std::size_t length =
          length_at != std::string::npos && length_at < end ? std::stoul(got.substr(length_at + 16)) : 0;
      if (got.size() >= end + 4 + length) return got;
    }
    const ssize_t n = peer.read(data, sizeof data, limit);
    if (n <= 0) return {};
    got.append(data, static_cast<std::size_t>(n));
  }
}

// Runs `run` for a plain and an intercepted browser at once, each given its
// name and the TLS its scripted origin needs (none for plain).
void plain_and_intercepted(const testing::TestPki& pki,
                           const std::function<void(const std::string& name, bool intercepted,
                                                    const std::optional<ScriptedOrigin::Tls>& tls)>& run) {
  std::vector<std::thread> runs;
  for (const bool intercepted : {false, true}) {
    runs.emplace_back([&, intercepted] {
      std::optional<ScriptedOrigin::Tls> tls;
      if (intercepted) tls = ScriptedOrigin::Tls{pki.server_cert, pki.server_key};
      run(intercepted ? "intercepted" : "plain", intercepted, tls);
    });
  }
  for (auto& thread : runs) thread.join();
}

// An origin that ends a kept-alive connection on its own (its keep-alive
// limit shorter than the browser's pause, or a close that crosses the next
// request) costs the browser nothing: its next request on the same proxy
// connection gets a fresh upstream and the origin's answer, plain and
// intercepted. A request that the origin may have acted on before it
// closed (it read it, and did not answer) is sent again only when repeating
// it changes nothing: an idempotent method without a body. A POST or PATCH,
// or any request whose body went out, gets a 502 instead of acting twice.
TEST_F(ProxyServerTest, AKeptUpstreamThatItsOriginEndedIsReplacedUnseen) {
  using namespace std::chrono_literals;
  start();
  enum class Close { after_pause, close_notify_after_pause, half_close, on_next_request };
  struct Row {
    const char* name;
    bool intercepted;
    Close close;
    bool pipelined;  // the second request sent with the first
    const char* method = "GET";  // of the second request
    const char* body = nullptr;  // its Content-Length body, if any
    bool answered = true;        // the second request is answered (not a 502)
  };
  const std::vector<Row> rows{
      {"plain, closed 0.3 s after answering", false, Close::after_pause, false},
      {"intercepted, closed 0.3 s after answering", true, Close::after_pause, false},
      {"intercepted, close_notify 0.3 s after answering", true, Close::close_notify_after_pause, false},
      {"plain, half-closed after answering, request pipelined", false, Close::half_close, true},
      {"intercepted, half-closed after answering, request pipelined", true, Close::half_close, true},
      {"plain, closed on reading the next request", false, Close::on_next_request, false},
      {"intercepted, closed on reading the next request", true, Close::on_next_request, false},
      {"plain, a PUT without a body read, then closed", false, Close::on_next_request, false, "PUT", ""},
      {"intercepted, a DELETE read, then closed", true, Close::on_next_request, false, "DELETE"},
      {"plain, a request with a body is not sent again", false, Close::on_next_request, false, "POST", "body", false},
      {"plain, a bodyless POST is not sent again", false, Close::on_next_request, false, "POST", "", false},
      {"intercepted, a bodyless POST is not sent again", true, Close::on_next_request, false, "POST", "", false},
      {"plain, a bodyless PATCH is not sent again", false, Close::on_next_request, false, "PATCH", nullptr, false},
      {"intercepted, a PUT with a body is not sent again", true, Close::on_next_request, false, "PUT", "body",
       false},
  };
  std::vector<std::thread> runs;
  for (const Row& row : rows) {
    runs.emplace_back([&, row] {
      std::atomic<int> accepted{0};
      std::atomic<int> heard{0};  // how often the origin read the second request
      std::optional<ScriptedOrigin::Tls> tls;
      if (row.intercepted) tls = ScriptedOrigin::Tls{pki_.server_cert, pki_.server_key};
      {
        ScriptedOrigin origin(
            tls,
            [&](ScriptedOrigin::Peer& peer) {
              const int index = accepted++;
              const std::string request = read_request(peer);
              if (request.empty()) return;
              if (request.find(" /two ") != std::string::npos) ++heard;
              if (index > 0) {
                peer.write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsecond\n");
                peer.ended_within(10s);
                return;
              }
              peer.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst\n");
              switch (row.close) {
                case Close::after_pause:
                  std::this_thread::sleep_for(300ms);
                  break;
                case Close::close_notify_after_pause:
                  std::this_thread::sleep_for(300ms);
                  peer.tls->close_notify();
                  break;
                case Close::half_close:
                  if (peer.tls) peer.tls->close_notify();
                  ::shutdown(peer.fd, SHUT_WR);
                  peer.ended_within(5s);
                  break;
                case Close::on_next_request:
                  if (read_request(peer).find(" /two ") != std::string::npos) ++heard;
                  break;
              }
            },
            2);
        auto browser = BrowserEnd::open(server_->local_endpoint().port(), origin.authority(), row.intercepted, root_);
        ASSERT_TRUE(browser.ready()) << row.name;
        const std::string second =
            std::string(row.method) + " " + browser.target("/two") + " HTTP/1.1\r\nHost: " + origin.authority() +
            (row.body ? "\r\nContent-Length: " + std::to_string(std::strlen(row.body)) + "\r\n\r\n" + row.body
                      : std::string("\r\n\r\n"));
        if (row.pipelined) {
          browser.send(browser.get("/one") + second);
          const std::string both = browser.read_until("second\n");
          EXPECT_NE(both.find("first\n"), std::string::npos) << row.name << ": " << both;
          EXPECT_NE(both.find("HTTP/1.1 200 OK\r\n", both.find("first\n")), std::string::npos)
              << row.name << ": " << both;
          EXPECT_NE(both.find("second\n"), std::string::npos) << row.name << ": " << both;
        } else {
          browser.send(browser.get("/one"));
          const std::string first = browser.read_until("first\n");
          ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << row.name << ": " << first;
          std::this_thread::sleep_for(row.close == Close::on_next_request ? 100ms : 1s);
          browser.send(second);
          const std::string answer = browser.read_until(row.answered ? "second\n" : "\r\n\r\n");
          EXPECT_EQ(answer.rfind(row.answered ? "HTTP/1.1 200" : "HTTP/1.1 502", 0), 0u) << row.name << ": " << answer;
        }
      }
      EXPECT_EQ(accepted.load(), row.answered ? 2 : 1) << row.name;
      // Read by the first upstream before it closed, and again by the
      // second when it was sent again.
      EXPECT_EQ(heard.load(), row.close == Close::on_next_request && row.answered ? 2 : 1) << row.name;
    });
  }
  for (auto& run : runs) run.join();
}

// A client that ends its sending side after its request (HTTP/1.1 allows
// it, and scripted tools do it) gets the whole answer, as it comes in
// pieces, whether it passes through or is rewritten, plain or intercepted,
// and however long its origin thinks before it answers (longer than the
// stall limit that applies once the answer has begun).
TEST_F(ProxyServerTest, AClientThatHalfClosesGetsTheWholeAnswer) {
  using namespace std::chrono_literals;
  start();
  enum class End { shutdown, close_notify_and_shutdown };
  struct Row {
    const char* name;
    bool intercepted;
    End end;
    bool html;
    std::chrono::milliseconds think = 300ms;  // before the head
  };
  ASSERT_LT(ProxyServerSettings{}.stall_after_browser_end, 3s);
  const std::vector<Row> rows{
      {"plain", false, End::shutdown, false},
      {"plain, a rewritten page", false, End::shutdown, true},
      {"intercepted, the socket shut", true, End::shutdown, false},
      {"intercepted, close_notify first", true, End::close_notify_and_shutdown, false},
      {"intercepted, close_notify first, a rewritten page", true, End::close_notify_and_shutdown, true},
      {"plain, the origin thinks 3 s", false, End::shutdown, false, 3s},
      {"plain, a rewritten page, the origin thinks 5 s", false, End::shutdown, true, 5s},
      {"intercepted, the socket shut, the origin thinks 5 s", true, End::shutdown, false, 5s},
      {"intercepted, close_notify first, the origin thinks 3 s", true, End::close_notify_and_shutdown, false, 3s},
  };
  constexpr std::size_t kBody = 100000;
  std::vector<std::thread> runs;
  for (const Row& row : rows) {
    runs.emplace_back([&, row] {
      std::optional<ScriptedOrigin::Tls> tls;
      if (row.intercepted) tls = ScriptedOrigin::Tls{pki_.server_cert, pki_.server_key};
      const std::string prefix = "<html><head></head><body>";
      ScriptedOrigin origin(tls, [&](ScriptedOrigin::Peer& peer) {
        if (read_request(peer).empty()) return;
        // The client's end reaches the proxy while the origin thinks and
        // between the pieces of the answer.
        std::this_thread::sleep_for(row.think);
        std::string body = row.html ? prefix + std::string(kBody - prefix.size(), 'h') : std::string(kBody, 'b');
        peer.write(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + (row.html ? "text/html" : "application/octet-stream") +
                   "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += kBody / 5) {
          std::this_thread::sleep_for(200ms);
          if (!peer.write(std::string_view(body).substr(at, kBody / 5))) return;
        }
        peer.ended_within(10s);
      });
      auto browser = BrowserEnd::open(server_->local_endpoint().port(), origin.authority(), row.intercepted, root_);
      ASSERT_TRUE(browser.ready()) << row.name;
      browser.send(browser.get("/file"));
      if (row.end == End::close_notify_and_shutdown) browser.tls->close_notify();
      ::shutdown(browser.fd, SHUT_WR);
      const std::string got = browser.read_response(20s);
      ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << row.name << ": " << got.substr(0, 200);
      const std::string body = got.substr(got.find("\r\n\r\n") + 4);
      if (row.html) {
        EXPECT_NE(body.find("quorvel-cosmetic"), std::string::npos) << row.name;
        EXPECT_NE(body.find(std::string(kBody - prefix.size(), 'h')), std::string::npos) << row.name;
      } else {
        EXPECT_EQ(body, std::string(kBody, 'b')) << row.name << ": " << body.size() << " bytes";
      }
    });
  }
  for (auto& run : runs) run.join();
}

// A page whose body keeps coming, slowly, for longer than the rewrite hold
// (a slow link, a page its server streams) is still rewritten, plain and
// intercepted.
TEST_F(ProxyServerTest, APageThatArrivesSlowlyIsStillRewritten) {
  using namespace std::chrono_literals;
  start();
  plain_and_intercepted(pki_, [&](const std::string& name, bool intercepted,
                                 const std::optional<ScriptedOrigin::Tls>& tls) {
    const std::string body = "<html><head></head><body>" + std::string(40000 - 39, 'p') + "</body></html>";
    ScriptedOrigin origin(tls, [&](ScriptedOrigin::Peer& peer) {
      if (read_request(peer).empty()) return;
      peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n");
      // 40 KB over 4.5 s: a piece every 450 ms.
      for (std::size_t at = 0; at < body.size(); at += body.size() / 10 + 1) {
        if (!peer.write(std::string_view(body).substr(at, body.size() / 10 + 1))) return;
        std::this_thread::sleep_for(450ms);
      }
      peer.ended_within(10s);
    });
    auto browser = BrowserEnd::open(server_->local_endpoint().port(), origin.authority(), intercepted, root_);
    ASSERT_TRUE(browser.ready()) << name;
    browser.send(browser.get("/slow"));
    const std::string got = browser.read_until("</html>", 15s);
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("<style id=\"quorvel-cosmetic\">"), std::string::npos) << name;
    EXPECT_NE(got.find(std::string(40000 - 39, 'p')), std::string::npos) << name;
  });
}

// A page that is still arriving at the longest hold (a job log, a progress
// page flushed bit by bit) goes on as received, unrewritten, and the rest as
// it comes: its bytes renew every limit of the read while it is held, so
// that it is not cut at the idle limit with nothing sent, and the browser
// sees it long before its end. Plain and intercepted.
TEST_F(ProxyServerTest, APageStillArrivingAtTheLongestHoldGoesOnAsItComes) {
  using namespace std::chrono_literals;
  auto s = settings();
  s.idle_timeout = 1s;  // shorter than the hold: a read's limit is renewed by its bytes
  s.rewrite_hold_longest = 3s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  const std::string body = "<html><head></head><body>" + std::string(120, 'j') + "</body></html>";
  plain_and_intercepted(pki_, [&](const std::string& name, bool intercepted,
                                 const std::optional<ScriptedOrigin::Tls>& tls) {
    std::atomic<bool> all_sent{false};
    ScriptedOrigin origin(tls, [&](ScriptedOrigin::Peer& peer) {
      if (read_request(peer).empty()) return;
      peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n");
      // 159 bytes, one every 50 ms: about 8 s, past both limits.
      for (const char c : body) {
        std::this_thread::sleep_for(50ms);
        if (!peer.write(std::string_view(&c, 1))) return;
      }
      all_sent = true;
      peer.ended_within(10s);
    });
    auto browser = BrowserEnd::open(server_->local_endpoint().port(), origin.authority(), intercepted, root_);
    ASSERT_TRUE(browser.ready()) << name;
    browser.send(browser.get("/log"));
    const std::string head = browser.read_until("\r\n\r\n<", 15s);
    EXPECT_FALSE(all_sent) << name << ": the page was held until its end";
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << name << ": " << head;
    const std::string got = head + browser.read_until("</html>", 15s);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), body) << name;
  });
}

// An upload that trickles (a slow link, a client that streams what it
// makes) renews the idle limit with each piece, plain and intercepted.
TEST_F(ProxyServerTest, AnUploadThatTricklesIsNotCutAtTheIdleLimit) {
  using namespace std::chrono_literals;
  auto s = settings();
  s.idle_timeout = 1s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  const std::string body(40, 'u');
  plain_and_intercepted(pki_, [&](const std::string& name, bool intercepted,
                                 const std::optional<ScriptedOrigin::Tls>& tls) {
    ScriptedOrigin origin(tls, [&](ScriptedOrigin::Peer& peer) {
      const std::string request = read_request(peer);
      const bool whole = request.size() >= body.size() && request.substr(request.size() - body.size()) == body;
      peer.write(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n") + (whole ? "whole\n" : "short\n"));
      peer.ended_within(10s);
    });
    auto browser = BrowserEnd::open(server_->local_endpoint().port(), origin.authority(), intercepted, root_);
    ASSERT_TRUE(browser.ready()) << name;
    browser.send("POST " + browser.target("/upload") + " HTTP/1.1\r\nHost: " + origin.authority() +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // 40 bytes, one every 75 ms: 3 s.
    for (const char c : body) {
      std::this_thread::sleep_for(75ms);
      if (!browser.send(std::string_view(&c, 1))) break;
    }
    const std::string answer = browser.read_response();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << name << ": " << answer;
    EXPECT_NE(answer.find("whole\n"), std::string::npos) << name << ": " << answer;
  });
}

// An upgraded connection (a WebSocket) is two directions, and an end of
// stream ends only the one its sender sends: a browser that ends its side
// still gets all the origin sends back, and an origin that ends its side
// still gets all the browser sends after it, plain and inside an
// intercepted tunnel (where the end is a TLS close_notify). The connection
// closes once both have ended.
TEST_F(ProxyServerTest, AnUpgradedConnectionEndsOneDirectionAtATime) {
  using namespace std::chrono_literals;
  start();
  struct Row {
    const char* name;
    bool intercepted;
    bool browser_ends_first;
  };
  constexpr std::size_t kEchoed = 300000, kAfterTheOriginsEnd = 50000;
  const auto bytes = [](std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    return data;
  };
  std::vector<std::thread> runs;
  const std::vector<Row> rows{
      {"plain, the browser ends first", false, true},
      {"intercepted, the browser ends first", true, true},
      {"plain, the origin ends first", false, false},
      {"intercepted, the origin ends first", true, false},
  };
  for (const Row& row : rows) {
    runs.emplace_back([&, row] {
      std::optional<ScriptedOrigin::Tls> tls;
      if (row.intercepted) tls = ScriptedOrigin::Tls{pki_.server_cert, pki_.server_key};
      std::atomic<std::size_t> origin_got{0};
      std::atomic<bool> origin_saw_end{false};
      ScriptedOrigin origin(tls, [&](ScriptedOrigin::Peer& peer) {
        if (read_request(peer).empty()) return;
        peer.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        const auto end_sending = [&] {
          if (peer.tls)
            peer.tls->close_notify();
          else
            ::shutdown(peer.fd, SHUT_WR);
        };
        if (!row.browser_ends_first) {
          peer.write(std::string(100, 'o'));
          end_sending();
        }
        char data[16384];
        ssize_t n;
        while ((n = peer.read(data, sizeof data, 10s)) > 0) {
          origin_got += static_cast<std::size_t>(n);
          if (row.browser_ends_first && !peer.write(std::string_view(data, static_cast<std::size_t>(n)))) return;
        }
        origin_saw_end = n == 0;
        if (row.browser_ends_first) end_sending();
        peer.ended_within(5s);
      });
      auto browser = BrowserEnd::open(server_->local_endpoint().port(), origin.authority(), row.intercepted, root_);
      ASSERT_TRUE(browser.ready()) << row.name;
      browser.send("GET " + browser.target("/ws") + " HTTP/1.1\r\nHost: " + origin.authority() +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n");
      std::string got = browser.read_until("\r\n\r\n");
      ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << row.name << ": " << got;
      got.erase(0, got.find("\r\n\r\n") + 4);
      char data[16384];
      ssize_t n = 1;
      if (row.browser_ends_first) {
        // Sent in pieces, with up to 100 kB of the echo on its way back
        // (less than what the sockets between hold, so nothing blocks) when
        // the browser ends its side.
        const std::string sent = bytes(kEchoed);
        for (std::size_t at = 0; at < sent.size(); at += 10000) {
          ASSERT_TRUE(browser.send(std::string_view(sent).substr(at, 10000))) << row.name << " at " << at;
          while (got.size() + 100000 < at + 10000 && (n = browser.read_some(data, sizeof data, 10s)) > 0)
            got.append(data, static_cast<std::size_t>(n));
        }
        browser.end_sending();
        while (got.size() < kEchoed && (n = browser.read_some(data, sizeof data, 10s)) > 0)
          got.append(data, static_cast<std::size_t>(n));
        EXPECT_EQ(got.size(), kEchoed) << row.name;
        EXPECT_TRUE(got == sent) << row.name;
        EXPECT_EQ(browser.read_some(data, sizeof data, 10s), 0) << row.name << ": the origin's end did not come";
      } else {
        while (got.size() < 100 && (n = browser.read_some(data, sizeof data, 10s)) > 0)
          got.append(data, static_cast<std::size_t>(n));
        EXPECT_EQ(got, std::string(100, 'o')) << row.name;
        n = browser.read_some(data, sizeof data, 10s);
        EXPECT_EQ(n, 0) << row.name << ": the origin's end did not come";
        const std::string after = bytes(kAfterTheOriginsEnd);
        for (std::size_t at = 0; at < after.size(); at += 10000)
          ASSERT_TRUE(browser.send(std::string_view(after).substr(at, 10000))) << row.name << " at " << at;
        browser.end_sending();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!origin_saw_end && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(origin_got.load(), kAfterTheOriginsEnd) << row.name;
      }
      EXPECT_TRUE(origin_saw_end) << row.name << ": the browser's end did not come";
    });
  }
  for (auto& run : runs) run.join();
}

// Pages that trickle while the rewrite budget is short give their
// reservations up once they have held them for the hold time, so that the
// pages turned away meanwhile are rewritten again.
TEST_F(ProxyServerTest, TricklingPagesMakeRoomWhenTheBudgetIsShort) {
  using namespace std::chrono_literals;
  Origin pages;
  ASSERT_GT(pages.port(), 0);
  auto s = settings();
  s.rewrite_budget = std::make_shared<RewriteBudget>(std::size_t{1} << 20);
  s.rewrite_hold = 1s;
  // However long a busy machine takes to open the three, none reaches its
  // longest hold before the large page asks for room.
  s.rewrite_hold_longest = 120s;
  ASSERT_NO_FATAL_FAILURE(start(s));
  // Three pages of 400 kB that have 200 kB each, held at 256 KiB each,
  // leave too little for the large page beside them.
  constexpr int kTrickling = 3;
  constexpr std::size_t kBody = 400000, kFirst = 200000;
  const std::string prefix = "<html><head></head><body>";
  std::atomic<bool> done{false};
  ScriptedOrigin trickling(
      std::nullopt,
      [&](ScriptedOrigin::Peer& peer) {
        if (read_request(peer).empty()) return;
        peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kBody) +
                   "\r\n\r\n" + prefix + std::string(kFirst - prefix.size(), 't'));
        // Never stalls: 100 bytes every 100 ms until the test ends.
        for (std::size_t sent = kFirst; sent + 100 <= kBody && !done; sent += 100) {
          std::this_thread::sleep_for(100ms);
          if (!peer.write(std::string(100, 't'))) return;
        }
      },
      kTrickling);
  std::vector<BrowserEnd> browsers;
  for (int i = 0; i < kTrickling; ++i) {
    browsers.push_back(BrowserEnd::open(server_->local_endpoint().port(), trickling.authority(), false, root_));
    ASSERT_TRUE(browsers.back().ready());
    browsers.back().send(browsers.back().get("/trickle"));
    const auto held = std::chrono::steady_clock::now() + testing::scaled(10s);
    while (s.rewrite_budget->held() < (i + 1) * kFirst && std::chrono::steady_clock::now() < held)
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(s.rewrite_budget->held(), (i + 1) * kFirst) << i;
  }
  const std::string large = "http://localhost:" + std::to_string(pages.port()) + "/large";
  bool rewritten = false;
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(20s);
  while (!rewritten && std::chrono::steady_clock::now() < deadline) {
    rewritten = curl({large}).out.find("quorvel-cosmetic") != std::string::npos;
    if (!rewritten) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(rewritten) << "held: " << s.rewrite_budget->held();
  // The trickling pages went on unrewritten, what they had first included;
  // each read ends as soon as that has come.
  for (auto& browser : browsers) {
    const std::string got = browser.read_until(std::string(kFirst - prefix.size(), 't'), testing::scaled(20s));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find(prefix + std::string(kFirst - prefix.size(), 't')), std::string::npos) << got.size();
  }
  done = true;
}

// A browser that starts its TLS handshake late in a tunnel to port 443 (a
// loaded machine, a tunnel opened ahead of use) is still intercepted: its
// requests pass the filter, here the stub of a blocked script.
TEST_F(ProxyServerTest, ALateHandshakeToPort443IsStillIntercepted) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(start_with_the_products_speak_first_wait());
  const int fd = connect_to(server_->local_endpoint().port());
  ASSERT_GE(fd, 0);
  send_all(fd, "CONNECT ads.test:443 HTTP/1.1\r\nHost: ads.test:443\r\n\r\n");
  ASSERT_EQ(read_head(fd, nullptr).rfind("HTTP/1.1 200", 0), 0u);
  std::this_thread::sleep_for(1500ms);
  auto tls = TlsEnd::client(fd, root_, "ads.test");
  ASSERT_TRUE(tls) << "the handshake did not meet the proxy's certificate";
  tls->write("GET /ad.js HTTP/1.1\r\nHost: ads.test\r\n\r\n");
  const std::string head = read_head(fd, tls.get());
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/javascript"), std::string::npos) << head;
  tls.reset();
  ::close(fd);
}

TEST(CertificateAuthority, CachesTheMostRecentlyUsedHosts) {
  char tmpl[] = "/tmp/quorvel-ca-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto certs = CertManager::create(dir);
  ASSERT_TRUE(certs);
  auto ca = CertificateAuthority::load(certs->ca_cert_path(), certs->ca_key_path(), 2);
  ASSERT_TRUE(ca) << ca.error().display();
  const std::string a = *(*ca)->leaf_pem("a.example");
  EXPECT_EQ(*(*ca)->leaf_pem("A.EXAMPLE"), a);  // hosts compare without case
  (void)(*ca)->leaf_pem("b.example");
  EXPECT_EQ(*(*ca)->leaf_pem("a.example"), a);  // a is now the most recent
  (void)(*ca)->leaf_pem("c.example");           // b goes
  EXPECT_EQ((*ca)->cached_hosts(), 2u);
  EXPECT_EQ(*(*ca)->leaf_pem("a.example"), a);
  EXPECT_TRUE((*ca)->server_context("127.0.0.1"));
  EXPECT_TRUE((*ca)->server_context("::1"));
  // A name that could smuggle more names into the certificate is refused.
  EXPECT_FALSE((*ca)->server_context("a.example,DNS:bank.example"));
  EXPECT_FALSE((*ca)->server_context(""));
  fs::remove_all(dir);
}

TEST_F(ProxyServerTest, RequestsAreCounted) {
  Origin origin;
  start();
  curl({"http://localhost:" + std::to_string(origin.port()) + "/app.js"});
  curl({"https://ads.test/ad.js"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::uint64_t total = 0, blocked = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto view = stats_->try_read()) {
      total = (*view)->requests_total();
      blocked = (*view)->requests_blocked();
    }
    if (total >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(total, 3u);  // the page script, the CONNECT tunnel and the blocked script
  EXPECT_EQ(blocked, 1u);
}

// Answers whose framing a client must read one way only, through the proxy
// as curl sees them: a length beside chunked (the chunked coding wins),
// an interim answer before the final one (passed to HTTP/1.1, not to
// HTTP/1.0), and a chunked answer to an HTTP/1.0 client (decoded, ended by
// the close).
TEST_F(ProxyServerTest, EachClientGetsTheAnswerInFramingItReads) {
  start();
  struct Row {
    std::string name;
    std::string answer;  // what the origin writes after the request head
    std::vector<std::string> curl;
    std::string want_head_has;   // in curl's dump of the heads
    std::string want_head_lacks;
    std::string want_body;
  };
  const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const Row rows[] = {
      {"a length beside chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       {}, "Transfer-Encoding: chunked", "Content-Length", "hello world"},
      {"103 to HTTP/1.1", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {}, "103 Early Hints", "", "ok"},
      {"no 103 to HTTP/1.0", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {"-0"}, "200 OK", "103", "ok"},
      {"chunked to HTTP/1.0", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" + chunked,
       {"-0"}, "Connection: close", "chunked", "hello world"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedOrigin origin(std::nullopt, [&](ScriptedOrigin::Peer& peer) {
      read_head(peer.fd, nullptr);
      peer.write(row.answer);
      peer.ended_within(std::chrono::seconds(5));
    });
    std::vector<std::string> args{"-D", "-"};
    args.insert(args.end(), row.curl.begin(), row.curl.end());
    args.push_back("http://" + origin.authority() + "/");
    const auto got = curl(args);
    EXPECT_EQ(got.status, 0) << got.out;
    const auto split = got.out.rfind("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << got.out;
    const std::string heads = got.out.substr(0, split), body = got.out.substr(split + 4);
    EXPECT_NE(heads.find(row.want_head_has), std::string::npos) << heads;
    if (!row.want_head_lacks.empty()) {
      EXPECT_EQ(heads.find(row.want_head_lacks), std::string::npos) << heads;
    }
    EXPECT_EQ(body, row.want_body);
  }
}

// A request that the proxy itself gives up (at its stop, or when the
// connection's own limit closes it), at whichever stage of its forwarding:
// the name lookup, the TLS handshake with the origin, the wait for the
// answer, is no failure and leaves no error line. A request that really
// failed (a name that does not resolve, a refused connect, a lookup past
// the connect limit) keeps its error line, in its words, and its 502.
TEST_F(ProxyServerTest, OnlyRealForwardingFailuresAreLoggedAsErrors) {
  using namespace std::chrono_literals;
  enum class End { stop, wait };
  struct Row {
    std::string name;
    // MUTE: an origin that reads what it is sent first (a request head, a
    // TLS client hello) and never answers; REFUSED: a port where a connect
    // is refused. Both addresses, as the proxy asks only the quiet name
    // server.
    std::string url;
    End end;  // stop: the proxy stops once the stage is in flight; wait: for the proxy's own end
    std::string error;  // the error line's words; empty: no error line, and no 502
    std::chrono::seconds connect_timeout = 30s;
    std::chrono::seconds idle_timeout = 120s;
  };
  const Row rows[] = {
      {"a lookup in flight at the stop", "http://never.test/", End::stop, ""},
      {"a TLS handshake in flight at the stop", "https://MUTE/", End::stop, ""},
      {"an answer awaited at the stop", "http://MUTE/", End::stop, ""},
      {"an answer awaited past the connection's idle limit", "http://MUTE/", End::wait, "", 30s, 1s},
      {"a name that does not resolve", "http://missing.test/", End::wait,
       "Failed to forward request: cannot resolve missing.test: Domain name not found"},
      {"a refused connect", "http://REFUSED/", End::wait,
       "Failed to forward request: cannot connect to REFUSED: Connection refused"},
      {"a lookup past the connect limit", "http://never.test/", End::wait,
       "Failed to forward request: cannot resolve never.test: timed out", 1s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // It never answers for never.test; any other name does not exist.
    testing::NameServer names({{"never.test", {testing::NameServer::Kind::silent, {}}}});
    std::atomic<bool> heard{false};
    ScriptedOrigin mute(std::nullopt, [&](ScriptedOrigin::Peer& peer) {
      char data[4096];
      if (peer.read(data, sizeof data, 20s) > 0) heard = true;
      peer.ended_within(20s);
    });
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket refusing(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});  // not listening
    const auto filled = [&](std::string text) {
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"MUTE", "127.0.0.1:" + std::to_string(mute.port())},
            {"REFUSED", "127.0.0.1:" + std::to_string(refusing.local_endpoint().port())}})
        if (const auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
      return text;
    };
    const std::string url = filled(row.url), error = filled(row.error);
    const std::string host = url.substr(url.find("//") + 2, url.rfind('/') - url.find("//") - 2);

    auto s = settings();
    s.name_servers = names.address();
    s.connect_timeout = row.connect_timeout;
    s.idle_timeout = row.idle_timeout;
    auto started = ProxyServer::start(io_.get_executor(), s, engine_, stats_);
    ASSERT_TRUE(started) << started.error().display();
    auto server = *started;
    log::ScopedCapture logs;
    BrowserEnd browser = BrowserEnd::open(server->local_endpoint().port(), host, false, root_);
    ASSERT_TRUE(browser.ready());
    ASSERT_TRUE(browser.send("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    std::string answer;
    if (row.end == End::stop) {
      const auto in_flight = [&] { return host == "never.test" ? names.a_questions(host) > 0 : heard.load(); };
      const auto deadline = std::chrono::steady_clock::now() + testing::scaled(20s);
      while (!in_flight() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(in_flight()) << "the stage never began";
      server->stop();
    } else {
      answer = browser.read_until("\r\n\r\n", testing::scaled(20s));
    }
    // A connection's end, and every line it logs, comes before its count drops.
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(20s);
    while (server->connections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server->connections(), 0u);
    std::string errors;
    for (const auto& line : logs.lines())
      if (line.starts_with("ERROR ")) errors += line + "\n";
    if (error.empty()) {
      EXPECT_EQ(errors, "");
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_EQ(errors, "ERROR quorvel_client_lib::adblock::proxy: " + error + "\n");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
    }
    server->stop();
  }
}
}  // namespace
}  // namespace quorvel::adblock::proxy
