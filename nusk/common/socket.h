// Socket: a Stream over one TCP connection or listening socket.
#pragma once

#include <netinet/in.h>

#include "stream.h"

/// The IPv4 address of a peer, in network byte order.
typedef in_addr_t Address;

class Socket : public Stream {
public:
  Socket() : Stream(-1, -1) {}
  explicit Socket(int _socket) : Stream(_socket, _socket) {}

  /// Makes this a listening TCP socket on every local address at `port`;
  /// `hostName` gives the address family.
  void Bind(const char* hostName, int port);
  /// Connects to `hostName` at `port`, making `timeout` attempts one second
  /// apart while the connection is refused. 0 when connected, 111
  /// (ECONNREFUSED) when every attempt was refused.
  int Connect(const char* hostName, int port, int timeout);
  /// Takes one pending connection; the caller owns the new Socket.
  Socket* Accept(Address& address);
};
