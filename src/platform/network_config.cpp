/*
 * Base-class helpers for every NetworkConfig back end. The journal hooks forward a change to the
 * ChangeJournal only when one is set, so back ends can call them unconditionally. The default undo
 * succeeds without running anything. canonical_ip_literal vets outside text before it reaches a
 * command line.
 */
#include "platform/network_config.h"

#include <boost/asio/ip/address.hpp>

namespace quorvel::platform {

void NetworkConfig::set_journal(std::shared_ptr<ChangeJournal> journal) { journal_ = std::move(journal); }

Status NetworkConfig::undo(const NetworkChange&) { return ok(); }

void NetworkConfig::journal_recording(const NetworkChange& change) const {
  if (journal_) journal_->recording(change);
}

void NetworkConfig::journal_removed(const NetworkChange& change) const {
  if (journal_) journal_->removed(change);
}

std::optional<std::string> canonical_ip_literal(std::string_view text) {
  // A scope ("fe80::1%eth0") names an interface, not an address.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  // Boost prints the parsed address in its own form, so "::0001" comes back as "::1" and the
  // command line never sees the caller's spelling.
  return address.to_string();
}

}  // namespace quorvel::platform
