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

// Whether receiveNow and sendNow leave the socket's own blocking mode alone (a
// flag on each call, where the system has one). Elsewhere the listener makes the
// socket non-blocking first, which costs a system call of its own.
bool callsNeverWait();

// Reads what the socket holds without waiting for more: the bytes read; 0 with
// `ec` would_block when nothing is there, eof at the end of the stream.
size_t receiveNow(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into,
                  boost::system::error_code& ec);

// Writes what the system takes of `parts` now, without waiting: the bytes written;
// 0 with `ec` would_block when it takes nothing. REQUIRES: count <= kSendParts.
inline constexpr size_t kSendParts = 16;
size_t sendNow(boost::asio::ip::tcp::socket& socket, const boost::asio::const_buffer* parts, size_t count,
               boost::system::error_code& ec);

// Raises the process's limit of open files towards `wanted` (as far as the system
// allows), so the connection cap, not the file limit, bounds the connections.
void raiseOpenFileLimit(uint64_t wanted);

// Opens `copy` (a closed acceptor of another event loop) on the listening socket
// `listening`, so that both loops accept its connections, each in its own event
// queue. False where the system cannot (then only `listening` accepts).
bool shareListeningSocket(boost::asio::ip::tcp::acceptor& listening, boost::asio::ip::tcp::acceptor& copy);

}  // namespace vendas
