/*
 * Buffers one descriptor's byte stream and cuts it into whole messages. fill() appends at end_,
 * ready() judges the header at start_, and pop() copies a message out and advances start_. A
 * refused header is never skipped, so ready() stays -1 until clear().
 */
#include "pm_vaskd_inbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pm_b2b.h"

namespace {
constexpr size_t READ_SIZE = 64 * 1024;
}

SsmInbox::Fill SsmInbox::fill(int fd)
{
  // Moving only once the taken part is at least half keeps the copy no larger than the bytes
  // already taken: start_ 60, end_ 100 moves 40 bytes; start_ 40 moves none.
  if (start_ > 0 && start_ * 2 >= end_) {
    memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() < end_ + READ_SIZE)
    buf_.resize(end_ + READ_SIZE);
  for (;;) {
    ssize_t n = socket_ ? recv(fd, buf_.data() + end_, READ_SIZE, MSG_DONTWAIT)
                        : read(fd, buf_.data() + end_, READ_SIZE);
    if (n < 0 && errno == EINTR)
      continue;
    if (n > 0)
      end_ += static_cast<size_t>(n);
    if (n > 0)
      return Fill::bytes;
    if (n == 0)
      return Fill::end;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::would_block : Fill::error;
  }
}

int SsmInbox::ready() const
{
  if (size() < SSM_HEADER_SIZE)
    return 0;
  int32_t total;
  int t, s, d;
  if (!pm_SSM_unpack_header(reinterpret_cast<const unsigned char*>(buf_.data() + start_), &total, &t,
                            &s, &d))
    return -1;
  return size() >= static_cast<size_t>(total) ? 1 : 0;
}

int SsmInbox::next_type() const
{
  if (ready() != 1)
    return -1;
  int32_t total;
  int t, s, d;
  pm_SSM_unpack_header(reinterpret_cast<const unsigned char*>(buf_.data() + start_), &total, &t,
                       &s, &d);
  return t;
}

// 0 also stands for no whole message, so ready() has to tell the two apart.
int SsmInbox::next_dest() const
{
  if (ready() != 1)
    return 0;
  int32_t total;
  int t, s, d;
  pm_SSM_unpack_header(reinterpret_cast<const unsigned char*>(buf_.data() + start_), &total, &t,
                       &s, &d);
  return d;
}

bool SsmInbox::pop(SsmMessage& m)
{
  if (ready() != 1)
    return false;
  const char* h = buf_.data() + start_;
  int32_t total;
  pm_SSM_unpack_header(reinterpret_cast<const unsigned char*>(h), &total, &m.type, &m.source,
                       &m.dest);
  // total includes the header, hence the subtraction.
  m.payload.assign(h + SSM_HEADER_SIZE, static_cast<size_t>(total) - SSM_HEADER_SIZE);
  start_ += static_cast<size_t>(total);
  // Emptied, the buffer restarts at the front without a memmove.
  if (start_ == end_)
    clear();
  return true;
}
