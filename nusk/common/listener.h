// Listener: the single-threaded event loop of the console and the agent.
//
// The owner registers each Stream with the EventHandler that serves it and
// calls Listen with a time limit. Listen waits once on the streams' input
// descriptors, then calls OnData for every stream that has input (or whose
// peer hung up or failed, so that a closed peer is read, found at its end
// and dropped, instead of waking every wait at once). A BrokenConnection
// thrown while a handler reads or writes becomes OnConnectionBroken, and the
// stream is forgotten when that returns true. Any other exception leaves
// Listen at once.
//
// The wait is epoll where the system has it, else select; NUSK_EXPERIMENT
// can force one (enable_poll_method). select handles descriptors below
// FD_SETSIZE only, so registering a larger one switches to poll for good.
#pragma once

#include <map>
#include <sys/epoll.h>

#include "stream.h"

class EventHandler {
public:
  /// Input is waiting on `stream`: read one whole message (or accept one
  /// connection).
  virtual void OnData(Stream* stream) = 0;
  /// A read or write in OnData met a lost peer: clean up (close the stream)
  /// and return true when the Listener must forget it.
  virtual bool OnConnectionBroken(Stream* stream) = 0;
  virtual ~EventHandler() = default;
};

enum PollMethod { SELECT = 0, POLL = 1, EPOLL = 2 };

typedef std::map<Stream*, EventHandler*> StreamHandlerMap;

constexpr int MAX_EVENTS = 256;

class Listener {
public:
  StreamHandlerMap handlerMap;
  PollMethod pollMethod;
  int epollFd;
  struct epoll_event events[MAX_EVENTS];

  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Registers a stream that is not registered yet; its FdToRead is watched.
  void Add(Stream* stream, EventHandler* handler);
  /// Forgets a stream; with epoll its descriptor must still be open (a
  /// stream already closed with Stream::Close is simply forgotten).
  void Delete(Stream* stream);
  int GetSize() const { return static_cast<int>(handlerMap.size()); }
  /// Waits at most uSeconds microseconds and serves the ready streams.
  /// Returns the back-end's count: 0 when the time ran out, -1 when a signal
  /// interrupted the wait (nothing is served then).
  int Listen(int uSeconds);

private:
  int ListenSelect(int uSeconds);
  int ListenPoll(int uSeconds);
  int ListenEpoll(int uSeconds);
  void Serve(Stream* stream);
};
