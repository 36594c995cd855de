// The one table of how long a stop waits for what it does not control: the
// orderly stop as a whole, and the backend's part in every ending of the
// tunnel. Each row is a bound the stop keeps whatever the other side does;
// what is not done by then is left (the backend's sessions it has not heard
// end are cleaned up on its side later).
//
//   | wait                                                        | limit | on whom                       |
//   |-------------------------------------------------------------|-------|-------------------------------|
//   | the orderly stop (tunnel down, ad blocking off)             | 5 s   | Core::stop, by startup::run   |
//   | the backend ending a connection's session record, in every  | 2 s   | the request (connect, send,   |
//   | ending of the tunnel and of a connect that cannot go on     |       | answer), end_session_record   |
//
// The session row sits well inside the stop's: the record's end follows the
// tunnel's teardown within the same 5 s.
#pragma once

#include <chrono>

namespace quorvel::app {

inline constexpr std::chrono::seconds kCleanupLimit{5};
inline constexpr std::chrono::milliseconds kSessionEndLimit{2000};

static_assert(kSessionEndLimit < kCleanupLimit, "the record's end must fit in the orderly stop");

}  // namespace quorvel::app
