/*
 * Seeds every front-end command name with a placeholder that fails with kNotAvailableText; `add`
 * replaces an entry only for a listed name, and `unavailable` reports which names still hold the
 * placeholder.
 */
#include "commands/command_table.h"

#include <stdexcept>

namespace quorvel::commands {
namespace {

boost::asio::awaitable<app::CommandResult> not_available(CommandCall&) {
  co_return AppError::other(std::string(kNotAvailableText));
}

}  // namespace

CommandTable::CommandTable() {
  // Every entry starts as the placeholder and is marked unavailable.
  for (auto name : kCommandNames) entries_.emplace(name, Entry{Command(&not_available), false});
}

void CommandTable::add(std::string_view name, Command command) {
  auto found = entries_.find(name);
  if (found == entries_.end()) throw std::logic_error("not a command of the front end: " + std::string(name));
  // A second add for the same name replaces the first.
  found->second = Entry{std::move(command), true};
}

const Command* CommandTable::find(std::string_view name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second.command;
}

std::vector<std::string_view> CommandTable::unavailable() const {
  std::vector<std::string_view> out;
  for (auto name : kCommandNames) {
    // `at` finds every name, since the constructor inserted each one.
    if (!entries_.at(name).available) out.push_back(name);
  }
  return out;
}

}  // namespace quorvel::commands
