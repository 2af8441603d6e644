// Node limits: the limits file applied to the job environment, the
// resource limits of the calling process and their log lines.
//
// The limits file is the administrator's cap on what the job asked for on
// the home node; it is read once per daemon process, right after the job
// environment is installed (or at the user check when no environment block
// came), so that everything the daemon and its tasks read afterwards sees
// the capped values. Log lines are written only while logging; the
// environment changes either way.
//
// The resource limits are adjusted only in a root daemon: in every task's
// child before it takes the user's identity, and in the daemon before a
// checkpoint re-execution. The caller makes standard error the only message
// destination first, since a limit that cannot be set is reported there.
#include "pm_vaskd_limits.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_vaskd.h"

namespace {

constexpr int LIMITS_LINE = 78;      // characters of one line; more is read as a further line
constexpr size_t BUFFER_FIRST = 24;  // characters of a first MP_BUFFER_MEM number read
constexpr const char BUFFER_MEM[] = "MP_BUFFER_MEM";

void put(const char* key, const std::string& value) { pm_putenv(key, value.c_str()); }

std::string pair_text(int32_t first, int64_t second)
{
  char text[64];
  if (first == -1)
    snprintf(text, sizeof text, ",%lld", static_cast<long long>(second));
  else
    snprintf(text, sizeof text, "%d,%lld", first, static_cast<long long>(second));
  return text;
}

void log_pair_reset(int32_t first, int64_t second)
{
  if (first == -1)
    vaskd_log("%s reset to (default),%lld\n", BUFFER_MEM, static_cast<long long>(second));
  else
    vaskd_log("%s reset to %d,%lld\n", BUFFER_MEM, first, static_cast<long long>(second));
}

} // namespace

BufferMem vaskd_buffer_mem(const char* text)
{
  BufferMem m;
  const char* comma = strchr(text, ',');
  const size_t first_length = comma != nullptr ? static_cast<size_t>(comma - text) : strlen(text);
  m.pair = comma != nullptr;
  if (m.pair && first_length == 0) {
    m.first = -1;
  } else {
    // The readers' refusals are not looked at: a refused number is what
    // the reader leaves (0 here), and the cap runs on with it.
    std::string first(text, std::min(first_length, BUFFER_FIRST));
    pm_atoi(first.data(), &m.first);
  }
  if (m.pair) {
    std::string second(comma + 1);
    pm_atoll(second.data(), &m.second);
  } else {
    m.second = m.first;
  }
  return m;
}

void get_and_set_buffer_mem_value(const char* file_value, const char* env_value)
{
  const BufferMem l = vaskd_buffer_mem(file_value);
  const BufferMem e = vaskd_buffer_mem(env_value);
  if (l.pair && e.pair) {
    int32_t first = e.first;
    bool taken = false;
    if (l.first != -1 && (e.first == -1 || l.first < e.first)) {
      first = l.first;
      taken = true;
    }
    int64_t second = e.second;
    if (l.second < e.second) {
      second = l.second;
      taken = true;
    }
    if (taken || (l.first == -1 && e.first == -1)) {
      put(BUFFER_MEM, pair_text(first, second));
      log_pair_reset(first, second);
    }
  } else if (l.pair) {
    const int32_t first = l.first != -1 && e.first > l.first ? l.first : e.first;
    char text[64];
    snprintf(text, sizeof text, "%d,%lld", first, static_cast<long long>(l.second));
    put(BUFFER_MEM, text);
    vaskd_log("%s reset to %d\n", BUFFER_MEM, first);
  } else if (e.pair) {
    if (e.first == -1 || e.first > l.first) {
      put(BUFFER_MEM, pair_text(l.first, e.second));
      vaskd_log("%s reset to %d,%lld\n", BUFFER_MEM, l.first, static_cast<long long>(e.second));
    }
  } else if (e.first > l.first) {
    put(BUFFER_MEM, std::to_string(l.first));
    vaskd_log("%s reset to %d\n", BUFFER_MEM, l.first);
  }
}

void vaskd_limit_apply(const LimitObject& object, const char* value)
{
  const char* key = object.key;
  const char* env = getenv(key);
  if (strcmp(key, BUFFER_MEM) == 0) {
    if (env != nullptr) {
      get_and_set_buffer_mem_value(value, std::string(env).c_str());
    } else {
      put(key, value);
      vaskd_log("%s unset in environment, setting to %s\n", key, value);
    }
    return;
  }
  if (object.type == LimitType::string) {
    if (env == nullptr) {
      vaskd_log("%s unset in environment, setting to %s\n", key, value);
      put(key, value);
    } else if (strcmp(env, value) != 0) {
      vaskd_log("Resetting %s to %s from %s in environment\n", key, value, env);
      put(key, value);
    }
    return;
  }
  const int ceiling = atoi(value);
  if (ceiling == 0) {
    vaskd_log("Invalid value <%s> in /etc/rinq.limits\n", value);
    return;
  }
  if (env == nullptr) {
    vaskd_log("%s unset in environment, setting to %d\n", key, ceiling);
    put(key, value);
  } else if (const int asked = atoi(env); asked > ceiling) {
    vaskd_log("Resetting %s to %d from %d in environment\n", key, ceiling, asked);
    put(key, value);
  }
}

void vaskd_limits_line(char* line)
{
  if (line[0] == '#' || line[0] == '!')
    return;
  const size_t key_length = strcspn(line, " \t=");
  const bool more = line[key_length] != '\0';
  char* key = vaskdstrtok(line, " \t=");
  if (key == nullptr || strcmp(key, "\n") == 0)
    return;
  const LimitObject* object = nullptr;
  for (const LimitObject& o : limit_objects)
    if (strcmp(key, o.key) == 0)
      object = &o;
  if (object == nullptr) {
    vaskd_log("Invalid object <%s> in /etc/rinq.limits\n", key);
    return;
  }
  char* value = line + key_length + (more ? 1 : 0);
  value += strspn(value, " \t=");
  value[strcspn(value, " \t\n")] = '\0';
  vaskd_limit_apply(*object, value);
}

void pm_vaskd_read_limits()
{
  FILE* f = fopen(PM_LIMITS_FILE, "re");
  if (f == nullptr) {
    vaskd_log("Couldn't open %s\n", PM_LIMITS_FILE);
    return;
  }
  vaskd_log("Processing %s...\n", PM_LIMITS_FILE);
  char line[LIMITS_LINE + 1];
  while (fgets(line, sizeof line, f) != nullptr)
    vaskd_limits_line(line);
  fclose(f);
}

// ---- Resource limits

const RlimitRow vaskd_rlimits[11] = {
    {RLIMIT_CPU, "cpu", RlimitRow::kept},         {RLIMIT_FSIZE, "fsize", RlimitRow::times_1024},
    {RLIMIT_DATA, "data", RlimitRow::times_1024}, {RLIMIT_STACK, "stack", RlimitRow::times_1024},
    {RLIMIT_CORE, "core", RlimitRow::core},       {RLIMIT_RSS, "rss", RlimitRow::times_1024},
    {RLIMIT_AS, "as", RlimitRow::kept},           {RLIMIT_LOCKS, "locks", RlimitRow::kept},
    {RLIMIT_MEMLOCK, "memlock", RlimitRow::kept}, {RLIMIT_NOFILE, "nofile", RlimitRow::kept},
    {RLIMIT_NPROC, "nproc", RlimitRow::kept},
};

bool vaskd_rlimit_adjust(const RlimitRow& row, rlim_t* soft, rlim_t hard)
{
  if (*soft == RLIM_INFINITY && hard != RLIM_INFINITY)
    *soft = hard;
  if (*soft == RLIM_INFINITY)
    return false;
  constexpr rlim_t CORE_DEFAULT = 1073740800; // 0x3ffffc00
  switch (row.rule) {
  case RlimitRow::times_1024:
    // A product that does not fit is no limit at all.
    *soft = *soft > (RLIM_INFINITY - 1) / 1024 ? RLIM_INFINITY : *soft * 1024;
    break;
  case RlimitRow::core:
    if (*soft == 0)
      *soft = CORE_DEFAULT;
    break;
  case RlimitRow::kept:
    break;
  }
  return hard != RLIM_INFINITY && *soft > hard;
}

void get_and_set_limits()
{
  for (const RlimitRow& row : vaskd_rlimits) {
    rlimit rl;
    if (getrlimit(row.resource, &rl) != 0)
      continue;
    rlim_t soft = rl.rlim_cur;
    if (vaskd_rlimit_adjust(row, &soft, rl.rlim_max))
      sayMessage(1, vaskd_cat, 660, row.name, static_cast<long long>(soft),
                 static_cast<long long>(rl.rlim_max));
    // A limit that cannot be set stays as it was.
    rl.rlim_cur = soft;
    setrlimit(row.resource, &rl);
  }
}

void log_limits(FILE* stream)
{
  if (stream == nullptr)
    return;
  static constexpr struct {
    int resource;
    const char* name;
  } lines[] = {
      {RLIMIT_CORE, "core"},
      {RLIMIT_RSS, "rss"},
      {RLIMIT_STACK, "stack"},
      {RLIMIT_DATA, "data segment"},
      {RLIMIT_CPU, "cpu time"},
      {RLIMIT_FSIZE, "file size"},
      {RLIMIT_AS, "process virtual memory"},
      {RLIMIT_MEMLOCK, "process virtual memory locked"},
      {RLIMIT_LOCKS, "process files locked"},
      {RLIMIT_NOFILE, "process opened files"},
      {RLIMIT_NPROC, "process forked process"},
  };
  for (const auto& l : lines) {
    rlimit rl{0, 0};
    getrlimit(l.resource, &rl);
    fprintf(stream, "vaskd child: %s limit is %lld, hard limit is %lld\n", l.name,
            static_cast<long long>(rl.rlim_cur), static_cast<long long>(rl.rlim_max));
  }
  fflush(stream);
}
