// The protocol timers of one peer: when the last handshake was sent and
// completed, when packets were last sent and received, and the decisions the
// timer rules take from them (retransmit, give up, keepalive, new handshake
// after an unanswered send, key wiping), and whether the peer still answers.
//
//   Timers timers;
//   timers.on_data_sent(now);
//   if (timers.handshake_after_silence_due(now)) start_handshake();
//   if (timers.peer_unanswered(now)) tell_the_user();
#pragma once

#include <chrono>
#include <optional>

#include "tunnel/wireguard/constants.h"

namespace quorvel::wireguard {

using Instant = std::chrono::steady_clock::time_point;

class Timers {
 public:
  // An initiation went out; `first_of_attempt` starts the REKEY_ATTEMPT_TIME
  // budget. `jitter` is added to this retransmit's REKEY_TIMEOUT.
  void on_initiation_sent(Instant now, bool first_of_attempt, Duration jitter);
  // A session was derived (either role, confirmed or not): the key-wipe
  // clock starts again.
  void on_session_derived(Instant now) { last_handshake_complete_ = now; }
  // A session of ours is usable: our response came, or the peer's first
  // packet confirmed the session we answered. The attempt is over.
  void on_handshake_complete(Instant now);
  // The attempt was given up or the state wiped.
  void on_attempt_abandoned();

  // Any datagram went to the peer (data, keepalive, handshake).
  void on_any_sent(Instant now);
  // A transport packet with payload went to the peer.
  void on_data_sent(Instant now);
  // A packet waits for a session to carry it: asked of the peer as data is.
  void on_data_queued(Instant now);
  // An authenticated transport packet came from the peer (a keepalive too).
  void on_authenticated_received(Instant now);
  // A transport packet with payload came from the peer.
  void on_data_received(Instant now);

  bool attempt_in_progress() const { return attempt_started_.has_value(); }
  // Less than REKEY_TIMEOUT since the last initiation went out, whether or
  // not its attempt is over: no initiation is sent more often than that.
  bool initiation_recent(Instant now) const;
  bool retransmit_due(Instant now) const;
  bool attempt_expired(Instant now) const;
  // Data was received and nothing sent back for KEEPALIVE_TIMEOUT.
  bool keepalive_due(Instant now) const;
  // Data was sent and nothing received for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT.
  bool handshake_after_silence_due(Instant now) const;
  void clear_silence() { data_sent_unanswered_since_.reset(); }
  // Data went to the peer (or waited for a session) and nothing
  // authenticated came back for kUnansweredAfter: the handshake the silence
  // started went unanswered. Neither a new handshake nor its give-up ends
  // it; only what the peer sends does.
  bool peer_unanswered(Instant now) const;
  // No handshake has completed for 3 * REJECT_AFTER_TIME.
  bool wipe_due(Instant now) const;
  void on_wiped() { last_handshake_complete_.reset(); }

 private:
  std::optional<Instant> attempt_started_;
  std::optional<Instant> last_initiation_sent_;
  Duration retransmit_jitter_{};
  std::optional<Instant> last_handshake_complete_;
  std::optional<Instant> data_received_unanswered_since_;
  std::optional<Instant> data_sent_unanswered_since_;
  // As data_sent_unanswered_since_, queued data too, and not cleared when
  // the handshake after silence starts.
  std::optional<Instant> asked_unanswered_since_;
};

}  // namespace quorvel::wireguard
