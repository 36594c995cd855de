// PacketQueue: IP packets held while no session can carry them, oldest
// first. Its slots keep their storage, so a queue that has filled once
// allocates no more. When full, the oldest packet makes room.
//
//   PacketQueue queue(256);
//   queue.push(packet);
//   while (auto p = queue.front()) { send(*p); queue.pop(); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::wireguard {

class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity) : slots_(capacity) {}

  void push(std::span<const std::uint8_t> packet) {
    if (slots_.empty()) return;
    if (count_ == slots_.size()) pop();
    auto& slot = slots_[(head_ + count_) % slots_.size()];
    slot.assign(packet.begin(), packet.end());
    ++count_;
  }
  std::optional<std::span<const std::uint8_t>> front() const {
    if (count_ == 0) return std::nullopt;
    return std::span<const std::uint8_t>(slots_[head_]);
  }
  void pop() {
    if (count_ == 0) return;
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::vector<std::vector<std::uint8_t>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quorvel::wireguard
