/*
 * Opens the TCP sockets under a Stream: listening, connecting with retries, and accepting. Bind
 * and Connect work on a local descriptor and hand it to Redirect only once it is ready, so a
 * failed call leaves the object's descriptors as they were. Accept takes connections from the
 * descriptor in `in`, which Bind has made a listening one. The main socket calls leave their
 * result in the shared _syscall_rc, and a failure goes to syscall_failed, which throws message
 * 200.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "syscall.h"

namespace {

// The host's database entry; a name that does not resolve is message 200.
struct hostent* resolve(const char* hostName)
{
  struct hostent* host = gethostbyname(hostName);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
    // gethostbyname reports through h_errno, so an old errno is cleared here; syscall_failed would
    // otherwise keep it as if it belonged to this failure.
    errno = 0;
    syscall_failed("gethostbyname", static_cast<const void*>(nullptr), EXPECT_RC_NOT_NULL,
                   hostName);
  }
  return host;
}

int stream_socket(int family)
{
  // Close-on-exec, so that no remote shell or client program inherits it;
  // the failure text names the call as it is made without the flag.
  _syscall_rc = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_syscall_rc == -1)
    syscall_failed("::socket", _syscall_rc, EXPECT_RC_NOT_MINUS_1, family, SOCK_STREAM, 0);
  return _syscall_rc;
}

// Closes a descriptor of a half-made socket before its failure is thrown.
[[noreturn]] void close_and_rethrow(int fd)
{
  // close may change errno, and the catcher of the exception may still need the value of the
  // failed call.
  const int saved = errno;
  close(fd);
  errno = saved;
  // A bare throw is valid only while an exception is being handled, so this function must be
  // called from a catch block.
  throw;
}

// A connect that a signal interrupted goes on in the background; its
// outcome is the socket's pending error once it is writable.
int finish_connect(int fd)
{
  struct pollfd p = {fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR)
      return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
    return -1;
  // Puts the outcome where connect itself would have left it, so Connect can test errno for
  // ECONNREFUSED in the same way on both paths.
  errno = error;
  return error == 0 ? 0 : -1;
}

void sleep_one_second()
{
  struct timespec left = {1, 0};
  // nanosleep stores the unslept time in left, so after a signal only the rest of the second is
  // slept.
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

} // namespace

void Socket::Bind(const char* hostName, int port)
{
  struct hostent* host = resolve(hostName);
  const int family = host->h_addrtype;
  const int fd = stream_socket(family);
  try {
    int reuse = 1;
    _syscall_rc = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (_syscall_rc == -1)
      syscall_failed("setsockopt", _syscall_rc, EXPECT_RC_NOT_MINUS_1, fd, SOL_SOCKET, SO_REUSEADDR,
                     static_cast<const void*>(&reuse), static_cast<int>(sizeof reuse));
    struct sockaddr_in address = {};
    address.sin_family = static_cast<sa_family_t>(family);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    _syscall_rc = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    if (_syscall_rc == -1)
      syscall_failed("bind", _syscall_rc, EXPECT_RC_NOT_MINUS_1, fd,
                     static_cast<const void*>(&address), static_cast<int>(sizeof address));
    _syscall_rc = listen(fd, MAX_CONNECTIONS);
    if (_syscall_rc == -1)
      syscall_failed("listen", _syscall_rc, EXPECT_RC_NOT_MINUS_1, fd, MAX_CONNECTIONS);
  } catch (...) {
    close_and_rethrow(fd);
  }
  Redirect(fd, fd);
}

int Socket::Connect(const char* hostName, int port, int timeout)
{
  assert(timeout > 0);
  for (int attempt = 0; attempt < timeout; ++attempt) {
    struct hostent* host = resolve(hostName);
    // Each attempt gets a fresh socket, because one whose connect has failed cannot portably be
    // used again.
    const int fd = stream_socket(host->h_addrtype);
    struct sockaddr_in address = {};
    address.sin_family = static_cast<sa_family_t>(host->h_addrtype);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The resolver's address is already in network byte order, and resolve has checked that it is
    // IPv4, so its four bytes are copied unchanged.
    memcpy(&address.sin_addr, host->h_addr_list[0], sizeof address.sin_addr);
    _syscall_rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    if (_syscall_rc == -1 && errno == EINTR)
      _syscall_rc = finish_connect(fd);
    if (_syscall_rc == 0) {
      Redirect(fd, fd);
      return 0;
    }
    if (errno != ECONNREFUSED) {
      try {
        syscall_failed("connect", _syscall_rc, EXPECT_RC_NOT_MINUS_1_OR_REFUSED, fd,
                       static_cast<const void*>(&address), static_cast<int>(sizeof address));
      } catch (...) {
        close_and_rethrow(fd);
      }
    }
    close(fd);
    errno = 0;
    // The sleep follows the last attempt too: with timeout 3, three refusals take about three
    // seconds before ECONNREFUSED is returned.
    sleep_one_second();
  }
  return ECONNREFUSED;
}

Socket* Socket::Accept(Address& address)
{
  struct sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  do
    _syscall_rc = accept4(in, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  while (_syscall_rc == -1 && errno == EINTR);
  if (_syscall_rc == -1)
    syscall_failed("accept", _syscall_rc, EXPECT_RC_NOT_MINUS_1, in, static_cast<const void*>(&peer),
                   static_cast<const void*>(&length));
  address = peer.sin_addr.s_addr;
  return new Socket(_syscall_rc);
}
