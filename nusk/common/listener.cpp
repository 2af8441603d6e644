#include "listener.h"

#include <cassert>
#include <cerrno>
#include <poll.h>
#include <set>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

#include "syscall.h"
#include "tools.h"

namespace {

constexpr int SELECT_LIMIT = FD_SETSIZE; // descriptors 0 to 1023

// The registered streams at this moment, in map order: the handlers may
// change the map while the pass serves this copy.
std::vector<Stream*> registered(const StreamHandlerMap& map)
{
  std::vector<Stream*> streams;
  streams.reserve(map.size());
  for (const auto& entry : map)
    streams.push_back(entry.first);
  return streams;
}

} // namespace

Listener::Listener() : pollMethod(SELECT), epollFd(-1)
{
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd >= 0)
    pollMethod = EPOLL;
  if (enable_poll_method >= SELECT && enable_poll_method <= EPOLL)
    pollMethod = static_cast<PollMethod>(enable_poll_method);
}

Listener::~Listener()
{
  if (epollFd >= 0)
    close(epollFd);
  handlerMap.clear();
}

void Listener::Add(Stream* stream, EventHandler* handler)
{
  assert(handlerMap.find(stream) == handlerMap.end());
  handlerMap[stream] = handler;
  const int fd = stream->FdToRead();
  if (pollMethod == SELECT && fd >= SELECT_LIMIT)
    pollMethod = POLL;
  if (pollMethod == EPOLL) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = stream;
    _syscall_rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    if (_syscall_rc == -1) {
      handlerMap.erase(stream);
      syscall_failed("epoll_ctl", _syscall_rc, EXPECT_RC_NOT_MINUS_1, epollFd, EPOLL_CTL_ADD, fd,
                     static_cast<const void*>(&event));
    }
  }
}

void Listener::Delete(Stream* stream)
{
  handlerMap.erase(stream);
  const int fd = stream->FdToRead();
  // Closing a descriptor has already taken it out of the epoll set.
  if (pollMethod == EPOLL && fd >= 0) {
    _syscall_rc = epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    if (_syscall_rc == -1)
      syscall_failed("epoll_ctl", _syscall_rc, EXPECT_RC_NOT_MINUS_1, epollFd, EPOLL_CTL_DEL, fd, 0);
  }
}

int Listener::Listen(int uSeconds)
{
  assert(GetSize() > 0);
  switch (pollMethod) {
  case SELECT:
    return ListenSelect(uSeconds);
  case POLL:
    return ListenPoll(uSeconds);
  case EPOLL:
    return ListenEpoll(uSeconds);
  }
  assert(!"Poll method not implemented");
  return 0;
}

void Listener::Serve(Stream* stream)
{
  auto found = handlerMap.find(stream);
  if (found == handlerMap.end())
    return; // forgotten earlier in this pass
  EventHandler* handler = found->second;
  try {
    handler->OnData(stream);
  } catch (BrokenConnection&) {
    // The handler has closed the descriptor, which took it out of an epoll
    // set; only the map entry is left to erase.
    if (handler->OnConnectionBroken(stream))
      handlerMap.erase(stream);
  }
}

int Listener::ListenSelect(int uSeconds)
{
  fd_set readSet;
  FD_ZERO(&readSet);
  int largest = -1;
  for (const auto& entry : handlerMap) {
    const int fd = entry.first->FdToRead();
    if (fd < 0)
      continue; // closed: nothing to wait for
    if (fd >= SELECT_LIMIT)
      throw Error(210, SELECT_LIMIT);
    FD_SET(fd, &readSet);
    if (fd > largest)
      largest = fd;
  }
  struct timeval limit;
  limit.tv_sec = uSeconds / 1000000;
  limit.tv_usec = uSeconds % 1000000;
  _syscall_rc = select(largest + 1, &readSet, nullptr, nullptr, &limit);
  if (_syscall_rc == -1) {
    if (errno == EINTR)
      return -1;
    syscall_failed("select", _syscall_rc, EXPECT_RC_NOT_MINUS_1_OR_EINTR, largest + 1,
                   static_cast<const void*>(&readSet), 0, 0, static_cast<const void*>(&limit));
  }
  const int count = _syscall_rc;
  if (count > 0)
    for (Stream* stream : registered(handlerMap)) {
      // A stream registered in this pass may carry a descriptor not waited on.
      const int fd = stream->FdToRead();
      if (fd >= 0 && fd < SELECT_LIMIT && FD_ISSET(fd, &readSet))
        Serve(stream);
    }
  return count;
}

int Listener::ListenPoll(int uSeconds)
{
  std::vector<struct pollfd> fds;
  fds.reserve(handlerMap.size());
  for (const auto& entry : handlerMap)
    fds.push_back({entry.first->FdToRead(), POLLIN, 0});
  const int milliseconds = uSeconds / 1000;
  _syscall_rc = poll(fds.data(), fds.size(), milliseconds);
  if (_syscall_rc == -1) {
    if (errno == EINTR)
      return -1;
    syscall_failed("poll", _syscall_rc, EXPECT_RC_NOT_MINUS_1_OR_EINTR,
                   static_cast<const void*>(fds.data()), static_cast<int>(fds.size()), milliseconds);
  }
  const int count = _syscall_rc;
  if (count > 0) {
    // A hang-up or an error counts as input: the read then finds the end.
    std::set<int> ready;
    for (const struct pollfd& p : fds)
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        ready.insert(p.fd);
    for (Stream* stream : registered(handlerMap))
      if (ready.count(stream->FdToRead()) != 0)
        Serve(stream);
  }
  return count;
}

int Listener::ListenEpoll(int uSeconds)
{
  const int milliseconds = uSeconds / 1000;
  _syscall_rc = epoll_wait(epollFd, events, MAX_EVENTS, milliseconds);
  if (_syscall_rc == -1) {
    if (errno == EINTR)
      return -1;
    syscall_failed("epoll_wait", _syscall_rc, EXPECT_RC_NOT_MINUS_1_OR_EINTR, epollFd,
                   static_cast<const void*>(events), MAX_EVENTS, milliseconds);
  }
  const int count = _syscall_rc;
  if (count > 0) {
    // Only streams registered when the wait returned are served: one added
    // during this pass waits for a later one, even should it reuse the
    // address of a stream forgotten before.
    const std::vector<Stream*> snapshot = registered(handlerMap);
    const std::set<Stream*> known(snapshot.begin(), snapshot.end());
    for (int i = 0; i < count; ++i) {
      Stream* stream = static_cast<Stream*>(events[i].data.ptr);
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && known.count(stream) != 0)
        Serve(stream);
    }
  }
  return count;
}
