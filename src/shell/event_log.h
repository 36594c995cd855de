// A test seam: once given a file, every event the shell emits to the page is
// also appended to it, one JSON object a line ({"event": name, "payload":
// value}), so end-to-end tests can see events without reading the page.
// Payloads such as OAuth codes land there, so only the test build of the
// program (quorvel_client_e2e) ever names a file.
//
//   EventLog log;
//   log.record_to("/tmp/events.log");
//   log.append("oauth-callback", "\"quorvel://auth/callback?code=x\"");
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel::shell {

class EventLog {
 public:
  EventLog() = default;
  void record_to(std::filesystem::path file);

  void append(std::string_view event, std::string_view payload_json);

 private:
  std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
};

}  // namespace quorvel::shell
