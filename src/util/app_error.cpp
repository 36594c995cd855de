#include "util/app_error.h"

#include <nlohmann/json.hpp>

namespace quorvel {

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Auth: return "Authentication failed: " + text_;
    case Kind::Network: return "Network error: " + text_;
    case Kind::Tunnel: return "Tunnel error: " + text_;
    case Kind::Keychain: return "Keychain error: " + text_;
    case Kind::AlreadyConnected: return "Already connected";
    case Kind::NotConnected: return "Not connected";
    case Kind::Config: return "Config error: " + text_;
    case Kind::Unauthorized: return "Session expired";
    case Kind::Other: return text_;
  }
  return text_;
}

std::string AppError::to_json() const {
  // Replacement keeps a display text with broken UTF-8 (from an OS message)
  // serialisable instead of throwing.
  return nlohmann::json(display()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel
