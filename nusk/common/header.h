// Constants shared by every module of the shell library: buffer sizes, the
// wire's end byte, and the bounds that readers apply to what a peer sends.
#pragma once

#include <cstdint>

/// Bytes in the buffer of every Stream and AsciiBuffer, and in an Error text.
constexpr int BUFFER_SIZE = 1024;
/// The byte that ends every message on a console-agent connection.
constexpr char END_OF_LINE = 10;
/// Backlog of a listening Socket.
constexpr int MAX_CONNECTIONS = 8192;

// The peer is another copy of this program, but its bytes are still checked:
// a length or count beyond these bounds means the connection is out of step
// (or not one of ours) and is treated as broken, never allocated.

/// Longest string (length field, NUL included) a reader accepts. The texts
/// the programs send are a few KiB at most.
constexpr int MAX_STRING_LENGTH = 1 << 20;
/// Most ranges a received group may hold.
constexpr int MAX_WIRE_RANGES = 1 << 20;
/// Most entries a received configuration set or list of sets may hold.
constexpr int MAX_WIRE_ENTRIES = 1 << 16;

static_assert(sizeof(int) == sizeof(std::int32_t), "the wire coding sends an int as 4 bytes");
