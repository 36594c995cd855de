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
// most recently started flow and takes out that one entry: a code is never
// paired with some other flow's verifier, and the flows still pending (a
// second browser tab, say) can still be finished. Pending flows do not
// expire; at most 16 are kept (the oldest goes first), so repeated starts
// cannot grow the store without end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/async_mutex.h"
#include "util/result.h"

namespace quorvel::app {

class PkceStore {
 public:
  static constexpr std::size_t kMaxPending = 16;

  static std::shared_ptr<AsyncMutex<PkceStore>> create();

  // Adds a pending flow; an entry with the same challenge is replaced and
  // counts as the newest.
  void insert(std::string challenge, std::string verifier);

  // Takes out the newest verifier; the older entries stay. With no entry:
  // AppError::Auth "OAuth session expired or invalid".
  Result<std::string> take_newest();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::optional<std::string> verifier_for(std::string_view challenge) const;

 private:
  struct Entry {
    std::string challenge;
    std::string verifier;
  };

  // Oldest first. A handful of entries at most, so a vector is the map.
  std::vector<Entry> entries_;
};

}  // namespace quorvel::app
