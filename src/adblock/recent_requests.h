// RecentRequests: a small sample of the requests the proxy checked lately,
// kept so that a freshly built engine can answer them once before it takes
// over. A new engine compiles its wildcard and regex rules the first time a
// request reaches them; without this warm-up the first page loads after a
// list update would each pay for those compiles on the checking threads.
//
//   auto recent = std::make_shared<RecentRequests>();
//   recent->note(url, referer, "script");     // proxy, per request; never waits
//   for (const auto& r : recent->snapshot()) engine.check(r...);   // before the swap
//
// note() never blocks: when another thread is noting at the same moment the
// request is simply not sampled.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::adblock {

class RecentRequests {
 public:
  struct Entry {
    std::string url;
    std::string source_url;
    std::string request_type;
  };
  static constexpr std::size_t kDefaultCapacity = 256;

  explicit RecentRequests(std::size_t capacity = kDefaultCapacity);

  void note(std::string_view url, std::string_view source_url, std::string_view request_type);
  // The sampled requests, oldest first.
  std::vector<Entry> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> ring_;
  std::size_t next_ = 0;
  bool full_ = false;
};

}  // namespace quorvel::adblock
