// Sends one datagram on a channel socket that several tasks share: a
// non-blocking send (a plain system call, safe from any thread), and only
// when the socket buffer is full a wait for room and another try.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>

namespace quorvel::bonding {

boost::asio::awaitable<boost::system::error_code> send_frame(boost::asio::ip::udp::socket& socket,
                                                             std::span<const std::uint8_t> frame);

}  // namespace quorvel::bonding
