// Test helpers for wire values: a connected pair of streams, the bytes of
// ints and strings as a peer sends them, and groups written as range lists.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "group.h"
#include "helpers.h"
#include "stream.h"

// Both ends of one connection: the test writes on `out` and reads on `in`.
struct Connection {
  testhelp::SocketPair pair;
  Stream writer{-1, pair.fd[0]};
  Stream reader{pair.fd[1], -1};
  Stream* out = &writer;
  Stream* in = &reader;

  // The bytes written so far, left in place for `in` to read.
  std::string Sent() {
    std::string bytes(1 << 16, '\0');
    ssize_t n = recv(pair.fd[1], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_PEEK);
    bytes.resize(n > 0 ? n : 0);
    return bytes;
  }
  // The same as hexadecimal bytes, "00 0A".
  std::string SentHex() {
    std::string hex;
    for (unsigned char byte : Sent()) {
      char text[4];
      snprintf(text, sizeof text, "%s%02X", hex.empty() ? "" : " ", byte);
      hex += text;
    }
    return hex;
  }
  // Raw bytes from a peer, then the end of its output, so no read can hang.
  void Peer(const std::string& bytes) {
    testhelp::put(pair.fd[0], bytes);
    shutdown(pair.fd[0], SHUT_WR);
  }
};

inline std::string Int(int value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<char>(static_cast<unsigned>(value) >> (24 - 8 * i));
  return bytes;
}

inline std::string Str(const std::string& text) {
  return Int(static_cast<int>(text.size()) + 1) + text + std::string(1, '\0');
}

// A group holding exactly these ranges, as the wire reader would keep them.
inline Group Of(std::vector<Range> ranges) {
  Group g;
  g.rangeList = std::move(ranges);
  return g;
}

inline std::string Ranges(const Group& g) {
  std::string s;
  for (const Range& r : g.rangeList)
    s += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + ")";
  return s;
}
