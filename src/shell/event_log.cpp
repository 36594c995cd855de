#include "shell/event_log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace quorvel::shell {

EventLog EventLog::from_environment() {
  const char* file = std::getenv("QUORVEL_TEST_EVENT_LOG");
  if (!file || !*file) return EventLog(std::nullopt);
  return EventLog(std::filesystem::path(file));
}

void EventLog::append(std::string_view event, std::string_view payload_json) {
  if (!file_) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["event"] = std::string(event);
  line["payload"] = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  std::lock_guard lock(mutex_);
  std::ofstream out(*file_, std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace quorvel::shell
