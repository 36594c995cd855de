/*
 * Takes the lock, then appends one JSON line per event, and only after record_to has named a file.
 */
#include "shell/event_log.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace quorvel::shell {

void EventLog::record_to(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
}

void EventLog::append(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = std::string(event);
  // With exceptions turned off, a payload that is not valid JSON gives a discarded value instead
  // of throwing.
  line["payload"] = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  std::ofstream out(*file_, std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace quorvel::shell
