#include "app/pkce_store.h"

#include <algorithm>

namespace quorvel::app {

std::shared_ptr<AsyncMutex<PkceStore>> PkceStore::create() { return std::make_shared<AsyncMutex<PkceStore>>(); }

void PkceStore::insert(std::string challenge, std::string verifier) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == challenge; });
  entries_.emplace_back(std::move(challenge), std::move(verifier));
}

Result<std::string> PkceStore::take_newest() {
  if (entries_.empty()) return AppError::auth("OAuth session expired or invalid");
  std::string verifier = std::move(entries_.back().second);
  entries_.clear();
  return verifier;
}

std::optional<std::string> PkceStore::verifier_for(std::string_view challenge) const {
  for (const auto& [c, v] : entries_) {
    if (c == challenge) return v;
  }
  return std::nullopt;
}

}  // namespace quorvel::app
