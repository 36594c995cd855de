/*
 * Keeps tray actions in held_ in the order they arrive, and release() takes them from the front
 * only while the front event's name is in listened_, so one unheard action holds back every action
 * behind it. drop_beyond_limit trims from the front after each insertion.
 */
#include "shell/page_events.h"

#include "util/log.h"

namespace quorvel::shell {
namespace {

const log::Logger kLog{"quorvel_client_lib::shell"};

}  // namespace

bool PageEvents::held_until_heard(std::string_view event) {
  return event == "tray-connect" || event == "tray-disconnect";
}

std::vector<PageEvents::Due> PageEvents::deliver(std::string_view event, std::string script) {
  // Events that are not held pass straight back and never touch held_ or listened_.
  if (!held_until_heard(event)) return {Due{std::string(event), std::move(script)}};
  held_.push_back({std::string(event), std::move(script)});
  drop_beyond_limit();
  if (!listened_.contains(event)) kLog.info("Tray action held until the page listens", {{"event", event}});
  return release();
}

std::vector<PageEvents::Due> PageEvents::listening(std::string_view event) {
  listened_.emplace(event);
  return release();
}

std::vector<PageEvents::Due> PageEvents::not_delivered(Due due) {
  if (!held_until_heard(due.event)) return {};
  kLog.info("Tray action held again: its page had gone", {{"event", due.event}});
  // If kMaxHeld actions already wait, the pop in drop_beyond_limit removes this action again,
  // because it is now at the front.
  held_.push_front(std::move(due));
  drop_beyond_limit();
  return release();
}

void PageEvents::drop_beyond_limit() {
  while (held_.size() > kMaxHeld) {
    kLog.warn("A tray action waited too long for the page and was dropped", {{"event", held_.front().event}});
    held_.pop_front();
  }
}

std::vector<PageEvents::Due> PageEvents::release() {
  std::vector<Due> due;
  // Stops at the first unheard action even when later ones are heard.
  while (!held_.empty() && listened_.contains(held_.front().event)) {
    due.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  return due;
}

}  // namespace quorvel::shell
