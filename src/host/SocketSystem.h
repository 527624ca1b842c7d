// The two things the listener asks of the operating system beyond what Asio
// offers, one function each so that every system supplies its own
// (SocketSystem.cpp).
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace vendas {

// The bytes written to the socket that the peer has not acknowledged yet (queued
// or in flight); 0 where the system cannot tell, so that a write counts as taken
// once the system accepted it.
uint64_t unacknowledgedBytes(boost::asio::ip::tcp::socket& socket);

// Raises the process's limit of open files towards `wanted` (as far as the system
// allows), so the connection cap, not the file limit, bounds the connections.
void raiseOpenFileLimit(uint64_t wanted);

}  // namespace vendas
