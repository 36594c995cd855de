// PageEvents: the core's events on their way into the page, with the tray's
// actions held for a page that cannot hear them yet. "tray-connect" and
// "tray-disconnect" are the user's actions, which the page carries out: one
// sent while the page is gone (its web process ended and it is loading
// again) or has not yet said it listens would be lost, and the tray's
// Disconnect would leave the tunnel up. So each waits, in the order it came,
// until the page of the moment listens to it (the page says so with the
// shell operation "event:listen" as it registers a listener). Every other
// event is the state of something the page reads afresh when it loads, and
// goes at once. At most kMaxHeld actions wait; beyond that the oldest goes.
// An action sent to a page that turned out to be gone already (its web
// process ended before the shell heard of it) is handed back and waits
// again, ahead of the others.
//
//   PageEvents events;
//   auto now = events.deliver("tray-disconnect", script);  // empty: held
//   events.page_gone();                                    // a load, a web process that ended
//   auto due = events.listening("tray-disconnect");         // the held one, to run now
//   events.not_delivered(due[0]);                          // its page had gone: it waits again
//
// Main thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

class PageEvents {
 public:
  static constexpr std::size_t kMaxHeld = 16;

  // True for the events held until the page listens.
  static bool held_until_heard(std::string_view event);

  struct Due {
    std::string event;
    std::string script;
    bool operator==(const Due&) const = default;
  };

  // What to run in the page now for a new event (nothing when it is held).
  std::vector<Due> deliver(std::string_view event, std::string script);
  // The page of the moment listens to `event`: the held events that can go
  // now, in order (a held action waits for the ones before it).
  std::vector<Due> listening(std::string_view event);
  // A new document, or the page's web process ended: nothing listens.
  void page_gone() { listened_.clear(); }
  // `due` was handed to a page that had gone: an action waits again, first;
  // what can go now (the page of the moment may listen already).
  std::vector<Due> not_delivered(Due due);

  std::size_t held() const { return held_.size(); }

 private:
  std::vector<Due> release();
  void drop_beyond_limit();

  std::set<std::string, std::less<>> listened_;
  std::deque<Due> held_;
};

}  // namespace quorvel::shell
