// IoError and IoResult<T>: the failures of the bonding data path, in the
// terms of a socket library (a kind and a fixed text), so that the packet
// loop can log them as receive or send failures.
//
//   IoResult<PacketHeader> header = decode_header(datagram);
//   if (!header) log.debug("dropped", {{"reason", header.error().message}});
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::bonding {

enum class IoErrorKind { InvalidInput, UnexpectedEof, InvalidData, NotConnected, ConnectionAborted };

struct IoError {
  IoErrorKind kind;
  std::string message;
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  IoResult(IoError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const IoError& error() const { assert(!has_value()); return std::get<1>(state_); }

 private:
  std::variant<T, IoError> state_;
};

}  // namespace quorvel::bonding
