/*
 * Makes the shared state behind its lock, and on sign-out clears the session and token fields
 * while counting the sign-out.
 */
#include "app/app_state.h"

namespace quorvel::app {

std::shared_ptr<AsyncRwLock<AppState>> AppState::create() { return std::make_shared<AsyncRwLock<AppState>>(); }

void AppState::reset_for_logout() {
  session.reset();
  signed_in_user.reset();
  access_token.reset();
  refresh_token.reset();
  tokens_unsaved = false;
  signing_out = false;
  ++sign_outs;
}

}  // namespace quorvel::app
