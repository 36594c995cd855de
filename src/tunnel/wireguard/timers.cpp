/*
 * Keeps the times of one peer's handshake and traffic events as optional instants and answers the
 * timer questions from them. The on_* calls record events. Each *_due or *_expired query compares
 * now with one recorded instant, and an empty optional always answers false. Several instants mean
 * "unanswered since": only the first event sets them, and an event from the other side clears
 * them.
 */
#include "tunnel/wireguard/timers.h"

namespace quorvel::wireguard {

void Timers::on_initiation_sent(Instant now, bool first_of_attempt, Duration jitter) {
  // A retransmit keeps the attempt's start, so REKEY_ATTEMPT_TIME counts from the first
  // initiation. An initiation sent while no attempt runs starts one anyway.
  if (first_of_attempt || !attempt_started_) attempt_started_ = now;
  last_initiation_sent_ = now;
  retransmit_jitter_ = jitter;
  on_any_sent(now);
}

void Timers::on_handshake_complete(Instant now) {
  attempt_started_.reset();
  on_session_derived(now);
}

// last_initiation_sent_ outlives the attempt: it paces the next one.
void Timers::on_attempt_abandoned() { attempt_started_.reset(); }

// Anything sent answers the peer's data, so the keepalive clock stops.
void Timers::on_any_sent(Instant) { data_received_unanswered_since_.reset(); }

void Timers::on_data_sent(Instant now) {
  on_any_sent(now);
  // Only the first unanswered send sets these clocks. Later sends do not push them back, so
  // continuous sending into silence still reaches the deadlines.
  if (!data_sent_unanswered_since_) data_sent_unanswered_since_ = now;
  if (!asked_unanswered_since_) asked_unanswered_since_ = now;
}

void Timers::on_data_queued(Instant now) {
  if (!asked_unanswered_since_) asked_unanswered_since_ = now;
}

// Only authenticated traffic from the peer clears the two clocks, including a keepalive.
void Timers::on_authenticated_received(Instant) {
  data_sent_unanswered_since_.reset();
  asked_unanswered_since_.reset();
}

void Timers::on_data_received(Instant now) {
  on_authenticated_received(now);
  if (!data_received_unanswered_since_) data_received_unanswered_since_ = now;
}

bool Timers::initiation_recent(Instant now) const {
  return last_initiation_sent_ && now - *last_initiation_sent_ < kRekeyTimeout;
}

bool Timers::retransmit_due(Instant now) const {
  // Needs a running attempt. This retransmit's jitter lengthens the wait beyond REKEY_TIMEOUT.
  return attempt_started_ && last_initiation_sent_ && now - *last_initiation_sent_ >= kRekeyTimeout + retransmit_jitter_;
}

bool Timers::attempt_expired(Instant now) const {
  return attempt_started_ && now - *attempt_started_ >= kRekeyAttemptTime;
}

bool Timers::keepalive_due(Instant now) const {
  return data_received_unanswered_since_ && now - *data_received_unanswered_since_ >= kKeepaliveTimeout;
}

bool Timers::handshake_after_silence_due(Instant now) const {
  return data_sent_unanswered_since_ && now - *data_sent_unanswered_since_ >= kKeepaliveTimeout + kRekeyTimeout;
}

bool Timers::peer_unanswered(Instant now) const {
  return asked_unanswered_since_ && now - *asked_unanswered_since_ >= kUnansweredAfter;
}

// last_handshake_complete_ is set by on_session_derived, so an answered initiation restarts this
// clock too.
bool Timers::wipe_due(Instant now) const {
  return last_handshake_complete_ && now - *last_handshake_complete_ >= kWipeKeysAfter;
}

}  // namespace quorvel::wireguard
