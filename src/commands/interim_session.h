// The session steps the connection and server commands share: the access
// token (credential store first, then the copy in AppState), the one-time
// token renewal and the heartbeat task of a live connection.
//
//   Result<std::string> token = co_await session_access_token(services);
//   Result<std::string> renewed = co_await renew_session_tokens(services);
//   start_heartbeat(executor, services, session_id);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "commands/command_services.h"
#include "util/result.h"
#include "util/uuid.h"

namespace quorvel::commands {

// AppError::Auth "Not logged in" when neither place holds an access token.
boost::asio::awaitable<Result<std::string>> session_access_token(const CommandServices& services);
// The new access token; the pair is stored in both places (store write
// failures are ignored). AppError::Auth "No refresh token", or the refresh's
// own error.
boost::asio::awaitable<Result<std::string>> renew_session_tokens(const CommandServices& services);
// Beats at once, then every heartbeat_interval while the state is
// "connected" and the session in AppState is still `session_id`.
void start_heartbeat(const boost::asio::any_io_executor& executor, const CommandServices& services, Uuid session_id);

}  // namespace quorvel::commands
