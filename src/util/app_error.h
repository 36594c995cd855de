// AppError: the one error type of every fallible operation of the program.
//
// Each variant carries the whole human-readable cause in its text (or nothing),
// and `display()` gives the text the user sees. Build the variant directly:
//
//   return AppError::network(fmt::format("Failed to fetch servers ({}): {}", status, body));
//   ...
//   std::cout << error.display();   // "Network error: Failed to fetch servers (...)"
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

class AppError {
 public:
  // Declaration order is the documented variant order.
  enum class Kind {
    Auth,
    Network,
    Tunnel,
    Keychain,
    AlreadyConnected,
    NotConnected,
    Config,
    Unauthorized,
    Other,
  };

  static AppError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static AppError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static AppError tunnel(std::string text) { return {Kind::Tunnel, std::move(text)}; }
  static AppError keychain(std::string text) { return {Kind::Keychain, std::move(text)}; }
  static AppError already_connected() { return {Kind::AlreadyConnected, {}}; }
  static AppError not_connected() { return {Kind::NotConnected, {}}; }
  static AppError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static AppError unauthorized() { return {Kind::Unauthorized, {}}; }
  static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text; empty for the variants without one.
  const std::string& text() const { return text_; }

  // "Authentication failed: {}", "Session expired", ... as the user sees it.
  std::string display() const;
  // The JSON form handed to the front end: the display text as a JSON string.
  std::string to_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace quorvel
