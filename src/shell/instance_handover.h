// Hands a start's deep links to the instance that already runs on the
// session bus, without ever becoming an instance itself: a process that is
// not yet elevated calls it first, so a second start (the OAuth return
// above all) never asks for a password.
//
//   if (auto status = shell::hand_over_if_running("org.quorvel.client", args)) return *status;
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

// The running instance's answer (its exit status for this start) once the
// deep links among `arguments` reached it; nothing when no session bus is
// reachable or no instance owns `application_id` there.
std::optional<int> hand_over_if_running(const std::string& application_id, const std::vector<std::string>& arguments);

}  // namespace quorvel::shell
