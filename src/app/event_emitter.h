// EventEmitter: pushes a named event with a JSON payload to the front end.
//
//   emitter.emit("update-download-progress", R"({"downloaded_bytes":10,...})");
//
// The payload is the event's JSON text ("null" for none). Emitting may be
// called from any thread; a failure to deliver is dropped, never reported.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::app {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, std::string_view json_payload) = 0;
};

// Records every event, for tests.
class RecordingEventEmitter : public EventEmitter {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view event, std::string_view json_payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(json_payload)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace quorvel::app
