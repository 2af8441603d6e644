// Text helpers for expected values and fixtures.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Every `from` in s replaced by `to`, searching on after each inserted
// text, so a `to` that holds `from` (a path with the placeholder in it)
// never loops.
inline std::string replace_all(std::string s, std::string_view from, std::string_view to)
{
  if (from.empty())
    return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The bytes as lower-case hexadecimal, two digits each.
inline std::string hex(const std::string& bytes)
{
  std::string s;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}
