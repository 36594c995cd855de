// A test seam: when QUORVEL_TEST_EVENT_LOG names a file, every event the
// shell emits to the page is also appended to it, one JSON object a line
// ({"event": name, "payload": value}), so end-to-end tests can see events
// without reading the page.
//
//   EventLog log = EventLog::from_environment();
//   log.append("oauth-callback", "\"quorvel://auth/callback?code=x\"");
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel::shell {

class EventLog {
 public:
  static EventLog from_environment();
  explicit EventLog(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  EventLog(EventLog&& other) noexcept : file_(std::move(other.file_)) {}

  void append(std::string_view event, std::string_view payload_json);

 private:
  std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
};

}  // namespace quorvel::shell
