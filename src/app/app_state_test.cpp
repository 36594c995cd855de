/*
 * Tests AppState's starting values and what reset_for_logout keeps, and PkceStore's newest-first
 * taking, replacing, bounded size and use through its shared mutex.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/pkce_store.h"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;

// Uuid::parse is dereferenced without a check, so every id passed here must parse.
backend::RelayServer server(const char* id, const char* city) {
  backend::RelayServer s;
  s.id = *Uuid::parse(id);
  s.city = city;
  return s;
}

TEST(AppStateTest, StartsEmptyAndLogoutKeepsOnlyTheServerList) {
  auto shared = AppState::create();
  // Nothing else holds the fresh lock, so try_write succeeds without a running io_context.
  auto w = shared->try_write();
  ASSERT_TRUE(w);
  AppState& s = **w;
  EXPECT_TRUE(s.server_cache.empty());
  EXPECT_FALSE(s.session || s.signed_in_user || s.access_token || s.refresh_token);
  EXPECT_EQ(s.connection_state, tunnel::ConnectionState::disconnected());

  // Every reset field gets a value first, so the checks after the reset show that each one was
  // cleared.
  s.server_cache = {server("11111111-1111-1111-1111-111111111111", "Oslo"),
                    server("22222222-2222-2222-2222-222222222222", "Lima")};
  s.session = tunnel::ConnectionInfo{};
  s.signed_in_user = backend::AuthUser{*Uuid::parse("33333333-3333-3333-3333-333333333333"), "a@example.test"};
  s.access_token = "at";
  s.refresh_token = "rt";
  s.connection_state = tunnel::ConnectionState::error("A route of the tunnel was removed");
  s.reset_for_logout();
  ASSERT_EQ(s.server_cache.size(), 2u);
  EXPECT_EQ(s.server_cache[1].city, "Lima");
  EXPECT_FALSE(s.session || s.signed_in_user || s.access_token || s.refresh_token);
  // The sign-out's tunnel ending stores and tells the connection state;
  // nothing changes it here, behind the page.
  EXPECT_EQ(s.connection_state, tunnel::ConnectionState::error("A route of the tunnel was removed"));
}

// Three flows go in; each take_newest removes the newest remaining one, and a fourth call on the
// empty store fails with the auth error.
TEST(PkceStoreTest, TakesTheNewestFlowAndKeepsTheOthers) {
  PkceStore store;
  store.insert("c1", "v1");
  store.insert("c2", "v2");
  store.insert("c3", "v3");
  EXPECT_EQ(*store.take_newest(), "v3");
  EXPECT_EQ(store.size(), 2u) << "the other pending flows can still be finished";
  EXPECT_EQ(store.verifier_for("c3"), std::nullopt) << "a finished flow is taken out";
  EXPECT_EQ(*store.take_newest(), "v2");
  EXPECT_EQ(*store.take_newest(), "v1");
  auto again = store.take_newest();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::auth("OAuth session expired or invalid"));
  EXPECT_EQ(again.error().display(), "Authentication failed: OAuth session expired or invalid");
}

// Inserting "c1" again replaces its verifier and moves it to newest, so the size stays at 2.
TEST(PkceStoreTest, ReinsertingAChallengeReplacesItAndMakesItNewest) {
  PkceStore store;
  store.insert("c1", "old");
  store.insert("c2", "v2");
  store.insert("c1", "new");
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.verifier_for("c1"), "new");
  EXPECT_EQ(*store.take_newest(), "new");
}

// "old" plus c0 to c99 makes 101 inserts, and the oldest are dropped first; since c84 to c99
// remain and c83 is gone, the size check passes only if kMaxPending is 16.
TEST(PkceStoreTest, FlowsDoNotExpireAndArePendingInBoundedNumbers) {
  PkceStore store;
  store.insert("old", "v-old");
  for (int i = 0; i < 100; ++i) store.insert("c" + std::to_string(i), "v" + std::to_string(i));
  EXPECT_EQ(store.size(), PkceStore::kMaxPending);
  EXPECT_EQ(store.verifier_for("old"), std::nullopt) << "the oldest went first";
  EXPECT_EQ(store.verifier_for("c83"), std::nullopt);
  EXPECT_EQ(store.verifier_for("c84"), "v84");
  EXPECT_EQ(*store.take_newest(), "v99");
}

// Each lock guard is a temporary that ends at its semicolon, so the second lock() does not wait on
// the first.
TEST(PkceStoreTest, SharedStoreWorksThroughItsMutex) {
  asio::io_context io;
  auto pkce = PkceStore::create();
  std::optional<Result<std::string>> taken;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (co_await pkce->lock())->insert("c", "v");
    taken = (co_await pkce->lock())->take_newest();
  }, asio::detached);
  io.run();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, "v");
}

}  // namespace
}  // namespace quorvel::app
