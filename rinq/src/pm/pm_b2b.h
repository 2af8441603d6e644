// SSM message framing, shared by the launcher and the daemon.
//
// Every message on a launcher-daemon connection and on a task's control
// pipes is a 12-byte header in host byte order (int32 total length with the
// header, int16 type, int16 source, int16 destination, 2 bytes of zero
// padding) followed by the payload. Types and addresses: pm_b2b_types.h.
#pragma once

#include <cstdint>

constexpr int SSM_HEADER_SIZE = 12;
// The largest payload a reader accepts; a longer one (or a total length
// below the header's) is a read error and is never allocated. The largest
// real payload is a job description carrying the whole environment.
constexpr int32_t SSM_MAX_PAYLOAD = 64 * 1024 * 1024;
// What a peer that does not speak SSM gets read as, behind its first 12
// bytes: at most this many, and none past the end of the text (a message
// sent right behind it stays for the next read).
constexpr int SSM_TEXT_EXTRA = 256;

extern int32_t pm_SSM_read_lock;

// 0 success; 2 the message buffer could not be allocated; otherwise the
// errno value of the write that failed (EIO when the system gave none).
// The whole message is written or an error is returned.
int pm_SSM_write(int fd, const void* payload, int length, int type, int source, int destination);
// While holding is on, pm_SSM_write only appends each message to what is
// held back for its descriptor (and writes that out once it reaches 64
// KiB, with that write's result); pm_SSM_flush writes out what is held for
// fd: 0 or the errno value of the failed write. Many small messages to one
// peer then cost one system call, in the same order.
void pm_SSM_hold(bool on);
int pm_SSM_flush(int fd);

// 0 success (payload is a malloc'd buffer or null when empty); -1 end of
// file; 1 read error (type, source and destination untouched); 2 no memory.
int pm_SSM_read(int fd, char** payload, int* length, int* type, int* source, int* destination);
// The same, but the whole message must arrive within `seconds` of the call:
// 3 when it has not (bytes that trickle in do not extend the time).
int pm_SSM_read_within(int fd, int seconds, char** payload, int* length, int* type, int* source,
                       int* destination);

// The same read through a buffer of the descriptor's own, for a reader that
// serves many connections: one system call takes in whatever the peer has
// sent (up to 256 KiB), and the messages behind the first stay buffered for
// the next calls, in order. Results as pm_SSM_read; on 2 (no memory) the
// length holds the payload length the header asked for. Every read of a
// descriptor must then go through this call (or the bytes buffered for it
// would be skipped).
int pm_SSM_read_buffered(int fd, char** payload, int* length, int* type, int* source,
                         int* destination);
// True when pm_SSM_read_buffered can return without reading fd: a whole
// message (or a plain-text peer's first bytes, or a broken header) is
// buffered. A poll on fd does not see these bytes; callers treat fd as ready.
bool pm_SSM_buffered(int fd);
// Forgets what is buffered for fd (before it is closed or reused).
void pm_SSM_buffer_release(int fd);

// n > 0: exactly n bytes; n <= 0: one read of at most -n bytes.
// 0 (count set), -1 end of file, 1 read error.
int pm_recvSSM_buf(int fd, char* buffer, int n, int* count);

// Holds back (on) or lets go (off) the partial segments of a TCP
// connection, so that a burst of small messages leaves in full segments;
// false when fd is not a TCP socket (nothing changes then).
bool pm_tcp_cork(int fd, bool on);

// Builds the 12 header bytes of a message with this payload length.
void pm_SSM_header(unsigned char out[SSM_HEADER_SIZE], int length, int type, int source,
                   int destination);
// Takes 12 header bytes apart; false when the total length is below the
// header's or the payload above SSM_MAX_PAYLOAD (the stream is lost).
bool pm_SSM_unpack_header(const unsigned char head[SSM_HEADER_SIZE], int32_t* total, int* type,
                          int* source, int* destination);
