// What the test task (vaskd_test_task) writes, for the tests that check
// its output: the pattern of its "bytes" steps and the line of its "sum".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The pattern bytes of the test task: byte i is (i * 131 + i / 251) mod 256.
inline std::string task_pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// The test task's "sum" line for these bytes (count and FNV-1a 64).
inline std::string sum_line(const std::string& b)
{
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : b) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[64];
  snprintf(out, sizeof out, "sum %zu %016llx\n", b.size(), static_cast<unsigned long long>(h));
  return out;
}
