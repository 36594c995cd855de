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
// finish must never pair a code with some other flow's verifier.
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
  static std::shared_ptr<AsyncMutex<PkceStore>> create();

  // Adds a pending flow; an entry with the same challenge is replaced and
  // counts as the newest.
  void insert(std::string challenge, std::string verifier);

  // Takes out the newest verifier and drops every older entry. With no
  // entry: AppError::Auth "OAuth session expired or invalid", the store
  // staying empty.
  Result<std::string> take_newest();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::optional<std::string> verifier_for(std::string_view challenge) const;

 private:
  // Oldest first. A handful of entries at most, so a vector is the map.
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace quorvel::app
