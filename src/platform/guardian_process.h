// GuardianProcess: a small helper process that undoes the program's changes
// to the system when the program ends without saying so — a crash, an
// abort, `kill -9`. It holds the read end of a pipe from us; when the pipe
// closes without a dismissal, it runs the undo commands it was started
// with (in order, a failed one does not stop the others; the desktop
// proxy's step, which a settings back end makes, it does itself: see
// SystemProxySettings::guardian_restore) and ends. A clean switch-off
// dismisses it first, so it never undoes what the program itself already
// undid.
//
//   auto guardian = platform::start_guardian_process({{"nft", "delete", "table", "inet", "Quorvel-BlockQUIC"}});
//   if (!guardian) ... run without one; the next start's clean-up still covers a crash
//   ... change the system ...
//   ... undo it ourselves, then:
//   (*guardian)->dismiss();
//
// Linux: this executable started again from /proc/self/exe with a private
// first argument; that copy is caught by a start-up hook of this module
// before any other part of the program runs, so it costs no more than a
// tiny process and never starts the program itself. It leaves our session
// and ignores terminal and termination signals, so only our end (or
// SIGKILL) ends it. Under the network-administration broker the undo of the
// program's nft tables is a guardian of the broker's (it holds the right),
// and the rest (the desktop proxy) stays in that copy, which holds none.
// Windows: not available (the start fails), the crash
// hooks and the start-up clean-up do the work there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace quorvel::platform {

class GuardianProcess {
 public:
  virtual ~GuardianProcess() = default;
  // Tells the guardian to end without undoing anything and waits for it.
  virtual Status dismiss() = 0;
  virtual int pid() const = 0;
};

// Starts a guardian for `undo` and returns once it is watching.
Result<std::unique_ptr<GuardianProcess>> start_guardian_process(std::vector<std::vector<std::string>> undo);

}  // namespace quorvel::platform
