/*
 * Maps each kind of connection wait to its time limit from the settings. Every limit except the
 * connect limit and the fixed 5 s for closing is capped by the idle limit. A response body's limit
 * drops to the stall limit once the browser has ended its side.
 */
#include "adblock/proxy/internal/connection_deadlines.h"

namespace quorvel::adblock::proxy {

std::chrono::milliseconds wait_limit(const ProxyServerSettings& settings, ConnectionWait wait, bool browser_ended) {
  using std::chrono::milliseconds;
  const milliseconds idle = settings.idle_timeout;
  switch (wait) {
    case ConnectionWait::request_head:
      return std::min<milliseconds>(settings.head_timeout, idle);
    case ConnectionWait::connect:
      return settings.connect_timeout;
    case ConnectionWait::response_head:
    case ConnectionWait::transfer:
      return idle;
    case ConnectionWait::response_body:
      return browser_ended ? std::min<milliseconds>(settings.stall_after_browser_end, idle) : idle;
    case ConnectionWait::continue_answer:
      return std::min<milliseconds>(settings.continue_wait, idle);
    case ConnectionWait::closing:
      return std::chrono::seconds(5);
  }
  // Reached only for a value outside the enumerators; it falls back to the idle limit.
  return idle;
}

}  // namespace quorvel::adblock::proxy
