// The one encoding shared by cluster_probe and the tests that read its report.
#pragma once

#include <string>
#include <string_view>

namespace probe {

// Lower-case hex of every byte; "-" for no bytes, so a report field is never empty.
inline std::string hex(std::string_view bytes) {
  if (bytes.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace probe
