// The proxy serves its own user only: a connection whose browser end
// belongs to another account is closed at accept, before a byte is read,
// counted or sampled; and the certificates it issues say nothing of when a
// host was first asked for.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "adblock/cert_manager.h"
#include "adblock/proxy/certificate_authority.h"
#include "adblock/proxy/proxy_server.h"
#include "platform/testing/fake_local_socket_owners.h"
#include "util/log.h"

namespace quorvel::adblock::proxy {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::testing::FakeLocalSocketOwners;

std::size_t count(const log::ScopedCapture& logs, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

class ProxyOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-proxy-owner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    auto certs = CertManager::create(data_);
    ASSERT_TRUE(certs) << certs.error().display();
    root_ = certs->ca_cert_path();
    root_key_ = certs->ca_key_path();
    filter_engine::FilterSet set(/*debug=*/true);
    set.add_filters(std::vector<std::string>{"||ads.test^"}, {});
    auto built = filter_engine::FilterEngine::from_filter_set(std::move(set), /*optimize=*/true);
    engine_ = std::make_shared<filter_engine::FilterEngineHolder>(
        std::make_shared<const filter_engine::FilterEngine>(std::move(built.value())));
    stats_ = AdblockStats::create();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    work_.reset();
    thread_.join();
    fs::remove_all(data_);
  }
  void start(std::shared_ptr<platform::LocalSocketOwners> owners) {
    ProxyServerSettings s;
    s.listen_addr = {asio::ip::make_address_v4("127.0.0.1"), 0};
    s.ca_cert_path = root_;
    s.ca_key_path = root_key_;
    s.socket_owners = std::move(owners);
    s.serving_threads = 1;
    auto server = ProxyServer::start(io_.get_executor(), s, engine_, stats_);
    ASSERT_TRUE(server) << server.error().display();
    server_ = *server;
  }
  // Sends a request for a blocked URL; what comes back before the end.
  std::string ask(tcp::endpoint* browser_end = nullptr) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(server_->local_endpoint());
    if (browser_end) *browser_end = socket.local_endpoint();
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(std::string("GET http://ads.test/x.js HTTP/1.1\r\nHost: ads.test\r\n\r\n")), ec);
    std::string got(4096, '\0');
    std::size_t n = 0;
    while (!ec) {
      n += socket.read_some(asio::buffer(got.data() + n, got.size() - n), ec);
      if (got.find("\r\n\r\n") != std::string::npos && n > 0) break;
    }
    got.resize(n);
    return got;
  }

  fs::path data_, root_, root_key_;
  std::shared_ptr<filter_engine::FilterEngineHolder> engine_;
  SharedAdblockStats stats_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<ProxyServer> server_;
};

TEST_F(ProxyOwnerTest, AnotherAccountsConnectionIsClosedUnreadAndUncountedAndLoggedOnce) {
  auto owners = std::make_shared<FakeLocalSocketOwners>("1000");
  owners->everyone_else = "1001";
  log::ScopedCapture logs;
  start(owners);
  tcp::endpoint browser;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(i == 0 ? &browser : nullptr), "") << "connection " << i;
  {
    std::lock_guard lock(owners->mutex);
    ASSERT_EQ(owners->connection_questions.size(), 5u);
    // Asked about the browser's own socket: its end, and ours as its peer.
    EXPECT_EQ(owners->connection_questions[0].first, browser);
    EXPECT_EQ(owners->connection_questions[0].second, server_->local_endpoint());
  }
  EXPECT_EQ(count(logs, "Refused a connection from another account's program owner=1001"), 1u);
  EXPECT_EQ(server_->connections(), 0u);
  // Nothing reached the statistics: the request was never read.
  std::promise<std::uint64_t> seen;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    auto view = co_await stats_->read();
    seen.set_value(view->requests_total());
  }, asio::detached);
  EXPECT_EQ(seen.get_future().get(), 0u);

  // The table that cannot be read, and a browser whose socket has gone, are
  // refused too; the proxy's own user is served.
  owners->fail = true;
  EXPECT_EQ(ask(), "");
  owners->fail = false;
  owners->everyone_else = "";
  EXPECT_EQ(ask(), "");
  EXPECT_EQ(count(logs, "Refused a connection whose owner could not be told"), 1u);
  EXPECT_EQ(count(logs, "another account's program owner=unknown"), 0u) << "an owner not told is named no one's";
  owners->everyone_else.reset();
  EXPECT_EQ(ask().rfind("HTTP/1.1 200", 0), 0u) << "the blocked script's stub, for our own user";
}

TEST_F(ProxyOwnerTest, ManyAccountsAreLoggedBoundedly) {
  auto owners = std::make_shared<FakeLocalSocketOwners>("1000");
  log::ScopedCapture logs;
  start(owners);
  for (int i = 0; i < 40; ++i) {
    owners->everyone_else = std::to_string(2000 + i);
    EXPECT_EQ(ask(), "");
  }
  EXPECT_EQ(count(logs, "Refused a connection from another account's program"), 32u);
  EXPECT_EQ(count(logs, "Refused connections of further accounts"), 1u);
}

// The owner look-up reads the OS's socket table, which for a peer that has
// gone means a /proc read of tens of milliseconds: it runs off the caller's
// loop, which the whole program shares, so a look-up that takes long holds
// up nothing there.
TEST_F(ProxyOwnerTest, AnOwnerLookUpHoldsUpNothingOnTheCallersLoop) {
  struct Held : FakeLocalSocketOwners {
    using FakeLocalSocketOwners::FakeLocalSocketOwners;
    Result<std::optional<platform::SocketOwner>> connection_owner(const Endpoint& local, const Endpoint& remote) override {
      if (!asked.exchange(true)) entered.set_value();
      release.wait();
      return FakeLocalSocketOwners::connection_owner(local, remote);
    }
    std::atomic<bool> asked{false};
    std::promise<void> entered;
    std::promise<void> released;
    std::shared_future<void> release{released.get_future().share()};
  };
  auto owners = std::make_shared<Held>("1000");
  start(owners);
  std::string answer;
  std::thread browser([&] { answer = ask(); });
  owners->entered.get_future().wait();
  std::promise<void> ran;
  asio::post(io_, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the caller's loop waited for the owner look-up";
  owners->released.set_value();
  browser.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

TEST(CertificateAuthorityDatesTest, EveryLeafCarriesTheRootsValidityWhenEverItIsIssued) {
  char tmpl[] = "/tmp/quorvel-leaf-dates-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto certs = CertManager::create(dir);
  ASSERT_TRUE(certs);
  auto ca = CertificateAuthority::load(certs->ca_cert_path(), certs->ca_key_path());
  ASSERT_TRUE(ca);
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(certs->ca_cert_path().c_str(), "r"), &fclose);
  std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(root);
  for (const char* host : {"visited.test", "127.0.0.1", "never-seen.test"}) {
    auto context = (*ca)->server_context(host);
    ASSERT_TRUE(context);
    X509* leaf = SSL_CTX_get0_certificate((*context)->native_handle());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(leaf), X509_get0_notBefore(root.get())), 0) << host;
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(leaf), X509_get0_notAfter(root.get())), 0) << host;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::adblock::proxy
