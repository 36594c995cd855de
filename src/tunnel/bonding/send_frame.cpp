#include "tunnel/bonding/send_frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::bonding {

namespace asio = boost::asio;

// Tries a non-blocking send up to four times. Only would_block or try_again leads to a wait for
// writability; any other result, success included, returns at once.
asio::awaitable<boost::system::error_code> send_frame(asio::ip::udp::socket& socket,
                                                       std::span<const std::uint8_t> frame) {
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 4; ++attempt) {
    socket.send(asio::buffer(frame.data(), frame.size()), 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return wait_ec;
  }
  // If the fourth send would still block, its error is returned after the final wait.
  co_return ec;
}

}  // namespace quorvel::bonding
