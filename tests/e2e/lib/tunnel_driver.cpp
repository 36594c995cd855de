/*
 * Reads "--name value" pairs from the command line, turns them into a tunnel connect request, and
 * exits through usage() on anything missing or malformed. It also gives the end-to-end drivers a
 * tunnel manager served by two threads, which is disconnected when the driver is destroyed.
 */
#include "tunnel_driver.h"

#include <boost/asio/ip/address.hpp>

#include <iostream>

#include "util/base64.h"

namespace asio = boost::asio;

namespace quorvel::e2e {

CommandLine read_command_line(int argc, char** argv) {
  CommandLine args;
  // Arguments are taken two at a time. A repeated name keeps its last value, and an unpaired last
  // argument is dropped: with argc 4, only argv[1] and argv[2] are read.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  return args;
}

void usage(const std::string& program, const std::string& why) {
  std::cerr << program << ": " << why << "\n";
  std::exit(2);
}

namespace {

std::array<std::uint8_t, 32> key(const std::string& program, const std::string& text) {
  auto bytes = base64_decode(text);
  // usage() does not return, so the copy below only runs on exactly 32 decoded bytes.
  if (!bytes || bytes->size() != 32) usage(program, "a key must be 32 bytes in base64");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

tunnel::ConnectRequest connect_request(const std::string& program, const CommandLine& args) {
  for (const char* name : {"--assigned-ip", "--private-key", "--server-public-key", "--endpoint"}) {
    if (!args.count(name)) usage(program, std::string("missing ") + name);
  }
  tunnel::ConnectRequest request;
  boost::system::error_code error;
  request.assigned_ip = asio::ip::make_address_v4(args.at("--assigned-ip"), error);
  if (error) usage(program, "bad --assigned-ip");
  request.private_key = key(program, args.at("--private-key"));
  request.server_public_key = key(program, args.at("--server-public-key"));
  const std::string& endpoint = args.at("--endpoint");
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) usage(program, "--endpoint is ip:port");
  request.endpoint_address = asio::ip::make_address(endpoint.substr(0, colon), error);
  if (error) usage(program, "bad --endpoint address");
  request.endpoint_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
  const auto dns = args.find("--dns");
  const std::string list = dns == args.end() ? std::string() : dns->second;
  for (std::size_t start = 0; start < list.size();) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(start, comma - start);
    entry.erase(0, entry.find_first_not_of(' '));
    if (!entry.empty()) request.dns_servers.push_back(entry);
    start = comma + 1;
  }
  return request;
}

// Members start in declaration order, so io_ and its work guard exist before either thread calls
// run(). The guard keeps run() from returning while the context is idle.
TunnelDriver::TunnelDriver()
    : work_(asio::make_work_guard(io_)),
      manager_(std::make_shared<Manager>()),
      runtime_a_([this] { io_.run(); }),
      runtime_b_([this] { io_.run(); }) {}

TunnelDriver::~TunnelDriver() {
  auto manager = manager_;
  // The manager is disconnected under the write lock. call() blocks until this finishes, before
  // the threads are stopped.
  auto put_back = [manager]() -> asio::awaitable<void> {
    auto tunnel = co_await manager->write();
    if (tunnel->connected()) (void)co_await tunnel->disconnect();
  };
  call(put_back);
  // Dropping the guard and stopping the context lets run() return on both threads, so the joins
  // below can finish.
  work_.reset();
  io_.stop();
  runtime_a_.join();
  runtime_b_.join();
}

}  // namespace quorvel::e2e
