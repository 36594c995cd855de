// A parse outcome: either the parsed value or the reason it was refused.
//
// The engine reports refused list lines as plain reason values (no message
// text, no exceptions), so every parser returns one of these.
//
//   Parsed<NetworkFilter, NetworkRuleRejection> r = NetworkFilter::parse(line, false);
//   if (r) use(r.value()); else count(r.reason());
#pragma once

#include <utility>
#include <variant>

namespace filter_engine {

template <class T, class Reason>
class Parsed {
 public:
  Parsed(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Parsed(Reason reason) : v_(std::in_place_index<1>, reason) {}      // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  // Only meaningful when !ok().
  Reason reason() const { return std::get<1>(v_); }

 private:
  std::variant<T, Reason> v_;
};

}  // namespace filter_engine
