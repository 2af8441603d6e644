// The pieces of the node limits module that work on values alone: one
// line of the limits file, the buffer-memory cap and the adjustment of one
// resource limit. pm_vaskd_read_limits and get_and_set_limits (pm_vaskd.h)
// run them over the file and over the process's limits.
#pragma once

#include <sys/resource.h>

#include <cstdint>

// A key of the limits file and the type that picks its rule.
enum class LimitType { integer, string };
struct LimitObject {
  const char* key;
  LimitType type;
};
constexpr LimitObject limit_objects[] = {
    {"MP_BUFFER_MEM", LimitType::integer}, // takes its own capping rule
    {"MP_USE_QB", LimitType::string},
};

// Applies one line of the limits file (as read, with its newline) to the
// environment; the line is cut in place.
void vaskd_limits_line(char* line);
// The rule of one key for the file's value (index into limit_objects, or a
// row of its own for tests).
void vaskd_limit_apply(const LimitObject& object, const char* value);

// An MP_BUFFER_MEM value: "first[,second]", an empty first standing for
// -1; a single number is both values.
struct BufferMem {
  int32_t first = 0;
  int64_t second = 0;
  bool pair = false;
};
BufferMem vaskd_buffer_mem(const char* text);
// Caps the environment's MP_BUFFER_MEM (env_value) by the file's value and
// writes it back when the rule changes it.
void get_and_set_buffer_mem_value(const char* file_value, const char* env_value);

// How the soft limit of a resource is adjusted before it is set.
struct RlimitRow {
  int resource;
  const char* name; // as message 660 names it
  enum Rule { kept, times_1024, core } rule;
};
extern const RlimitRow vaskd_rlimits[11];
// Adjusts soft for the row's rule (an infinite soft limit under a finite
// hard one first becomes the hard limit); true when the result is above a
// finite hard limit (message 660: setting it will fail).
bool vaskd_rlimit_adjust(const RlimitRow& row, rlim_t* soft, rlim_t hard);
