// Command strings and the start of the tasks.
//
// Per job step the daemon reads the command strings from the launcher,
// creates five pipes per task, forks one process per task and, in each
// child, builds the task interface (descriptors, environment, process
// group, identity, working directory) before it executes the user's
// program. The parent then finishes each task's set-up and announces it to
// the launcher with its attach data.
//
// Descriptors: every pipe is made close-on-exec; a task keeps exactly the
// descriptors of its interface (0, 1, 2 and the five pipe ends it is
// told about), whatever else the daemon holds open (its log, libraries'
// descriptors, the pipes of other tasks and of the priority adjuster).
// Signals: the child gets the default actions back at once (a signal
// between fork and exec must not run the daemon's handling in the child)
// and starts its program with nothing blocked. Until its standard error is
// the task's pipe, the child reports nothing there: descriptor 2 is still
// the launcher connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_vaskd.h"
#include "pm_vaskd_inbox.h"

int firstTime = 0;
int cmd_strings_read = 0;
int command_read = 0;
int cmd_str_count = 0;
int parent_msg = 0;
int my_index = -1;
rlim_t vaskd_nofile_soft = RLIM_INFINITY;

namespace {

constexpr int LOOKUP_TRIES = 100;
constexpr unsigned long long LOW_TMP_SPACE = 1048576;
constexpr int LARGE_PIPE_TASKS = 8;
constexpr int LARGE_PIPE_BYTES = 1 << 20;

// ---- Words of a command string

bool is_quote(char c) { return c == '"' || c == '\''; }

// Calls take(start, length) for every word of s in order.
template <class Take>
int split_words(const char* s, Take take)
{
  int n = 0;
  size_t i = 0;
  for (;;) {
    while (s[i] == ' ')
      ++i;
    if (s[i] == '\0')
      return n;
    if (is_quote(s[i])) {
      const char q = s[i++];
      size_t start = i;
      while (s[i] != '\0' && s[i] != q)
        ++i;
      take(s + start, i - start);
      if (s[i] == q)
        ++i;
    } else {
      size_t start = i;
      while (s[i] != '\0' && s[i] != ' ')
        ++i;
      take(s + start, i - start);
    }
    ++n;
  }
}

void free_words(vaskd_task& t)
{
  for (int k = 0; t.argv != nullptr && t.argv[k] != nullptr; ++k)
    free(t.argv[k]);
  free(t.argv);
  t.argv = nullptr;
  t.argc = 0;
}

void set_command(vaskd_task& t, const char* command)
{
  free(t.command);
  free_words(t);
  t.command = pm_strdup(command);
  t.argv = pm_putargs(&t.argc, command, t.taskid);
}

// ---- Reading the command strings

int index_of_task(int id)
{
  for (int i = 0; i < num_tasks; ++i)
    if (task_info[i].taskid == id)
      return i;
  return -1;
}

// "TASKID t command": the record of t becomes the current one (any other
// form keeps the current record).
void take_mpmd(const char* payload, int& current)
{
  const char* command = payload;
  if (strncmp(payload, "TASKID ", 7) == 0) {
    const char* p = payload + 7;
    char* end = nullptr;
    long t = strtol(p, &end, 10);
    if (end != p && (*end == ' ' || *end == '\0')) {
      command = *end == ' ' ? end + 1 : end;
      int i = index_of_task(static_cast<int>(t));
      if (i >= 0)
        current = i;
    }
  }
  set_command(task_info[current], command);
}

void take_command(const SsmMessage& m, int& current)
{
  const char* text = m.payload.c_str();
  if (mpmd) {
    take_mpmd(text, current);
    command_read = ++cmd_strings_read >= num_tasks;
  } else {
    for (int i = 0; i < num_tasks; ++i)
      set_command(task_info[i], text);
    cmd_strings_read = 1;
    command_read = 1;
  }
  pm_putenv("MP_PARTITION", std::to_string(jobid).c_str());
}

// The user's groups, looked up once per step by the parent: a lookup in
// every child (name service modules loaded and the group file read anew)
// is the larger part of a task's start.
std::vector<gid_t> task_groups;

void look_up_task_groups()
{
  task_groups.clear();
  if (getuid() != 0 || group_struct == nullptr)
    return;
  int n = 64;
  for (int tries = 0; tries < 4; ++tries) {
    std::vector<gid_t> g(static_cast<size_t>(n));
    int got = n;
    if (getgrouplist(job.username, group_struct->gr_gid, g.data(), &got) >= 0) {
      g.resize(static_cast<size_t>(got));
      task_groups = std::move(g);
      return;
    }
    n = got > n ? got : n * 2;
  }
}

// ---- The child

// Ends the task process without any of the daemon's clean-up.
[[noreturn]] void child_fails() { _exit(255); }

void child_log_stamp(const char* what, int taskid)
{
  char stamp[32];
  vaskd_log("TASK_START: %s: task %d %s\n", formTime(stamp, sizeof stamp), taskid, what);
}

void default_signals()
{
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU, SIGUSR1, SIGCHLD, SIGPIPE, SIGVTALRM})
    signal(s, SIG_DFL);
}

void close_if_open(int& fd)
{
  if (fd >= 0)
    close(fd);
  fd = -1;
}

void duplicate(int from, int to, const char* name, int taskid)
{
  if (dup2(from, to) >= 0)
    return;
  vaskd_log("child: dup2 %s error for task %d - %s\n", name, taskid, strerror(errno));
  child_fails();
}

void put_number(const char* name, long value) { pm_putenv(name, std::to_string(value).c_str()); }

void task_env_items(const vaskd_task& t)
{
  for (int k = 0; k < t.task_env_count; ++k) {
    const char* item = t.task_env[k];
    const char* eq = strchr(item, '=');
    if (eq == nullptr)
      continue;
    std::string name(item, static_cast<size_t>(eq - item));
    std::string value(eq + 1, strcspn(eq + 1, " "));
    pm_putenv(name.c_str(), value.c_str());
  }
}

void device_type()
{
  if (const char* set = getenv("MP_DEVTYPE")) {
    vaskd_log("Device Type %s set \n", set);
    return;
  }
  const char* devnum = getenv("MP_DEVNUM");
  if (devnum == nullptr)
    return;
  const auto adapter = static_cast<uint16_t>(atoi(devnum));
  if (adapter == 0)
    return;
  if (get_wexd_dlsyms() != 0) {
    sayMessage(2, vaskd_cat, 224);
    child_fails();
  }
  char type[WEXD_DEVTYPE_SIZE] = {};
  const int rc = vaskd_wexd_retry([&] { return vaskd_wexd_devtype(adapter, type, sizeof type); });
  if (rc != 0) {
    sayMessage(2, vaskd_cat, 220, "wexd_api_get_devtype", rc);
    child_fails();
  }
  type[sizeof type - 1] = '\0';
  vaskd_log("Device Number %d converted to Device Type %s \n", adapter, type);
  pm_putenv("MP_DEVTYPE", type);
}

void network_windows()
{
  if (!load_ntbl)
    return;
  if (ntbl_count_mpi != 0 && mpi_winlist != nullptr)
    pm_putenv("MP_MPI_NETWORK",
              vaskd_network_value(ntbl_count_mpi, mpi_winlist, mpi_device_name, my_index).c_str());
  if (ntbl_count_klep != 0 && klep_winlist != nullptr)
    pm_putenv("MP_KLEP_NETWORK",
              vaskd_network_value(ntbl_count_klep, klep_winlist, klep_device_name, my_index).c_str());
}

// Exactly the descriptors of the task interface survive the exec.
void keep_interface_only(const vaskd_task& t)
{
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (int fd : {t.stdin_pipe[0], t.stdout_pipe[1], t.stderr_pipe[1], t.cntl_to_task_pipe[0],
                 t.cntl_from_task_pipe[1]})
    fcntl(fd, F_SETFD, 0);
}

[[noreturn]] void child_section(int index)
{
  default_signals();
  vaskd_task& t = task_info[index];
  // Until descriptor 2 is the task's pipe, messages go to the log only.
  setMessageDestination_noX(vaskdlog ? MSG_DEST_LOG : 0, 2);
  vaskd_log("Entering child section...\n");
  const char* child = getenv("MP_CHILD");
  my_taskid = child != nullptr ? atoi(child) : t.taskid;
  child_log_stamp("beginning execution", my_taskid);
  my_index = index;

  int pgid_error = setpgid(0, 0) == 0 ? 0 : errno;
  // The other tasks' pipes and the daemon's ends of this task's own are
  // closed by the exec (keep_interface_only): one close each at exec costs
  // far less than a close call each, for every task, at hundreds of tasks.
  duplicate(t.stdin_pipe[0], 0, "stdin", my_taskid);
  duplicate(t.stdout_pipe[1], 1, "stdout", my_taskid);
  duplicate(t.stderr_pipe[1], 2, "stderr", my_taskid);
  setMessageDestination_noX(MSG_DEST_STDERR | (vaskdlog ? MSG_DEST_LOG : 0), 2);
  if (pgid_error != 0) {
    sayMessage(2, vaskd_cat, 248, static_cast<int>(getpid()));
    vaskd_log("%d: setpgid error - %s\n", my_taskid, strerror(pgid_error));
    child_fails();
  }
  vaskd_log("child: pipes successfully duped for task %d \n", my_taskid);

  put_number("MP_PIPE_IN", t.cntl_to_task_pipe[0]);
  put_number("MP_PIPE_OUT", t.cntl_from_task_pipe[1]);
  task_env_items(t);
  device_type();
  network_windows();
  put_number("MP_STDIN_DESC", t.stdin_pipe[0]);
  put_number("MP_STDOUT_DESC", t.stdout_pipe[1]);
  put_number("MP_STDERR_DESC", t.stderr_pipe[1]);
  std::string common = vaskd_common_tasks(index);
  pm_putenv("MP_COMMON_TASKS", common.c_str());
  vaskd_log("%d: MP_COMMON_TASKS is <%s>\n", my_taskid, common.c_str());
  std::string partition = std::to_string(jobid);
  pm_putenv("MP_PARTITION", partition.c_str());
  vaskd_log("%d: partition id is <%s>\n", my_taskid, partition.c_str());

  const bool root = getuid() == 0;
  if (root) {
    child_log_stamp("calling initgroups", my_taskid);
    int rc = task_groups.empty() ? -1 : setgroups(task_groups.size(), task_groups.data());
    for (int i = 0; i < LOOKUP_TRIES && rc != 0; ++i)
      rc = initgroups(job.username, group_struct->gr_gid);
    if (rc != 0) {
      sayMessage(2, vaskd_cat, 652, errno);
      child_fails();
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  child_log_stamp("calling getgrnam", my_taskid);
  group* g = lookup_group_by_name(job.groupname);
  if (g == nullptr) {
    sayMessage(2, vaskd_cat, 256, job.groupname, my_hostname);
    child_fails();
  }
  if (!user_in_group(passwd_struct, g, job.username)) {
    sayMessage(2, vaskd_cat, 259, job.username, job.groupname, my_hostname);
    child_fails();
  }
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != vaskd_nofile_soft) {
    rl.rlim_cur = vaskd_nofile_soft;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (root) {
    int saved = setMessageDestination_noX(MSG_DEST_STDERR, 2);
    get_and_set_limits();
    setMessageDestination_noX(saved, 2);
    if (vaskdlog && index == 0)
      log_limits(vaskd_lfp);
  }
  if (setgid(g->gr_gid) != 0) {
    sayMessage(2, vaskd_cat, 248, job.groupid);
    child_fails();
  }
  if (setuid(passwd_struct->pw_uid) != 0) {
    sayMessage(2, vaskd_cat, 214, job.userid);
    child_fails();
  }
  // Only as the user: the job's priority is a request of the user, so the
  // kernel keeps it within the user's rights.
  if (setpriority(PRIO_PROCESS, 0, job.priority) != 0)
    sayMessage(1, vaskd_cat, 654, job.priority);
  child_log_stamp("calling chdir", my_taskid);
  if (chdir(job.pwd) != 0) {
    sayMessage(2, vaskd_cat, 215, job.pwd);
    child_fails();
  }

  vaskd_log("%d: userid, groupid and cwd set!\n", my_taskid);
  vaskd_log("%d: current directory is %s\n", my_taskid, job.pwd);
  vaskd_log("%d: about to start the user's program\n", my_taskid);
  for (int k = 0; k < t.argc; ++k)
    vaskd_log("argv[%d] for task %d = %s\n", k, my_taskid, t.argv[k]);
  for (int k = 0; k < t.task_env_count; ++k)
    vaskd_log("    task_env[%d] = %s\n", k, t.task_env[k]);

  const char* program = t.argc > 0 ? t.argv[0] : "";
  sayMessage(0, vaskd_cat, 656, program);
  char stamp[32];
  vaskd_log("TASK_START: %s: invoking execvp in task %d\n", formTime(stamp, sizeof stamp), my_taskid);
  keep_interface_only(t);
  int err = ENOENT;
  if (t.argc > 0) {
    execvp(program, t.argv);
    err = errno;
  }
  sayMessage(2, vaskd_cat, 657, program, err);
  sayMessage(2, vaskd_cat, 551, std::string("execvp error: ") + strerror(err));
  _exit(255);
}

// ---- The parent

// A task's five pipes, made just before its fork so that no child
// inherits the pipes of the tasks after it (each would be one more close
// at its exec: quadratic in the task count).
void create_pipes(int index)
{
  vaskd_task& t = task_info[index];
  for (int32_t* p : {t.stdin_pipe, t.stdout_pipe, t.stderr_pipe, t.cntl_from_task_pipe,
                     t.cntl_to_task_pipe}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      vaskdReportFrom(t.taskid, 2, 642);
      // The tasks already forked must not outlive a daemon that gives up.
      for (int i = 0; i < index; ++i)
        if (task_info[i].forked_pid > 0)
          kill(-task_info[i].forked_pid, SIGKILL);
      vaskd_exit(1);
    }
    p[0] = fds[0];
    p[1] = fds[1];
  }
  // A node with few tasks gives their streams larger pipes: a task writes
  // (and reads) more between two wake-ups of the daemon. Many tasks keep the
  // default size, which costs no kernel memory beyond it; a size the
  // kernel refuses leaves the pipe as it is. Only a root daemon does it: the
  // kernel counts pipe room against the creating user, and a user over the
  // soft quota gets small pipes everywhere, its own shells' included.
  if (num_tasks <= LARGE_PIPE_TASKS && geteuid() == 0)
    for (int fd : {t.stdin_pipe[1], t.stdout_pipe[0], t.stderr_pipe[0]})
      fcntl(fd, F_SETPIPE_SZ, LARGE_PIPE_BYTES);
  if (index == num_tasks - 1)
    vaskd_log("child pipes created\n");
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void warn_about_the_log(const vaskd_task& t)
{
  if (vaskd_log_failed) {
    vaskdReportFrom(t.taskid, 1, 668, my_hostname);
    return;
  }
  struct statvfs fs;
  if (job.vaskdlog != 0 && statvfs(VASKD_LOG_DIR, &fs) == 0 &&
      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < LOW_TMP_SPACE)
    vaskdReportFrom(t.taskid, 1, 667, my_hostname);
}

// Looked up once, before the first fork: without /etc/hostid every call
// resolves the host name, and a fresh task waits for the CPU while the
// daemon works after its fork.
uint32_t attach_host_id()
{
  static const auto host_id = static_cast<uint32_t>(gethostid());
  return host_id;
}

void finish_set_up(vaskd_task& t)
{
  t.started = 1;
  for (int fd : {t.stdin_pipe[1], t.stdout_pipe[0], t.stderr_pipe[0], t.cntl_from_task_pipe[0]})
    set_nonblocking(fd);
  vaskd_log("parent: task %d forked, child pid is %d\n", t.taskid, t.forked_pid);
  close_if_open(t.stdout_pipe[1]);
  close_if_open(t.stderr_pipe[1]);
  close_if_open(t.cntl_from_task_pipe[1]);
  t.stdout_open = t.stderr_open = t.stdin_open = t.cntl_open = 1;

  t.attach_pid = getuid() == 0 ? getpid() : getppid();
  std::string text = vaskd_attach_text(t, attach_host_id(), my_hostname);
  int rc = pm_SSM_write(1, text.c_str(), static_cast<int>(text.size()) + 1, SSM_ATTACH_DATA,
                        t.taskid, SSM_HOME);
  free(t.command);
  t.command = nullptr;
  if (rc != 0)
    vaskdFatal(658);
  vaskd_log("attach data sent for task %d\n", t.taskid);
  warn_about_the_log(t);
}

} // namespace

int pm_countargs(int* count, const char* command)
{
  *count = split_words(command, [](const char*, size_t) {});
  return *count;
}

char** pm_putargs(int* argc, const char* command, int taskid)
{
  int n = 0;
  pm_countargs(&n, command);
  auto** argv = static_cast<char**>(pm_calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  int k = 0;
  split_words(command, [&](const char* start, size_t len) {
    char* w = static_cast<char*>(pm_malloc(len + 1));
    memcpy(w, start, len);
    w[len] = '\0';
    argv[k++] = w;
  });
  *argc = n;
  vaskd_log("%d: pm_putargs: argc = %d, k = %d\n", taskid, n, k);
  return argv;
}

std::string vaskd_common_tasks(int index)
{
  if (num_tasks <= 1)
    return "0";
  std::string v = std::to_string(num_tasks - 1);
  for (int i = 0; i < num_tasks; ++i)
    if (i != index)
      v += ":" + std::to_string(task_info[i].taskid);
  return v;
}

std::string vaskd_network_value(int count, const uint16_t* list, const char* device, int index)
{
  std::string v = "@" + std::to_string(count);
  for (int k = 0; k < count; ++k)
    v += ":" + std::to_string(list[k * num_tasks + index]) + "," + (device != nullptr ? device : "");
  return v;
}

std::string vaskd_attach_text(const vaskd_task& t, uint32_t hostid, const char* host)
{
  in_addr a;
  a.s_addr = hostid;
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  return std::to_string(t.taskid) + "\n" + dotted + "\n" + host + "\n" +
         std::to_string(t.forked_pid) + "\n" + std::to_string(t.attach_pid) + "\n" +
         (t.command != nullptr ? t.command : "") + "\n";
}

void vaskd_step_start()
{
  for (int i = 0; i < num_tasks; ++i) {
    vaskd_task& t = task_info[i];
    t.exited = t.exit_reported = t.started = 0;
    t.stdout_open = t.stderr_open = t.cntl_open = 0;
    t.restart_handler_done = t.stdin_eof_pending = t.term_sent = 0;
    t.forked_pid = t.msg_passing_pid = -1;
    t.err_data = 0;
    free(t.command);
    t.command = nullptr;
    free_words(t);
    t.stdin_queue = t.stdin_queue_tail = nullptr;
  }
  parent_msg = 0;
  // A termination signal held back meanwhile is taken now.
  vaskd_serve_term_signal();
  firstTime = 1;
}

void vaskd_read_commands()
{
  cmd_strings_read = 0;
  command_read = 0;
  int current = 0;
  while (!command_read) {
    SsmMessage m;
    int rc = vaskd_launcher_wait(m);
    if (rc == 0 && m.type == SSM_CMD_STR && m.payload.size() > SSM_CMD_STR_MAX + 64)
      rc = 1; // more than any command text the launcher sends
    if (rc != 0) {
      vaskd_log("err reading command string or other message, rc = %d\n", rc);
      vaskd_exit(1);
    }
    switch (m.type) {
    case SSM_CMD_STR:
      take_command(m, current);
      break;
    case SSM_SIG_NOACK: {
      int sig = 0;
      if (!vaskd_signal_number(m.payload, &sig)) {
        vaskd_log("err reading command string or other message, rc = %d\n", 1);
        vaskd_exit(1);
      }
      last_signal = sig;
      vaskd_signal_tasks(sig, false, true);
      break;
    }
    case SSM_CMD_STR_COUNT:
      cmd_str_count = atoi(m.payload.c_str());
      break;
    case SSM_VASKD_EXIT:
      newjob = 0;
      vaskd_exit(1);
    case SSM_PULSE:
    case SSM_EOF:
      if (newjob)
        break;
      [[fallthrough]];
    default:
      vaskdReport(2, 641);
      vaskd_log("msg type is %d\n", m.type);
      vaskd_exit(1);
    }
  }
}

void vaskd_start_tasks()
{
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  put_number("MP_I_VASKD_PID", getpid());
  look_up_task_groups();
  attach_host_id();
  for (int i = 0; i < num_tasks; ++i) {
    vaskd_task& t = task_info[i];
    if (t.forked_pid != -1)
      continue;
    if (firstTime)
      create_pipes(i);
    put_number("MP_CHILD", t.taskid);
    char stamp[32];
    vaskd_log("TASK_START: %s: fork()ing task %d\n", formTime(stamp, sizeof stamp), t.taskid);
    // Nothing buffered may come out twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
      vaskdFatal(209, strerror(errno));
    if (pid == 0)
      child_section(i);
    t.forked_pid = pid;
    // Also here: a signal to the group must find it even before the child
    // has run.
    setpgid(pid, pid);
    // The task's ends are its own from here; the later children need not
    // inherit them.
    close_if_open(t.stdout_pipe[1]);
    close_if_open(t.stderr_pipe[1]);
    close_if_open(t.cntl_from_task_pipe[1]);
  }
  parent_msg = 1;
  VaskdCork cork;
  for (int i = 0; i < num_tasks; ++i)
    if (task_info[i].forked_pid != -1 && !task_info[i].started)
      finish_set_up(task_info[i]);
  vaskd_serve_term_signal();
}
