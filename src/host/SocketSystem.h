// The things the listener asks of the operating system beyond what Asio
// offers, one function each so that every system supplies its own
// (SocketSystem.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace vendas {

// The bytes written to the socket that the peer has not acknowledged yet (queued
// or in flight); 0 where the system cannot tell, so that a write counts as taken
// once the system accepted it.
uint64_t unacknowledgedBytes(boost::asio::ip::tcp::socket& socket);

// The most bytes of a reply one write hands to the system. Where
// unacknowledgedBytes cannot tell (it gives 0), a write's completion is the only
// sign of progress, and a Windows overlapped send completes only once the system
// has taken all of it: a reply of megabytes written at once would look stalled
// until its end and a reader above the rate floor would be cut. There writes are
// cut into pieces, so a write completes as the peer reads, and what counts as taken
// runs ahead of what the peer acknowledged by at most the send buffer.
size_t replyWriteLimit();

// Raises the process's limit of open files towards `wanted` (as far as the system
// allows), so the connection cap, not the file limit, bounds the connections.
void raiseOpenFileLimit(uint64_t wanted);

// Opens `copy` (a closed acceptor of another event loop) on the listening socket
// `listening`, so that both loops accept its connections, each in its own event
// queue. False where the system cannot (then only `listening` accepts).
bool shareListeningSocket(boost::asio::ip::tcp::acceptor& listening, boost::asio::ip::tcp::acceptor& copy);

}  // namespace vendas
