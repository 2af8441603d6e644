// What the two stand-ins of the cluster security library share: the call
// log and the script that makes calls fail.
//
// Scripting, read on every call from the environment variable ZUVA_STANDIN:
// words separated by blanks or commas, each optionally prefixed "prog:" so
// that it applies only in the program of that short name (the launcher
// "rinq" and the daemon "vaskd" read the same environment):
//   entry=code      every call of that entry point returns code, doing nothing
//   entry#k=code    only its k-th call (from 1) does
//   rounds=N        continuation tokens the daemon side sends before it
//                   completes a context (default 1)
//   final_token=0   the daemon side's completing call produces no token
//   deny=user       sec_user_valid refuses that user
// A failing call records its reason, which the error-text library returns.
//
// Call log: when ZUVA_STANDIN_LOG names a file, every call appends one line
// "prog entry arguments -> result".
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_log.h"

namespace zuva_standin {

inline std::string program() { return program_invocation_short_name; }

inline void log_call(const char* entry, int rc, const char* format, ...)
  __attribute__((format(printf, 3, 4)));

inline void log_call(const char* entry, int rc, const char* format, ...)
{
  const char* path = getenv("ZUVA_STANDIN_LOG");
  if (path == nullptr || path[0] == '\0')
    return;
  char args[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(args, sizeof args, format, ap);
  va_end(ap);
  std::string line = program() + " " + entry + " " + args + " -> " + std::to_string(rc) + "\n";
  standin::append_to_log(path, line);
}

// The value of the script word "key" (or "key#call") that applies in this
// program, or "" when there is none.
inline std::string script_value(const std::string& key, int call = 0)
{
  const char* s = getenv("ZUVA_STANDIN");
  if (s == nullptr)
    return "";
  std::string text = s;
  std::string found;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(" ,\t\n", i);
    if (j == std::string::npos)
      j = text.size();
    std::string word = text.substr(i, j - i);
    i = j + 1;
    size_t colon = word.find(':');
    size_t eq = word.find('=');
    if (colon != std::string::npos && colon < eq) {
      if (word.substr(0, colon) != program())
        continue;
      word = word.substr(colon + 1);
      eq = word.find('=');
    }
    if (eq == std::string::npos)
      continue;
    std::string name = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    if (name == key)
      found = value;
    else if (call > 0 && name == key + "#" + std::to_string(call))
      return value;
  }
  return found;
}

} // namespace zuva_standin
