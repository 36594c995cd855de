#include "app/pkce_store.h"

#include <algorithm>

namespace quorvel::app {

std::shared_ptr<AsyncMutex<PkceStore>> PkceStore::create() { return std::make_shared<AsyncMutex<PkceStore>>(); }

void PkceStore::insert(std::string challenge, std::string verifier) {
  std::erase_if(entries_, [&](const Entry& e) { return e.challenge == challenge; });
  if (entries_.size() >= kMaxPending) entries_.erase(entries_.begin(), entries_.end() - (kMaxPending - 1));
  entries_.push_back({std::move(challenge), std::move(verifier)});
}

Result<std::string> PkceStore::take_newest() {
  if (entries_.empty()) return AppError::auth("OAuth session expired or invalid");
  std::string verifier = std::move(entries_.back().verifier);
  entries_.pop_back();
  return verifier;
}

std::optional<std::string> PkceStore::verifier_for(std::string_view challenge) const {
  for (const auto& e : entries_) {
    if (e.challenge == challenge) return e.verifier;
  }
  return std::nullopt;
}

}  // namespace quorvel::app
