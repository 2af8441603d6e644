// Reassembly of SSM messages read without blocking.
//
// The daemon never blocks on a read: the launcher connection and the
// control pipes of the tasks are read as far as the bytes go, and a read
// may end inside a message (a control message larger than the pipe's
// atomic size arrives in pieces) or hold several. An inbox keeps the bytes
// of one descriptor and hands out whole messages in the order they came;
// a message already in the inbox counts as ready.
#pragma once

#include <cstddef>
#include <string>

struct SsmMessage {
  int type = 0;
  int source = 0;
  int dest = 0;
  std::string payload; // its bytes; c_str() has a NUL behind them
};

class SsmInbox {
public:
  enum class Fill { bytes, would_block, end, error };
  // socket: read with MSG_DONTWAIT (the launcher connection, whose
  // descriptors 0, 1 and 2 share one blocking file description); else the
  // descriptor itself is non-blocking.
  explicit SsmInbox(bool socket = false) : socket_(socket) {}

  // One read of what the descriptor holds, at most 64 KiB.
  Fill fill(int fd);
  // 1: a whole message is here; 0: not yet; -1: the next header is not a
  // message (total length below 12 bytes or above the largest payload).
  int ready() const;
  // Takes the next whole message.
  bool pop(SsmMessage& m);
  // The type of the next message when it is whole here, else -1.
  int next_type() const;
  // The destination of the next message when it is whole here.
  int next_dest() const;
  size_t size() const { return end_ - start_; }
  void clear() { start_ = end_ = 0; }

private:
  // The bytes read and not yet taken are buf_[start_, end_); buf_ keeps its
  // size, so a read is not preceded by filling the room it reads into.
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool socket_;
};
