// A TUN device for tests that never delivers a packet: reads fail with
// "idle" (or find nothing ready), writes take every byte.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>

#include "platform/tun_device.h"

namespace quorvel::testing {

class IdleTunDevice final : public platform::TunDevice {
 public:
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return AppError::tunnel("idle");
  }
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t>) override {
    return std::optional<std::size_t>{};
  }
  boost::asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> p) override { co_return p.size(); }
  Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> p) override {
    return std::optional<std::size_t>{p.size()};
  }
  void cancel() override {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "Quorvel";
};

}  // namespace quorvel::testing
