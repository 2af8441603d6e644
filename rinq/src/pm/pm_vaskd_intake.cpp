// The job description: keyword lines taken in the order they arrive.
//
// The text is cut in place the way the standard tokenizer cuts it: a
// keyword runs to the next blank, its value from there to the next
// newline, and a value's leading newlines are skipped. Every value is
// checked before it is kept; a refusal returns its message number and the
// caller reports it and ends. What the design leaves unguarded (task lists
// that do not match the task count, a required line missing, counts that
// run past the bytes present) is refused with message 551 and a text.
//
// The ENVC block replaces the environment through vaskd_install_job_env
// so that tests and the fuzz target can parse without touching their own.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pm_common.h"
#include "pm_common_cipher.h"
#include "pm_vaskd.h"

int nprocs = 0;
int newjob = 0;
int jobid = 0;
int num_masters = 0;
int num_tasks = 0;
vaskd_task* task_info = nullptr;
int load_ntbl = 0;
int ntbl_count_mpi = 0;
int ntbl_count_klep = 0;
int home_zvsec = 0;
int home_version = 0;
int mp_infolevel = 1;
int mpmd = 0;
int envc_installed = 0;
vaskd_job_values job;
std::string intake_refusal;
void (*vaskd_install_job_env)(std::vector<char*>& entries) = vaskd_install_environment;

namespace {

// Windows per task travel in 8 bits.
constexpr int MAX_NTBL_COUNT = 255;

// The keywords whose presence is checked after the last line.
enum Seen : unsigned {
  SEEN_HOMENAME = 1u << 0,
  SEEN_USERID = 1u << 1,
  SEEN_USERNAME = 1u << 2,
  SEEN_GROUPID = 1u << 3,
  SEEN_GROUPNAME = 1u << 4,
  SEEN_PWD = 1u << 5,
  SEEN_NPROCS = 1u << 6,
  SEEN_JOBID = 1u << 7,
  SEEN_TASKS = 1u << 8,
  SEEN_TASK_ENV = 1u << 9, // since the last TASKS
  SEEN_LIBPATH = 1u << 10,
  SEEN_LD_LIBRARY_PATH = 1u << 11,
};
unsigned seen = 0;

// A position in the text being cut.
struct Cursor {
  char* p;
  char* end;
};

// Whether a field between two delimiters in a row is returned (empty) or
// skipped.
enum class Empty { skipped, kept };

// Standard tokenizer with one delimiter: the token ends at the next one
// (cut to NUL), null at the end of the text. Leading delimiters are skipped
// unless empty fields are kept.
char* next_token(Cursor& c, char delim, Empty empty = Empty::skipped)
{
  while (empty == Empty::skipped && c.p < c.end && *c.p == delim)
    ++c.p;
  if (c.p >= c.end)
    return nullptr;
  char* start = c.p;
  while (c.p < c.end && *c.p != delim)
    ++c.p;
  if (c.p < c.end)
    *c.p++ = '\0';
  return start;
}

int refuse(const std::string& why)
{
  intake_refusal = "The job description from the home node cannot be used: " + why;
  return 551;
}

// atoi that cannot overflow: the decimal number at the start (white space
// and a sign allowed), held to the int range.
int read_int(const char* v)
{
  long long x = strtoll(v, nullptr, 10);
  if (x > INT_MAX)
    return INT_MAX;
  if (x < INT_MIN)
    return INT_MIN;
  return static_cast<int>(x);
}

void keep_text(char*& slot, const char* value)
{
  free(slot);
  slot = pm_strdup(value);
}

// A text keyword: kept, marked as seen and logged under its name.
int take_text(char*& slot, const char* value, unsigned bit, const char* name)
{
  keep_text(slot, value);
  seen |= bit;
  vaskd_log("%s: %s\n", name, slot);
  return 0;
}

void free_task_info()
{
  for (int i = 0; i < num_tasks && task_info != nullptr; ++i) {
    for (int k = 0; k < task_info[i].task_env_count; ++k)
      free(task_info[i].task_env[k]);
    free(task_info[i].task_env);
  }
  free(task_info);
  task_info = nullptr;
  num_tasks = 0;
}

vaskd_task* new_task_info(int n)
{
  auto* t = static_cast<vaskd_task*>(pm_calloc(static_cast<size_t>(n), sizeof(vaskd_task)));
  for (int i = 0; i < n; ++i) {
    int32_t* pipes[] = {t[i].stdin_pipe, t[i].stdout_pipe, t[i].stderr_pipe,
                        t[i].cntl_to_task_pipe, t[i].cntl_from_task_pipe};
    for (int32_t* p : pipes)
      p[0] = p[1] = -1;
    t[i].forked_pid = -1;
    t[i].msg_passing_pid = -1;
  }
  return t;
}

// ---- Keyword handlers: 0, or the refusal message number.

int take_homename(char* v, Cursor&) { return take_text(job.homename, v, SEEN_HOMENAME, "HOMENAME"); }

int take_userid(char* v, Cursor&)
{
  bool ok = vaskd_number_rule(v, &job.userid);
  seen |= SEEN_USERID;
  vaskd_log("USERID: %d\n", job.userid);
  return ok ? 0 : 236;
}

// The cipher key is HOMENAME's first bytes and USERID: both must be in.
bool key_known() { return (seen & SEEN_HOMENAME) && (seen & SEEN_USERID); }

int take_username(char* v, Cursor&)
{
  if (!key_known())
    return refuse("USERNAME comes before HOMENAME and USERID");
  int n = static_cast<int>(strlen(v) / 2);
  auto* name = static_cast<unsigned char*>(pm_malloc(static_cast<size_t>(n) + 1));
  Decode(name, v, n);
  if (n > 0)
    pmb2b(name, job.homename, job.userid, 0, n);
  name[n] = '\0';
  free(job.username);
  job.username = reinterpret_cast<char*>(name);
  seen |= SEEN_USERNAME;
  vaskd_log("USERNAME: %s\n", job.username);
  return 0;
}

int take_groupid(char* v, Cursor&)
{
  if (!key_known())
    return refuse("GROUPID comes before HOMENAME and USERID");
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(v, &end, 16);
  const char* first = v + strspn(v, " \t\n\v\f\r");
  // strtoull would take a minus sign and negate.
  if (end == v || errno == ERANGE || x > UINT32_MAX || *first == '-')
    return 238;
  unsigned char b[4] = {static_cast<unsigned char>(x), static_cast<unsigned char>(x >> 8),
                        static_cast<unsigned char>(x >> 16), static_cast<unsigned char>(x >> 24)};
  pmb2b(b, job.homename, job.userid, 0, 4);
  uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  int32_t g = static_cast<int32_t>(u);
  if (g < 0)
    return 238;
  job.groupid = g;
  seen |= SEEN_GROUPID;
  vaskd_log("GROUPID: %d\n", job.groupid);
  return 0;
}

int take_groupname(char* v, Cursor&) { return take_text(job.groupname, v, SEEN_GROUPNAME, "GROUPNAME"); }

int take_pwd(char* v, Cursor&) { return take_text(job.pwd, v, SEEN_PWD, "PWD"); }

int take_priority(char* v, Cursor&)
{
  job.priority = read_int(v);
  vaskd_log("PRIORITY: %d\n", job.priority);
  return job.priority == 0 && v[0] != '0' ? 632 : 0;
}

int take_afstoken(char*, Cursor&) { return 0; }

int take_keyonhome(char* v, Cursor&)
{
  vaskd_log("KEYONHOME: %d\n", read_int(v));
  return 0;
}

// One environment entry "LEN TEXT\n": LEN counts the text and its NUL; the
// text may hold newlines and is rebuilt line by line. A first line longer
// than LEN-1 is kept whole. When the entry ends with a newline of its own,
// the line end behind it is still to be taken, so that the next keyword
// starts clean.
int take_env_entry(Cursor& c, std::string& text)
{
  char* len_text = next_token(c, ' ');
  int len = 0;
  if (len_text == nullptr || !vaskd_number_rule(len_text, &len) || len < 1)
    return 244;
  const size_t want = static_cast<size_t>(len) - 1;
  text.clear();
  if (want == 0) {
    if (c.p < c.end && *c.p == '\n')
      ++c.p;
    return 0;
  }
  char* line = next_token(c, '\n', Empty::kept);
  if (line == nullptr)
    return 244;
  text = line;
  while (text.size() < want) {
    text += '\n';
    if (text.size() == want) {
      if (c.p < c.end && *c.p == '\n')
        ++c.p;
      return 0;
    }
    line = next_token(c, '\n', Empty::kept);
    if (line == nullptr)
      return 244; // the entry runs past the end of the description
    text += line;
  }
  return 0;
}

int take_envc(char* v, Cursor& c)
{
  int n = 0;
  if (!vaskd_number_rule(v, &n))
    return 633;
  vaskd_log("ENVC recv'd\n");
  vaskd_log("envc: %d\n", n);
  // Every entry takes at least two bytes: a count beyond that cannot be.
  if (n > (c.end - c.p) / 2)
    return 633;
  vaskd_log("envc is %d\n", n);
  std::vector<char*> entries;
  entries.reserve(static_cast<size_t>(n));
  std::string text;
  for (int i = 0; i < n; ++i) {
    int r = take_env_entry(c, text);
    if (r != 0) {
      for (char* e : entries)
        free(e);
      return r;
    }
    entries.push_back(pm_strdup(text.c_str()));
    vaskd_log("env[%d] = %s\n", i, entries.back());
  }
  vaskd_install_job_env(entries);
  envc_installed = 1;
  return 0;
}

int take_vaskdlog(char* v, Cursor&)
{
  bool ok = vaskd_number_rule(v, &job.vaskdlog);
  vaskd_log("VASKDLOG: %d\n", job.vaskdlog);
  return ok ? 0 : 634;
}

int take_nprocs(char* v, Cursor&)
{
  bool ok = vaskd_number_rule(v, &nprocs);
  seen |= SEEN_NPROCS;
  vaskd_log("NPROCS: %d\n", nprocs);
  return ok && nprocs <= VASKD_MAX_PROCS ? 0 : 635;
}

int take_load_ntbl(char* v, Cursor& c)
{
  char* klep = next_token(c, '\n');
  load_ntbl = 1;
  ntbl_count_mpi = read_int(v);
  ntbl_count_klep = klep != nullptr ? read_int(klep) : 0;
  vaskd_log("LOAD_NTBL: %d %d\n", ntbl_count_mpi, ntbl_count_klep);
  if (ntbl_count_mpi < 0 || ntbl_count_mpi > MAX_NTBL_COUNT || ntbl_count_klep < 0 ||
      ntbl_count_klep > MAX_NTBL_COUNT)
    return refuse("the LOAD_NTBL window counts are out of range");
  return 0;
}

int take_newjob(char* v, Cursor&)
{
  bool ok = vaskd_number_rule(v, &newjob);
  vaskd_log("NEWJOB: %d\n", newjob);
  return ok ? 0 : 636;
}

int take_libpath(char* v, Cursor&) { return take_text(job.libpath, v, SEEN_LIBPATH, "LIBPATH"); }

int take_ld_library_path(char* v, Cursor&) { return take_text(job.ld_library_path, v, SEEN_LD_LIBRARY_PATH, "LD_LIBRARY_PATH"); }

int take_version(char* v, Cursor&)
{
  home_version = read_int(v);
  vaskd_log("VERSION (of home node): %d\n", home_version);
  return 0;
}

// "n:id1:...:idn": the k-th id to the k-th record.
int take_tasks(char* v, Cursor&)
{
  vaskd_log("TASKS: %s\n", v);
  Cursor vc{v, v + strlen(v)};
  char* count = next_token(vc, ':', Empty::kept);
  int n = 0;
  if (count == nullptr || !vaskd_number_rule(count, &n) || n < 1 || n > VASKD_MAX_PROCS)
    return refuse("the TASKS count is not between 1 and 16384");
  free_task_info();
  task_info = new_task_info(n);
  num_tasks = n;
  vaskd_log("Total number of tasks is %d\n", num_tasks);
  for (int k = 0; k < n; ++k) {
    // Every id but the last ends at the next colon, the last takes the rest.
    char* id = k + 1 < n ? next_token(vc, ':', Empty::kept) : (vc.p < vc.end ? vc.p : nullptr);
    if (k + 1 == n)
      vc.p = vc.end;
    int value = 0;
    if (id == nullptr || !vaskd_number_rule(id, &value))
      return refuse("the TASKS line holds fewer task ids than its count");
    task_info[k].taskid = value;
    vaskd_log("Task id for task %d is %d \n", k + 1, value);
  }
  seen = (seen | SEEN_TASKS) & ~SEEN_TASK_ENV;
  return 0;
}

// Per task in order: "id:count" and count items, all blank-separated.
int take_task_env(char* v, Cursor&)
{
  vaskd_log("TASK_ENV: %s\n", v);
  if (num_tasks == 0)
    return refuse("TASK_ENV comes without a TASKS line");
  Cursor vc{v, v + strlen(v)};
  for (int k = 0; k < num_tasks; ++k) {
    vaskd_task& t = task_info[k];
    for (int i = 0; i < t.task_env_count; ++i)
      free(t.task_env[i]);
    free(t.task_env);
    t.task_env = nullptr;
    t.task_env_count = 0;

    char* group = next_token(vc, ' ');
    if (group == nullptr)
      return refuse("the TASK_ENV line holds fewer groups than the TASKS line has tasks");
    char* colon = strchr(group, ':');
    int count = 0;
    if (colon == nullptr || !vaskd_number_rule(colon + 1, &count) || count <= 0)
      return 701;
    // Every item takes at least two bytes.
    if (count > (vc.end - vc.p + 1) / 2)
      return refuse("a TASK_ENV group announces more items than the line holds");
    vaskd_log("Number of environment variables is %d\n", count);
    vaskd_log("Environment specific data for task %d, task id %d :\n", k + 1, t.taskid);
    t.task_env = static_cast<char**>(pm_calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    for (int i = 0; i < count; ++i) {
      char* item = next_token(vc, ' ');
      if (item == nullptr)
        return refuse("a TASK_ENV group holds fewer items than its count");
      t.task_env[i] = pm_strdup(item);
      t.task_env_count = i + 1;
      vaskd_log(" -- %s \n", item);
    }
  }
  if (next_token(vc, ' ') != nullptr)
    return refuse("the TASK_ENV line holds more groups than the TASKS line has tasks");
  seen |= SEEN_TASK_ENV;
  return 0;
}

void rename_log_for_job()
{
  char name[VASKD_PATH_MAX];
  snprintf(name, sizeof name, VASKD_LOG_BY_JOB, jobid, my_taskid);
  if (rename(vaskd_logfile_name, name) == 0)
    strcpy(vaskd_logfile_name, name);
  else
    vaskd_log("Unable to rename vaskd log file, errno is %d", errno);
}

int take_jobid(char* v, Cursor&)
{
  int value = 0;
  if (!vaskd_number_rule(v, &value))
    return 640;
  jobid = value;
  seen |= SEEN_JOBID;
  vaskd_log("JOBID: %d\n", jobid);
  if (!rum && vaskdlog)
    rename_log_for_job();
  return 0;
}

int take_masters(char* v, Cursor&)
{
  num_masters = read_int(v);
  vaskd_log("MASTERS: %d\n", num_masters);
  return 0;
}

int take_seconhome(char* v, Cursor&)
{
  if (read_int(v) != 0)
    home_zvsec = 1;
  return 0;
}

struct KeywordRow {
  const char* keyword;
  int (*take)(char* value, Cursor& rest);
};

constexpr KeywordRow keywords[] = {
    {"HOMENAME", take_homename},
    {"USERID", take_userid},
    {"USERNAME", take_username},
    {"GROUPID", take_groupid},
    {"GROUPNAME", take_groupname},
    {"PWD", take_pwd},
    {"PRIORITY", take_priority},
    {"AFSTOKEN", take_afstoken},
    {"KEYONHOME", take_keyonhome},
    {"ENVC", take_envc},
    {"VASKDLOG", take_vaskdlog},
    {"NPROCS", take_nprocs},
    {"LOAD_NTBL", take_load_ntbl},
    {"NEWJOB", take_newjob},
    {"LIBPATH", take_libpath},
    {"LD_LIBRARY_PATH", take_ld_library_path},
    {"VERSION", take_version},
    {"TASKS", take_tasks},
    {"TASK_ENV", take_task_env},
    {"JOBID", take_jobid},
    {"MASTERS", take_masters},
    {"SECONHOME", take_seconhome},
};

const KeywordRow* find_keyword(const char* k)
{
  for (const KeywordRow& row : keywords)
    if (strcmp(row.keyword, k) == 0)
      return &row;
  return nullptr;
}

bool is_yes(const char* name, const char* word)
{
  const char* v = getenv(name);
  return v != nullptr && strcasecmp(v, word) == 0;
}

// What the rest of the daemon relies on once the last line is in.
int check_description()
{
  static const struct {
    unsigned bit;
    const char* keyword;
  } required[] = {
      {SEEN_HOMENAME, "HOMENAME"}, {SEEN_USERID, "USERID"},       {SEEN_USERNAME, "USERNAME"},
      {SEEN_GROUPID, "GROUPID"},   {SEEN_GROUPNAME, "GROUPNAME"}, {SEEN_PWD, "PWD"},
      {SEEN_NPROCS, "NPROCS"},     {SEEN_JOBID, "JOBID"},
  };
  for (const auto& r : required)
    if ((seen & r.bit) == 0)
      return refuse(std::string("it has no ") + r.keyword + " line");
  // A first start under the checkpoint product gets the common lines only;
  // its re-executed self gets the tasks.
  bool tasks_here = rum || !snav_ckpt_enabled;
  if (tasks_here && (seen & SEEN_TASKS) == 0)
    return refuse("it has no TASKS line");
  if ((seen & SEEN_TASKS) != 0 && (seen & SEEN_TASK_ENV) == 0)
    return refuse("it has no TASK_ENV line behind its TASKS line");
  if ((seen & SEEN_TASKS) == 0)
    return 0;
  if (num_tasks > nprocs)
    return refuse("the TASKS line names more tasks than NPROCS");
  std::vector<bool> taken(static_cast<size_t>(nprocs), false);
  for (int k = 0; k < num_tasks; ++k) {
    int id = task_info[k].taskid;
    if (id < 0 || id >= nprocs)
      return refuse("task id " + std::to_string(id) + " is not below NPROCS");
    if (taken[static_cast<size_t>(id)])
      return refuse("task id " + std::to_string(id) + " appears twice in TASKS");
    taken[static_cast<size_t>(id)] = true;
  }
  return 0;
}

} // namespace

bool vaskd_number_rule(const char* value, int* out)
{
  *out = read_int(value);
  return !(*out <= 0 && value[0] != '0');
}

void Decode(unsigned char* out, const char* hex, int n)
{
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return c - '0';
  };
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
}

char* vaskdstrtok(char* text, const char* delimiters)
{
  static char* saved = nullptr;
  if (text != nullptr)
    saved = text;
  if (saved == nullptr || *saved == '\0')
    return nullptr;
  char* start = saved;
  size_t n = strcspn(saved, delimiters);
  if (saved[n] == '\0') {
    saved += n;
    return start;
  }
  saved[n] = '\0';
  saved += n + 1;
  return start;
}

int pm_vaskd_parse_initial_data(char* text)
{
  Cursor c{text, text + strlen(text)};
  static char empty[1];
  while (char* keyword = next_token(c, ' ')) {
    char* value = next_token(c, '\n');
    const KeywordRow* row = find_keyword(keyword);
    if (row == nullptr)
      continue;
    empty[0] = '\0';
    int r = row->take(value != nullptr ? value : empty, c);
    if (r != 0)
      return r;
  }

  snav_ckpt_enabled = is_yes("CHECKPOINT", "yes");
  const char* info = getenv("MP_INFOLEVEL");
  mp_infolevel = info != nullptr ? read_int(info) : 1;
  pm_set_msglevels(mp_infolevel);
  vaskd_log("Initial data msg received and parsed\n");
  vaskd_log("Info level = %d\n", mp_infolevel);
  mpmd = is_yes("MP_PGMMODEL", "MPMD");
  return check_description();
}

void vaskd_intake_reset()
{
  free_task_info();
  char** texts[] = {&job.homename, &job.username, &job.groupname, &job.pwd, &job.libpath,
                    &job.ld_library_path};
  for (char** t : texts) {
    free(*t);
    *t = nullptr;
  }
  job = vaskd_job_values{};
  seen = 0;
  nprocs = newjob = jobid = num_masters = 0;
  load_ntbl = ntbl_count_mpi = ntbl_count_klep = 0;
  home_zvsec = home_version = 0;
  mp_infolevel = 1;
  mpmd = snav_ckpt_enabled = envc_installed = 0;
  intake_refusal.clear();
}
