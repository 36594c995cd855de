// PkceStore: the pending OAuth sign-ins, from the start of a flow until its
// authorization code comes back. Each entry maps a PKCE code challenge to
// its code verifier. It lives behind an AsyncMutex inside a shared pointer
// for the whole process and is never written to disk.
//
//   std::shared_ptr<AsyncMutex<PkceStore>> pkce = PkceStore::create();
//   (co_await pkce->lock())->insert(challenge, verifier);     // start_oauth_flow
//   Result<std::string> verifier = (co_await pkce->lock())->take_newest();  // finish_oauth_flow
//
// Entries keep their insertion order. A finish uses the verifier of the
// most recently started flow and drops the older ones: only the newest
// browser round trip can still be the one the user is completing, and a
// finish must never pair a code with some other flow's verifier. A flow not
// finished within 10 minutes is forgotten, and at most 16 are pending (the
// oldest goes first), so repeated starts cannot grow the store without end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/async_mutex.h"
#include "util/clock.h"
#include "util/result.h"

namespace quorvel::app {

class PkceStore {
 public:
  static constexpr std::chrono::minutes kMaxAge{10};
  static constexpr std::size_t kMaxPending = 16;

  static std::shared_ptr<AsyncMutex<PkceStore>> create();
  explicit PkceStore(std::shared_ptr<const Clock> clock = system_clock()) : clock_(std::move(clock)) {}

  // Adds a pending flow; an entry with the same challenge is replaced and
  // counts as the newest.
  void insert(std::string challenge, std::string verifier);

  // Takes out the newest verifier and drops every older entry. With no
  // entry (or only expired ones): AppError::Auth "OAuth session expired or invalid", the store
  // staying empty.
  Result<std::string> take_newest();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::optional<std::string> verifier_for(std::string_view challenge) const;

 private:
  struct Entry {
    std::string challenge;
    std::string verifier;
    Clock::Steady::time_point started;
  };
  bool expired(const Entry& e) const { return clock_->now() - e.started >= kMaxAge; }
  void drop_expired();

  std::shared_ptr<const Clock> clock_;
  // Oldest first. A handful of entries at most, so a vector is the map.
  std::vector<Entry> entries_;
};

}  // namespace quorvel::app
