// Probes the given "address:port" targets at the same time with the
// program's latency probes and prints one line per target in order
// ("<target> <latency_ms>" or "<target> none"), then "total_ms <n>".
//
//   quorvel_latency_probe 198.51.100.1:51820 203.0.113.7:51820
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/latency.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::vector<backend::LatencyTarget> targets;
  std::vector<std::string> texts;
  for (int i = 1; i < argc; ++i) {
    std::string text = argv[i];
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "bad target %s\n", argv[i]);
      return 2;
    }
    Uuid id;
    id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(i);
    targets.push_back({id, text.substr(0, colon), std::stoi(text.substr(colon + 1))});
    texts.push_back(text);
  }
  boost::asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  auto future = boost::asio::co_spawn(io, backend::measure_latencies(targets), boost::asio::use_future);
  // A multi-threaded runtime, as in the program.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  auto results = future.get();
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      std::printf("%s %llu\n", texts[i].c_str(), static_cast<unsigned long long>(results[i]->latency_ms));
    } else {
      std::printf("%s none\n", texts[i].c_str());
    }
  }
  std::printf("total_ms %lld\n", static_cast<long long>(total.count()));
  return 0;
}
