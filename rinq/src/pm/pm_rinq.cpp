// The launcher's entry: start-up, the job-step loop and the debugger attach
// file.
//
// Order matters: the reserve block comes first so that every later
// allocation failure can report; LANG and NLSPATH get their defaults before
// the catalog is opened; the checkpoint switches are settled before the
// saved-environment script captures the environment; MP_I_SAVED_ENV and
// MP_I_SAVED_ARGV are exported after the script, so it does not hold them.
// Every end after flag parsing goes through pm_exit.
#include "pm_rinq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pm_alloc.h"
#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_command.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_respond.h"
#include "pm_respond_attach.h"

int ckpt_ev_set = 0;
int stdin_is_pipe = 0;
int stdout_is_pipe = 0;
int stdin_is_terminal = 0;
int rum = 0;
int snav_jobid = 0;
int saved_argc = 0;
char** saved_argv_vector = nullptr;
char* saved_argv = nullptr;
char mp_program_name[256];
std::string mp_program_name_full;
int mp_program_name_supplied = 0;
TaskHost* nodes = nullptr;
int32_t* sockfd = nullptr;
int32_t* active = nullptr;
int32_t* state = nullptr;
int32_t* state_mask = nullptr;
int32_t* context_mask = nullptr;
volatile sig_atomic_t pm_respond_flag = 0;
int attach_file_error = 0;
int kav_dbg_pids_valid = 0;

uint32_t* kav_dbg_hosts = nullptr;
int* kav_dbg_pids = nullptr;
int* kav_dbg_executables = nullptr;
int* kav_dbg_ckpt_vaskd = nullptr;
int** kav_dbg_task_pipefds = nullptr;
int kav_dbg_task_pipecnt = 5;
char** kav_dbg_task_rstfiles = nullptr;
int* kav_dbg_task_ckpterrnos = nullptr;
int* kav_dbg_task_rsterrnos = nullptr;
int* kav_dbg_Sy_errors = nullptr;
int* kav_dbg_Xtnd_errors = nullptr;
int* kav_dbg_error_lens = nullptr;
char** kav_dbg_error_data = nullptr;

namespace {

bool is_yes(const char* v) { return v != nullptr && strcasecmp(v, "yes") == 0; }

bool is_fifo(int fd)
{
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A value for the Korn shell inside single quotes: every ' becomes '\''.
std::string ksh_quote(const char* v)
{
  std::string out = "'";
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  }
  out += "'";
  return out;
}

bool write_all(int fd, const std::string& s) { return pm_write_all(fd, s.data(), s.size()); }

template <class T>
T* table(int n)
{
  return static_cast<T*>(pm_calloc(static_cast<size_t>(n), sizeof(T)));
}

// Frees the previous step's debugger tables and allocates this step's.
void alloc_debugger_tables(int n)
{
  if (kav_dbg_task_pipefds != nullptr) {
    for (int t = 0; t < n; ++t)
      free(kav_dbg_task_pipefds[t]);
  }
  if (kav_dbg_task_rstfiles != nullptr) {
    for (int t = 0; t < n; ++t)
      free(kav_dbg_task_rstfiles[t]);
  }
  free(kav_dbg_hosts);
  free(kav_dbg_pids);
  free(kav_dbg_executables);
  free(kav_dbg_ckpt_vaskd);
  free(kav_dbg_task_pipefds);
  free(kav_dbg_task_rstfiles);
  free(kav_dbg_task_ckpterrnos);
  free(kav_dbg_task_rsterrnos);
  free(kav_dbg_Sy_errors);
  free(kav_dbg_Xtnd_errors);
  free(kav_dbg_error_lens);
  free(kav_dbg_error_data);
  kav_dbg_hosts = table<uint32_t>(n);
  kav_dbg_pids = table<int>(n);
  kav_dbg_executables = table<int>(n);
  kav_dbg_ckpt_vaskd = table<int>(n);
  kav_dbg_task_pipefds = table<int*>(n);
  kav_dbg_task_rstfiles = table<char*>(n);
  for (int t = 0; t < n; ++t) {
    kav_dbg_task_pipefds[t] = table<int>(kav_dbg_task_pipecnt);
    kav_dbg_task_rstfiles[t] = table<char>(4096);
  }
  kav_dbg_task_ckpterrnos = table<int>(n);
  kav_dbg_task_rsterrnos = table<int>(n);
  kav_dbg_Sy_errors = table<int>(n);
  kav_dbg_Xtnd_errors = table<int>(n);
  kav_dbg_error_lens = table<int>(n);
  kav_dbg_error_data = table<char*>(n);
}

[[noreturn]] void show_manual_page()
{
  if (access(RINQ_MAN_PAGE, F_OK) != 0) {
    sayMessage(2, rinq_cat, 2);
    exit(1);
  }
  const char* pager = getenv("PAGER");
  std::string cmd = pager != nullptr ? std::string(pager) + " " : std::string("/usr/bin/more -c ");
  cmd += RINQ_MAN_PAGE;
  int rc = system(cmd.c_str());
  (void)rc;
  exit(0);
}

} // namespace

std::string pm_attach_file_name()
{
  char name[64];
  snprintf(name, sizeof name, RINQ_ATTACH_FILE, rum ? snav_jobid : static_cast<int>(getpid()));
  return name;
}

int pm_write_saved_env(const char* path, char** env)
{
  int fd = pm_create_fixed_file(path, 0700);
  if (fd < 0)
    return errno;
  std::string s = "#!/bin/ksh\n";
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    // The whole entry in single quotes: whatever the name or the value
    // holds stays data when the script runs.
    s += "export " + ksh_quote(*e) + "\n";
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    cwd[0] = '\0';
  s += "cd " + ksh_quote(cwd) + "\n";
  s += "$*\n";
  int err = write_all(fd, s) ? 0 : errno;
  if (close(fd) != 0 && err == 0)
    err = errno;
  return err;
}

// ---- pm_collect ----------------------------------------------------------

namespace {

std::vector<std::string> split_lines(const char* p, int len)
{
  std::vector<std::string> out;
  std::string cur;
  for (int i = 0; i < len; ++i) {
    if (p[i] == '\0')
      break;
    if (p[i] == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += p[i];
    }
  }
  if (!cur.empty())
    out.push_back(cur);
  return out;
}

bool parse_number(const std::string& s, long& v)
{
  if (s.empty())
    return false;
  char* end;
  errno = 0;
  v = strtol(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

int attach_budget_ms()
{
  const char* gang = getenv("GANG_SCHEDULER");
  if (gang != nullptr && strcmp(gang, "enabled") == 0)
    return -1;
  const char* t = getenv("MP_TIMEOUT");
  int secs = t != nullptr ? atoi(t) : 0;
  if (secs < 1)
    secs = 150;
  return secs * 1000;
}

long now_ms()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A message is buffered for fd, or its socket has bytes. A probe that
// never waits, so not pm_wait: no signal can be held up by it.
bool readable_now(int fd)
{
  if (pm_SSM_buffered(fd))
    return true;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Per task of the current step: its start-up report arrived.
std::vector<char> attach_reported;

} // namespace

bool pm_collect_missed_a_task_that_never_ran()
{
  for (size_t t = 0; t < attach_reported.size() && static_cast<int>(t) < mp_procs; ++t)
    if (!attach_reported[t] && exited_r.flags[t] == 0)
      return true;
  return false;
}

namespace {

// What the collection keeps across its passes.
struct Collection {
  int n = 0;
  int budget = -1; // milliseconds; -1 no limit
  long start = 0;
  std::vector<int> reported;
  // Sockets that failed a read are not watched again: their stream is lost.
  std::vector<int> failed_fds;
  int count = 0;

  bool failed(int s) const
  {
    return std::find(failed_fds.begin(), failed_fds.end(), s) != failed_fds.end();
  }
};

// Removes a stale attach file, creates it afresh and writes its head (the
// version line and a zero task count). The descriptor, or -1 reported.
int open_attach_file(const std::string& name, int n)
{
  if (FILE* old = fopen(name.c_str(), "re")) {
    fclose(old);
    unlink(name.c_str());
  }
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) {
    sayMessage(1, rinq_cat, 407, name);
    attach_file_error = 1;
    return -1;
  }
  fchmod(fd, 0444);
  pm_attach_reset(n);
  write_all(fd, pm_attach_text(n, 0));
  return fd;
}

// The connections of the tasks whose reports are still awaited, each once.
std::vector<pollfd> wait_set(const Collection& c)
{
  std::vector<pollfd> watch;
  for (int j = 0; j < c.n; ++j) {
    if (c.reported[static_cast<size_t>(j)])
      continue;
    int s = sockfd[j];
    if (s < 0 || c.failed(s))
      continue;
    bool seen = false;
    for (auto& p : watch)
      seen = seen || p.fd == s;
    if (!seen)
      watch.push_back({s, POLLIN, 0});
  }
  return watch;
}

enum class Woken {
  ready, // watch holds what the wait found
  again, // nothing to read: wait again
  ended, // the collection ends (reported)
};

// The wait for reports within the budget.
Woken wait_for_reports(const Collection& c, std::vector<pollfd>& watch)
{
  const int n = c.n;
  int wait = -1;
  if (c.budget >= 0) {
    long left = c.budget - (now_ms() - c.start);
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
  // The daemon connections are read through their buffers (the
  // partition-manager loop does so too): a message already buffered is
  // ready without a wait. The self-pipe wakes the wait for a signal that
  // came just before it.
  const int r = pm_wait(watch.data(), static_cast<int>(watch.size()), wait,
                        PM_WAIT_SIGNAL_PIPE | PM_WAIT_CARRY_OUT | PM_WAIT_BUFFERED |
                            PM_WAIT_TERMINATE_ENDS);
  if (r < 0 && errno == EINTR) {
    if (pm_terminate) {
      pm_timeout(pm_timeout_per_task(TO_ACK_SIGNAL), n, c.reported.data(), nodes);
      return Woken::ended;
    }
    return Woken::again;
  }
  if (r < 0) {
    sayMessage(2, rinq_cat, 415);
    sayMessage(2, rinq_cat, 551, strerror(errno));
    return Woken::ended;
  }
  if (r == 0 && !pm_terminate) {
    if (c.budget >= 0 && now_ms() - c.start >= c.budget) {
      pm_timeout(pm_timeout_per_task(TO_ACK_WAIT), n, c.reported.data(), nodes);
      return Woken::ended;
    }
    return Woken::again;
  }
  if (pm_terminate) {
    pm_timeout(pm_timeout_per_task(TO_ACK_SIGNAL), n, c.reported.data(), nodes);
    return Woken::ended;
  }
  return Woken::ready;
}

// One message from task j's connection s: 1 its start-up report (taken),
// 0 something else (reported or printed; the task is still awaited), -1
// the collection ends.
int take_report(Collection& c, int j, int s)
{
  const int n = c.n;
  char* payload = nullptr;
  int len = 0, type = 0, src = 0, dst = 0;
  int rc = pm_SSM_read_buffered(s, &payload, &len, &type, &src, &dst);
  if (pm_terminate) {
    free(payload);
    pm_timeout(pm_timeout_per_task(TO_READ_SIGNAL), n, c.reported.data(), nodes);
    return -1;
  }
  if (rc != 0) {
    sayMessage(2, rinq_cat, 417, nodes[j].host, rc);
    if (rc == -1)
      return rc;
    max_errcode = std::max(max_errcode, rc);
    c.failed_fds.push_back(s);
    return 0;
  }
  if (type == SSM_ERROR && len > 0) {
    // A daemon's warning between reports is its standard error.
    std::string text(payload, strnlen(payload, static_cast<size_t>(len)));
    if (!text.empty())
      write_all(2, text + "\n");
    free(payload);
    return 0;
  }
  if (len == 0 || type != SSM_ATTACH_DATA) {
    sayMessage(2, rinq_cat, 554, src, type, payload != nullptr ? payload : "");
    max_errcode = std::max(max_errcode, 1);
    free(payload);
    return 0;
  }
  std::vector<std::string> f = split_lines(payload, len);
  long task = -1;
  if (f.size() < 6 || !parse_number(f[0], task)) {
    // Not a start-up report at all: like a message of another type.
    sayMessage(2, rinq_cat, 554, src, type, payload);
    max_errcode = std::max(max_errcode, 1);
    free(payload);
    return 0;
  }
  if (task != src || task < 0 || task >= n) {
    payload[len - 1] = '\0';
    sayMessage(2, rinq_cat, 418, payload);
    max_errcode = std::max(max_errcode, 1);
  } else {
    const size_t t = static_cast<size_t>(task);
    pm_attach_keep(static_cast<int>(task), f[3].c_str(), f[4].c_str(), f[5].c_str());
    long pid = 0;
    parse_number(f[3], pid);
    kav_dbg_pids[t] = static_cast<int>(pid);
    kav_dbg_hosts[t] = inet_addr(f[1].c_str());
  }
  free(payload);
  return 1;
}

// The reports the wait found, in task order. -1 ends the collection.
int read_reports(Collection& c, const std::vector<pollfd>& watch)
{
  std::vector<int> ready;
  for (auto& p : watch)
    if (p.revents != 0 || pm_SSM_buffered(p.fd))
      ready.push_back(p.fd);

  for (int j = 0; j < c.n; ++j) {
    const int s = sockfd[j];
    if (c.reported[static_cast<size_t>(j)] ||
        std::find(ready.begin(), ready.end(), s) == ready.end() || c.failed(s))
      continue;
    // Two tasks of one daemon share its socket: read only while a message
    // is there, never block on a report that has not been sent.
    if (!readable_now(s))
      continue;
    const int got = take_report(c, j, s);
    if (got < 0)
      return -1;
    if (got == 0)
      continue;
    c.reported[static_cast<size_t>(j)] = 1;
    attach_reported[static_cast<size_t>(j)] = 1;
    ++c.count;
  }
  return 0;
}

// The whole file: the head with the task count, then the tasks' lines.
void write_attach_file(int fd, const std::string& name, const Collection& c)
{
  const std::string out = pm_attach_text(c.n, c.n);
  lseek(fd, 0, SEEK_SET);
  if (ftruncate(fd, 0) != 0 || !write_all(fd, out))
    _sayDebug_noX(1, "pm_collect: writing %s failed: %s", name.c_str(), strerror(errno));
}

} // namespace

int pm_collect()
{
  const int n = mp_procs;
  attach_reported.assign(static_cast<size_t>(n), 1);
  const std::string name = pm_attach_file_name();
  const int fd = open_attach_file(name, n);
  if (fd < 0)
    return -1;

  Collection c;
  c.n = n;
  c.budget = attach_budget_ms();
  c.start = now_ms();
  c.reported.assign(static_cast<size_t>(n), 0);
  attach_reported.assign(static_cast<size_t>(n), 0);

  while (c.count < n) {
    std::vector<pollfd> watch = wait_set(c);
    const Woken w = wait_for_reports(c, watch);
    if (w == Woken::ended)
      return -1;
    if (w == Woken::again)
      continue;
    if (read_reports(c, watch) != 0)
      return -1;
  }

  kav_dbg_pids_valid = 1;
  write_attach_file(fd, name, c);
  close(fd);
  return 0;
}

// ---- main ------------------------------------------------------------------

namespace {

// The reserve block first, then LANG and NLSPATH defaults before the
// catalog is opened, then the catalog and the message destination.
void open_catalog()
{
  free_when_memory_exhausted = malloc(PM_RESERVE_SIZE);
  if (free_when_memory_exhausted == nullptr)
    pm_out_of_memory(__FILE__, __LINE__);
  if (getenv("LANG") == nullptr)
    pm_putenv("LANG", "C");
  if (getenv("NLSPATH") == nullptr)
    pm_putenv("NLSPATH", "/usr/share/locale/%L/%N");
  if (const char* s = getenv("MP_RINQ_SLEEP")) {
    fprintf(stderr, "RINQ about to sleep in main() for %s seconds...\n", s);
    fflush(stderr);
    sleep(static_cast<unsigned>(atoi(s)));
  }
  rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
  pm_oom_catalog = rinq_cat;
  stdin_is_terminal = isatty(0);
  setMessageDestination_noX(MSG_DEST_STDERR, 2);
}

// The checkpoint switches, the batch mode and the checkpoint product's job.
void settle_checkpoint_switches()
{
  if (getenv("MP_S_ALLOW_CORVANE") == nullptr && is_yes(getenv("CHECKPOINT")))
    pm_putenv("CHECKPOINT", "no");
  if (is_yes(getenv("CHECKPOINT"))) {
    ckpt_ev_set = 1;
    if (is_fifo(0)) {
      pm_putenv("MP_I_STDIN_PIPE", "1");
      stdin_is_pipe = 1;
    }
    if (is_fifo(1)) {
      pm_putenv("MP_I_STDOUT_PIPE", "1");
      stdout_is_pipe = 1;
    }
  } else {
    sayMessage(0, rinq_cat, 73);
  }
  if (is_yes(getenv("BEXLABATCH")))
    mp_batch = 1;
  if (const char* j = getenv("SNAV_JOBID")) {
    rum = 1;
    snav_jobid = atoi(j);
  } else {
    rum = 0;
    if (mp_batch) {
      ckpt_ev_set = 0;
      pm_putenv("CHECKPOINT", "no");
    }
  }
}

// The checkpoint files' names and the saved-environment script (when the
// job can be checkpointed), then MP_I_SAVED_ENV and MP_I_SAVED_ARGV, after
// the script so that it does not hold them.
void save_environment(int argc, char** argv)
{
  char script[64] = "";
  if (ckpt_ev_set && !rum) {
    const int pid = static_cast<int>(getpid());
    char v[64];
    snprintf(v, sizeof v, "/tmp/.rinq.%d.rstdat", pid);
    pm_putenv("MP_I_RINQ_DATFILE", v);
    snprintf(v, sizeof v, "/tmp/.rinq.%d.map", pid);
    pm_putenv("MP_I_RINQ_MAPFILE", v);
    snprintf(v, sizeof v, "/tmp/.rinq.%d.hosts", pid);
    pm_putenv("MP_I_RINQ_HFILE", v);
    snprintf(v, sizeof v, "/tmp/.rinq.%d.jcf", pid);
    pm_putenv("MP_I_RINQ_JCFFILE", v);
    snprintf(script, sizeof script, RINQ_SAVED_ENV_FILE, pid);
    if (int err = pm_write_saved_env(script, environ); err != 0) {
      sayMessage(2, rinq_cat, 768, script, err);
      pm_exit(1);
    }
  }
  pm_putenv("MP_I_SAVED_ENV", script);

  saved_argc = argc;
  // Flag parsing removes words from argv; the hand-over to the checkpoint
  // product needs the command line as it was.
  saved_argv_vector = static_cast<char**>(pm_calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  for (int i = 0; i < argc; ++i)
    saved_argv_vector[i] = pm_strdup(argv[i]);
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    if (i > 0)
      joined += ' ';
    joined += argv[i];
  }
  saved_argv = pm_strdup(joined.c_str());
  pm_putenv("MP_I_SAVED_ARGV", saved_argv);
}

// The program name when the first argument is not a flag (taken out of
// the arguments), "-h" alone shows the manual page; then the flags.
void parse_arguments(int& argc, char** argv)
{
  if (argc < 2 || argv[1][0] == '-') {
    mp_program_name_supplied = 0;
    if (argc >= 2 && strcmp(argv[1], "-h") == 0)
      show_manual_page();
  } else {
    mp_program_name_full = argv[1];
    snprintf(mp_program_name, sizeof mp_program_name, "%s", argv[1]);
    mp_program_name_supplied = 1;
    int pos = 1;
    pm_delete_arg(1, &pos, &argc, &argc, argv);
  }

  const int status = pm_parse_args(&argc, argv, 1);
  if (status != 0) {
    _sayDebug_noX(1, "Non-zero status %d returned from pm_parse_args", status);
    pm_exit(status);
  }
}

// The per-task tables. A task count above the launcher's limit is refused
// by the allocation with its own message; the tables made before that
// check never need more entries than the limit and one.
void make_task_tables()
{
  const int n = std::min(mp_procs, PM_MAX_TASKS + 1);
  if (nodes == nullptr)
    nodes = table<TaskHost>(n);
  if (sockfd == nullptr)
    sockfd = table<int32_t>(n);
  if (active == nullptr)
    active = table<int32_t>(n);
  if (state == nullptr)
    state = table<int32_t>(n);
  if (state_mask == nullptr)
    state_mask = table<int32_t>(n);
  if (context_mask == nullptr)
    context_mask = table<int32_t>(n);
}

// The command strings of a step; returns only when the tasks were started.
void start_step(bool first, int argc, char** argv)
{
  int rc = pm_command(mp_cmdfile, argc, argv);
  // A terminating signal also ends the command input: it is a failure,
  // not the normal end of the input.
  if (pm_terminate)
    pm_exit(-1);
  if (rc == 1) {
    sayMessage(0, rinq_cat, 568, 1);
    pm_exit(max_errcode);
  }
  if (rc == 2) {
    // The input ended before a command could run: a failure, never 0.
    sayMessage(2, rinq_cat, 568, 2);
    pm_exit(std::max(max_errcode, 1));
  }
  if (rc < 0) {
    sayMessage(2, rinq_cat, 569, rc);
    pm_exit(rc);
  }
  if (pm_terminate)
    pm_exit(-1);
  if (!first && mp_stdinmode != PM_STDIN_NONE) {
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISREG(st.st_mode))
      lseek(0, 0, SEEK_SET);
  }
}

// The start-up reports, then the partition-manager loop of the step; its
// status.
int run_step()
{
  alloc_debugger_tables(mp_procs);

  int c = pm_collect();
  if (c != 0 && !attach_file_error)
    sayMessage(2, rinq_cat, 416, c);

  pm_respond_flag = 1;
  const int status = pm_respond();
  pm_respond_flag = 0;
  // The step went on without some start-up reports; a task among them
  // that never reported its end never ran, so the step did not succeed.
  if (c != 0 && !attach_file_error && pm_collect_missed_a_task_that_never_ran())
    max_errcode = std::max(max_errcode, 1);
  if (status != 0)
    _sayDebug_noX(1, "Non-zero status %d returned from pm_respond", status);
  sayMessage(0, rinq_cat, 571, status);
  if (status != 0)
    _sayDebug_noX(1, "Maximum return code from user = %d, rinq return code = %d", max_errcode,
                  status);
  else
    _sayDebug_noX(1, "Maximum return code from user = %d", max_errcode);
  if (max_errcode == 1 || max_errcode > 127)
    mp_newjob = 0;
  return status;
}

} // namespace

void rinq_main(int argc, char** argv, char** envp)
{
  open_catalog();
  settle_checkpoint_switches();
  save_environment(argc, argv);
  parse_arguments(argc, argv);
  make_task_tables();

  int status = pm_mgr_init(&argc, argv, envp);
  if (status != 0) {
    _sayDebug_noX(1, "Non-zero status %d returned from pm_mgr_init", status);
    pm_exit(status);
  }

  bool first = true;
  do {
    start_step(first, argc, argv);
    first = false;
    status = run_step();
  } while (status >= 0 && mp_newjob);

  pm_exit(status != 0 ? status : max_errcode);
}
