// The end of the process. The orderly stop (tunnel down, ad blocking off)
// is the core's `stop`; after it, a blocking call may still be running on a
// thread of a blocking pool (a stalled backend call, a download, a hung OS
// command). Such a thread must neither delay the exit nor meet the static
// objects being destroyed under it, so the process then ends at once.
//
//   int status = ensure_elevated(...);
//   return finish_process(status);
#pragma once

namespace quorvel::app {

// `status` when no blocking call is running; otherwise ends the process with
// `status` at once (exit_now).
int finish_process(int status);

// Ends the process with `status` at once, after flushing the output streams,
// without the destructors of static objects.
[[noreturn]] void exit_now(int status);

}  // namespace quorvel::app
