// The relay loop of one job step.
//
// Descriptors: 0 is the launcher connection (read here; descriptor 1
// carries standard output, exit and attach reports and forwarded
// messages, descriptor 2 standard error, error reports and global-info
// requests: one connection). Per task the daemon holds the write end of its
// standard input (non-blocking), the read ends of its standard output,
// standard error and control pipe (non-blocking), and both ends of the
// pipe it writes control messages into (blocking); it also keeps the read
// end of the task's standard input, to see whether the task has read
// everything before an end of input is delivered. While records for the
// priority adjuster wait for room in its pipe, that pipe is watched for
// writing too (pm_vaskd_priority.cpp).
//
// Every pass waits once (poll: any number of descriptors), serves at most
// one launcher message, then each task's pipes in task order, then the
// queued standard input. Control messages arrive in pieces and several at
// a time, so each source has an inbox that hands out whole messages; one
// already there counts as ready. Standard input a full pipe cannot take
// waits in the task's queue, in order; while the queues hold more than
// VASKD_STDIN_QUEUE_MAX bytes the launcher is not read (nothing accepted is
// dropped; the launcher's writes wait instead), except for the end of its
// connection.
//
// Writes to the launcher and into a task's control pipe block: a task that
// stops reading its control pipe while the daemon writes there stops the
// daemon with it.
//
// Signals: the termination signals are let through only inside the wait,
// so they never interrupt the handling of a message; the child-exit
// signal only at the start of a pass, where the reaper runs.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_vaskd.h"
#include "pm_vaskd_inbox.h"

int continue_select = 0;
int cont = 0;
int prof_index = -1;
int pipe_open = 0;
int cmd_str_coming = 0;
int last_signal = 0;
int stdin_timeout = 2;

namespace {

constexpr int STDIN_PER_PASS = 64;
constexpr int STDIN_JOIN = 16; // messages of standard input written to a task at once
constexpr size_t STDOUT_READ = 256 * 1024; // one read, sent as messages of at most 1024 bytes
constexpr size_t STDERR_READ = 256 * 1024; // likewise, at most 8192 bytes per message
static_assert(STDERR_READ >= STDOUT_READ);

SsmInbox launcher_inbox(true);
bool launcher_eof = false;
std::vector<SsmInbox> task_inbox;
std::vector<char> task_cntl_eof;
long stdin_queued = 0;
int child_version = 0;
bool resumed = false; // the loop was left for more command strings

// Global network information, per table (MPI, KLEP) and form (text, binary).
struct GlobalInfo {
  std::string answer[2];
  bool stored[2] = {false, false};
  bool requested[2] = {false, false};
  bool binary = false;
  std::vector<int> waiting;
};
GlobalInfo global_info[2];

// ---- The launcher connection

// 0 a message; 3 none whole yet; -1 end of file; 1 read error or not SSM.
int launcher_take(SsmMessage& m, bool may_read)
{
  int r = launcher_inbox.ready();
  if (r == 0 && !launcher_eof && may_read) {
    SsmInbox::Fill f = launcher_inbox.fill(0);
    if (f == SsmInbox::Fill::end)
      launcher_eof = true;
    else if (f == SsmInbox::Fill::error)
      return 1;
    r = launcher_inbox.ready();
  }
  if (r < 0)
    return 1;
  if (r == 1) {
    launcher_inbox.pop(m);
    return 0;
  }
  return launcher_eof ? -1 : 3;
}

[[noreturn]] void lost_launcher(int rc)
{
  vaskd_log("vaskd parent: STDIN NOT OK, rc: %d\n", rc);
  if (vaskdlog) {
    int saved = setMessageDestination_noX(MSG_DEST_LOG, 2);
    sayMessage(2, vaskd_cat, 644, rc);
    setMessageDestination_noX(saved, 2);
  }
  vaskd_terminate_tasks();
  newjob = 0;
  vaskd_exit(1);
}

// ---- Writing

// n bytes (at most STDERR_READ) as consecutive messages of at most chunk
// bytes, in one gathered write: the headers apart, the bytes are not
// copied on the way.
int write_chunked(int fd, int type, int source, const char* bytes, size_t n, size_t chunk)
{
  constexpr size_t MOST = STDERR_READ / SSM_STDOUT_MAX + 1;
  static unsigned char heads[MOST][SSM_HEADER_SIZE];
  static iovec iov[2 * MOST];
  int count = 0;
  size_t k = 0;
  for (size_t off = 0; off < n; off += chunk, ++k) {
    size_t len = std::min(chunk, n - off);
    pm_SSM_header(heads[k], static_cast<int>(len), type, source, SSM_HOME);
    iov[count++] = {heads[k], SSM_HEADER_SIZE};
    iov[count++] = {const_cast<char*>(bytes + off), len};
  }
  iovec* at = iov;
  while (count > 0) {
    ssize_t w = writev(fd, at, count);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return w < 0 ? errno : EIO;
    // Past what went; a partial write leaves the rest of one element.
    auto done = static_cast<size_t>(w);
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return 0;
}

int write_to_task(const vaskd_task& t, int type, int source, const void* bytes, size_t n)
{
  return pm_SSM_write(t.cntl_to_task_pipe[1], bytes, static_cast<int>(n), type, source, t.taskid);
}

void write_to_task_or_end(const vaskd_task& t, int type, int source, const void* bytes, size_t n)
{
  if (write_to_task(t, type, source, bytes, n) != 0) {
    vaskdReportFrom(t.taskid, 2, 647, t.taskid);
    vaskd_exit(1);
  }
}

void send_exited(vaskd_task& t)
{
  t.exit_reported = 1;
  std::string code = std::to_string(t.err_data);
  if (pm_SSM_write(1, code.c_str(), static_cast<int>(code.size()) + 1, SSM_EXITED, t.taskid,
                   SSM_HOME) != 0)
    vaskd_log("parent: error writing the exit report of task %d.\n", t.taskid);
}

int index_of(int taskid)
{
  for (int i = 0; i < num_tasks; ++i)
    if (task_info[i].taskid == taskid)
      return i;
  return -1;
}

// ---- Standard input

void queue_stdin(vaskd_task& t, const char* bytes, size_t n)
{
  auto* c = static_cast<stdin_chunk*>(pm_malloc(sizeof(stdin_chunk)));
  c->length = static_cast<int32_t>(n);
  c->bytes = static_cast<char*>(pm_malloc(n));
  memcpy(c->bytes, bytes, n);
  c->next = nullptr;
  if (t.stdin_queue_tail != nullptr)
    t.stdin_queue_tail->next = c;
  else
    t.stdin_queue = c;
  t.stdin_queue_tail = c;
  stdin_queued += static_cast<long>(n);
}

void drop_head(vaskd_task& t)
{
  stdin_chunk* c = t.stdin_queue;
  t.stdin_queue = c->next;
  if (t.stdin_queue == nullptr)
    t.stdin_queue_tail = nullptr;
  stdin_queued -= c->length;
  free(c->bytes);
  free(c);
}

void discard_queue(vaskd_task& t)
{
  while (t.stdin_queue != nullptr)
    drop_head(t);
}

// Writes without blocking: the bytes written (all, part or none), or -1
// with errno for a failure other than a full pipe.
ssize_t write_some(int fd, const char* bytes, size_t n)
{
  for (;;) {
    ssize_t w = write(fd, bytes, n);
    if (w >= 0)
      return w;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void stdin_failed(vaskd_task& t)
{
  vaskdReportFrom(t.taskid, 1, 646, t.taskid);
  t.stdin_open = 0;
  discard_queue(t);
}

void stdin_to_task(vaskd_task& t, const char* bytes, size_t n)
{
  if (!t.stdin_open || n == 0)
    return;
  if (t.exited) {
    vaskd_log("Dropping STDIN for task %d: the task has ended\n", t.taskid);
    return;
  }
  if (t.stdin_queue != nullptr) {
    queue_stdin(t, bytes, n);
    vaskd_log("Queuing STDIN for task %d due to existing queued stdin\n", t.taskid);
    return;
  }
  ssize_t w = write_some(t.stdin_pipe[1], bytes, n);
  if (w < 0) {
    stdin_failed(t);
  } else if (static_cast<size_t>(w) == n) {
    vaskd_log("Wrote STDIN for task %d\n", t.taskid);
  } else {
    queue_stdin(t, bytes + w, n - static_cast<size_t>(w));
    vaskd_log("Queuing STDIN for task %d due to full pipe\n", t.taskid);
  }
}

void close_stdin(vaskd_task& t)
{
  if (t.stdin_pipe[1] >= 0)
    close(t.stdin_pipe[1]);
  t.stdin_pipe[1] = -1;
  t.stdin_open = 0;
}

void eof_to_task(vaskd_task& t)
{
  if (!t.stdin_open)
    return;
  if (t.stdin_queue == nullptr) {
    close_stdin(t);
    vaskd_log("Delivering STDIN EOF for task %d\n", t.taskid);
  } else {
    t.stdin_eof_pending = 1;
    vaskd_log("STDIN EOF for task %d pending due to queued stdin\n", t.taskid);
  }
}

// The task has read everything its pipe holds: the end of input goes now.
void try_pending_eof(vaskd_task& t)
{
  int rc;
  pollfd p{t.stdin_pipe[0], POLLIN, 0};
  while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    vaskdReport(2, 613, rc, errno);
    vaskd_exit(1);
  }
  if (rc > 0 && (p.revents & POLLIN) != 0 && !t.exited)
    return;
  close_stdin(t);
  t.stdin_eof_pending = 0;
  vaskd_log("Delivering pending STDIN EOF for task %d\n", t.taskid);
}

void write_queued_stdin(vaskd_task& t)
{
  if (t.exited && t.stdin_queue != nullptr) {
    vaskd_log("Dropping queued STDIN for task %d: the task has ended\n", t.taskid);
    discard_queue(t);
  }
  while (t.stdin_queue != nullptr) {
    stdin_chunk* c = t.stdin_queue;
    ssize_t w = write_some(t.stdin_pipe[1], c->bytes, static_cast<size_t>(c->length));
    if (w < 0) {
      stdin_failed(t);
      return;
    }
    if (w < c->length) {
      // Only the rest stays queued.
      memmove(c->bytes, c->bytes + w, static_cast<size_t>(c->length - w));
      c->length -= static_cast<int32_t>(w);
      stdin_queued -= static_cast<long>(w);
      return;
    }
    drop_head(t);
    vaskd_log("Wrote queued STDIN for task %d\n", t.taskid);
  }
  if (t.stdin_eof_pending && t.stdin_open)
    try_pending_eof(t);
}

bool stdin_waiting()
{
  for (int i = 0; i < num_tasks; ++i)
    if (task_info[i].stdin_queue != nullptr || task_info[i].stdin_eof_pending)
      return true;
  return false;
}

// ---- Global network information

int global_type(int table, int form)
{
  static const int types[2][2] = {{SSM_MPI_GLOBAL_INFO, SSM_MPI_GLOBAL_INFO_BIN},
                                  {SSM_KLEP_GLOBAL_INFO, SSM_KLEP_GLOBAL_INFO_BIN}};
  return types[table][form];
}

int table_of(int type) { return type == SSM_MPI_GLOBAL_INFO || type == SSM_MPI_GLOBAL_INFO_BIN ? 0 : 1; }

bool binary_type(int type) { return type == SSM_MPI_GLOBAL_INFO_BIN || type == SSM_KLEP_GLOBAL_INFO_BIN; }

bool skips_global_info(const vaskd_task& t) { return last_signal == SIGTERM || t.exited; }

void global_info_request(int index, int type)
{
  vaskd_task& t = task_info[index];
  const int table = table_of(type);
  GlobalInfo& g = global_info[table];
  if (binary_type(type))
    g.binary = true;
  const int form = g.binary ? 1 : 0;
  if (g.stored[form]) {
    if (skips_global_info(t))
      return;
    const std::string& a = g.answer[form];
    size_t n = form == 1 ? a.size() : strnlen(a.c_str(), a.size()) + 1;
    write_to_task_or_end(t, global_type(table, form), SSM_HOME, a.c_str(), n);
    return;
  }
  if (!g.requested[form]) {
    if (pm_SSM_write(2, nullptr, 0, global_type(table, form), t.taskid, SSM_HOME) != 0)
      vaskdFatal(639, table == 0 ? "mpi global info" : "klep global info");
    g.requested[form] = true;
  }
  g.waiting.push_back(index);
}

void global_info_answer(const SsmMessage& m)
{
  const int table = table_of(m.type);
  GlobalInfo& g = global_info[table];
  const int form = binary_type(m.type) ? 1 : 0;
  g.answer[form] = m.payload;
  g.stored[form] = true;
  if (form == 1)
    g.binary = true;
  const int type = global_type(table, g.binary ? 1 : 0);
  for (int index : g.waiting)
    if (!skips_global_info(task_info[index]))
      write_to_task_or_end(task_info[index], type, SSM_HOME, m.payload.data(), m.payload.size());
  g.waiting.clear();
}

// ---- Launcher messages

void relay_to_tasks(const SsmMessage& m)
{
  if (m.dest == SSM_BROADCAST) {
    for (int i = 0; i < num_tasks; ++i)
      if (task_info[i].cntl_open)
        write_to_task_or_end(task_info[i], m.type, m.source, m.payload.data(), m.payload.size());
    return;
  }
  int i = index_of(m.dest);
  // A task that has ended reads no more: its pipe would fill and stop the
  // daemon.
  if (i < 0 || task_info[i].exited) {
    vaskd_log("parent: message type %d for task %d dropped\n", m.type, m.dest);
    return;
  }
  write_to_task_or_end(task_info[i], m.type, m.source, m.payload.data(), m.payload.size());
}

template <class F>
void for_addressed(int dest, F f)
{
  if (dest == SSM_BROADCAST) {
    for (int i = 0; i < num_tasks; ++i)
      f(task_info[i]);
  } else if (int i = index_of(dest); i >= 0) {
    f(task_info[i]);
  }
}

void launcher_message(const SsmMessage& m)
{
  switch (m.type) {
  case SSM_SIG_REQ: {
    int sig = 0;
    if (!vaskd_signal_number(m.payload, &sig))
      lost_launcher(1);
    last_signal = sig;
    vaskd_signal_tasks(sig, false, true);
    char ack[SSM_ACK_SIZE] = {};
    snprintf(ack, sizeof ack, "%d\n", SSM_SIG_REQ);
    if (pm_SSM_write(1, ack, SSM_ACK_SIZE, SSM_ACK, my_taskid, SSM_HOME) != 0)
      vaskdFatal(645);
    break;
  }
  case SSM_SIG_NOACK: {
    int sig = 0;
    if (!vaskd_signal_number(m.payload, &sig))
      lost_launcher(1);
    last_signal = sig;
    vaskd_signal_tasks(sig, false, false);
    break;
  }
  case SSM_EOF:
    for_addressed(m.dest, [](vaskd_task& t) { eof_to_task(t); });
    break;
  case SSM_STDIN: {
    // The standard input for the same tasks that follows, already read,
    // goes with it in one write: the same bytes in the same order, with a
    // system call per STDIN_JOIN messages instead of one each.
    std::string joined;
    const std::string* bytes = &m.payload;
    for (int k = 1; k < STDIN_JOIN && launcher_inbox.next_type() == SSM_STDIN &&
                    launcher_inbox.next_dest() == m.dest && stdin_queued < VASKD_STDIN_QUEUE_MAX;
         ++k) {
      if (bytes == &m.payload)
        joined = m.payload;
      SsmMessage more;
      launcher_inbox.pop(more);
      joined += more.payload;
      bytes = &joined;
    }
    for_addressed(m.dest, [&](vaskd_task& t) { stdin_to_task(t, bytes->data(), bytes->size()); });
    break;
  }
  case SSM_VASKD_EXIT:
    newjob = 0;
    vaskd_terminate_tasks();
    vaskd_exit(1);
  case SSM_PULSE:
    break;
  case SSM_CMD_STR_COUNT:
    cmd_str_count = atoi(m.payload.c_str());
    cmd_str_coming = 1;
    vaskd_log("parent: %d more command strings announced\n", cmd_str_count);
    break;
  case SSM_MPI_GLOBAL_INFO:
  case SSM_MPI_GLOBAL_INFO_BIN:
  case SSM_KLEP_GLOBAL_INFO:
  case SSM_KLEP_GLOBAL_INFO_BIN:
    global_info_answer(m);
    break;
  default:
    relay_to_tasks(m);
    break;
  }
}

// ---- Task messages

void child_pid(int index, const SsmMessage& m)
{
  vaskd_task& t = task_info[index];
  const char* text = m.payload.c_str();
  long pid = strtol(text, nullptr, 10);
  if (strlen(text) > 7)
    vaskd_log("parent: SSM_CHILD_PID, thread id: %s\n", text);
  else
    vaskd_log("parent: SSM_CHILD_PID: %d\n", static_cast<int>(pid));
  // The daemon may run as root: it signals only processes of the task.
  if (pid <= 0 || pid > INT_MAX || getpgid(static_cast<pid_t>(pid)) != t.forked_pid) {
    vaskd_log("parent: process %ld is not in the process group of task %d; the group is "
              "signalled\n",
              pid, t.taskid);
    return;
  }
  t.msg_passing_pid = static_cast<int>(pid);
  vaskd_priority_adjust(index, m.payload.data(), static_cast<int>(m.payload.size()));
}

void resend(vaskd_task& t, const SsmMessage& m)
{
  if (m.payload.empty()) {
    vaskd_log("parent: empty SSM_RESEND from task %d dropped\n", t.taskid);
    return;
  }
  int type = static_cast<unsigned char>(m.payload[0]);
  if ((last_signal == SIGTERM || t.exited) && ssm_resend_drops(type))
    return;
  vaskd_log("Resending message type %d to task %d\n", type, t.taskid);
  write_to_task_or_end(t, type, SSM_HOME, m.payload.data() + 1, m.payload.size() - 1);
}

void daemon_message(int index, const SsmMessage& m)
{
  vaskd_task& t = task_info[index];
  switch (m.type) {
  case SSM_CHILD_PID:
    child_pid(index, m);
    break;
  case SSM_CHILD_VERSION:
    child_version = atoi(m.payload.c_str());
    vaskd_log("parent: childs version is %d.\n", child_version);
    vaskd_log("parent: home node version is %d.\n", home_version);
    vaskd_log("parent: this vaskd version is %d.\n", VASKD_VERSION);
    break;
  case SSM_RESTART_HANDLER_DONE:
    t.restart_handler_done = 1;
    if (pm_SSM_write(1, nullptr, 0, SSM_RESTART_HANDLER_DONE, t.taskid, SSM_HOME) != 0) {
      vaskd_log("parent: error writing task %d stdout data for dest %d.\n", t.taskid, SSM_HOME);
      vaskd_exit(1);
    }
    break;
  case SSM_MPI_GLOBAL_INFO:
  case SSM_MPI_GLOBAL_INFO_BIN:
  case SSM_KLEP_GLOBAL_INFO:
  case SSM_KLEP_GLOBAL_INFO_BIN:
    global_info_request(index, m.type);
    break;
  case SSM_RESEND:
    resend(t, m);
    break;
  case SSM_EXECVP_FAILED:
    vaskd_log("parent: task %d could not execute its program\n", t.taskid);
    vaskd_exit(1);
  default:
    break;
  }
}

// Returns true when the rest of the pass's task reading is skipped.
bool task_message(int index, const SsmMessage& m)
{
  vaskd_task& t = task_info[index];
  if (m.dest >= 0) {
    std::string text = "Bad destination: " + std::to_string(m.dest) + "\n";
    if (pm_SSM_write(2, text.data(), static_cast<int>(text.size()), SSM_ERROR, t.taskid,
                     SSM_HOME) != 0) {
      vaskd_log("parent: error writing SSM_ERROR to task %d STDOUT.\n", t.taskid);
      vaskd_exit(1);
    }
    return false;
  }
  if (m.dest == SSM_DAEMON) {
    daemon_message(index, m);
    return false;
  }
  if (pm_SSM_write(1, m.payload.data(), static_cast<int>(m.payload.size()), m.type, m.source,
                   m.dest) != 0) {
    vaskd_log("parent: error writing task %d stdout data for dest %d.\n", t.taskid, m.dest);
    vaskd_exit(1);
  }
  if (m.type == SSM_PROFILE) {
    prof_index = index;
    return true;
  }
  if (m.type == SSM_PROFILE_DONE) {
    prof_index = -1;
    return true;
  }
  return false;
}

// ---- Task pipes

bool readable(const pollfd* p) { return p != nullptr && (p->revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

void read_output(vaskd_task& t, int stream)
{
  const bool out = stream == 1;
  int fd = out ? t.stdout_pipe[0] : t.stderr_pipe[0];
  static char buf[STDERR_READ];
  ssize_t n;
  while ((n = read(fd, buf, out ? STDOUT_READ : STDERR_READ)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return;
  if (n < 0) {
    if (!out)
      t.stderr_open = 0;
    vaskd_log("parent: error reading %s for task %d.\n", out ? "stdout" : "stderr", t.taskid);
    vaskd_exit(1);
  }
  if (n == 0) {
    (out ? t.stdout_open : t.stderr_open) = 0;
    const char* closed = out ? "STDOUT\n" : "STDERR\n";
    if (pm_SSM_write(stream, closed, SSM_IO_CLOSED_SIZE, SSM_IO_CLOSED, t.taskid, SSM_HOME) != 0) {
      if (out)
        vaskdFatal(648, t.taskid);
      vaskd_log("parent: error writing the end of stderr of task %d.\n", t.taskid);
      vaskd_exit(1);
    }
    return;
  }
  const size_t chunk = out ? SSM_STDOUT_MAX : SSM_STDERR_MAX;
  if (write_chunked(stream, out ? SSM_STDOUT : SSM_STDERR, t.taskid, buf,
                    static_cast<size_t>(n), chunk) != 0) {
    if (out) {
      vaskdReportFrom(t.taskid, 2, 649, t.taskid);
      vaskd_exit(1);
    }
    vaskd_log("parent: error writing task %d stderr data.\n", t.taskid);
    vaskd_exit(1);
  }
  for (size_t off = 0; vaskdlog && off < static_cast<size_t>(n); off += chunk)
    vaskd_log_buf(buf + off, static_cast<int>(std::min(chunk, static_cast<size_t>(n) - off)),
                  stream, t.taskid);
}

// Returns true when the rest of the pass's task reading is skipped.
bool read_control(int index, bool ready)
{
  vaskd_task& t = task_info[index];
  SsmInbox& in = task_inbox[static_cast<size_t>(index)];
  bool f_failed = false;
  if (ready && in.ready() == 0 && !task_cntl_eof[static_cast<size_t>(index)]) {
    SsmInbox::Fill f = in.fill(t.cntl_from_task_pipe[0]);
    f_failed = f == SsmInbox::Fill::error;
    if (f == SsmInbox::Fill::end)
      task_cntl_eof[static_cast<size_t>(index)] = 1;
  }
  int r = in.ready();
  if (r < 0 || f_failed) {
    vaskdReportFrom(t.taskid, 2, 650, t.taskid);
    vaskd_exit(1);
  }
  if (r == 1) {
    SsmMessage m;
    in.pop(m);
    return task_message(index, m);
  }
  if (task_cntl_eof[static_cast<size_t>(index)]) {
    // A message cut short by the end of the pipe is lost with the task.
    in.clear();
    t.cntl_open = 0;
  }
  return false;
}

// ---- One pass

bool waits_for_reaping()
{
  for (int i = 0; i < num_tasks; ++i) {
    const vaskd_task& t = task_info[i];
    if (t.started && !t.exited && !t.stdout_open && !t.stderr_open && !t.cntl_open)
      return true;
  }
  return false;
}

// Nothing but the task's end (or the end of the launcher connection) is
// served while a task that closed its pipes is not reaped.
void wait_for_reaping()
{
  pollfd p[2] = {{0, POLLRDHUP, 0}, {snav_wake_fd, POLLIN, 0}};
  int n = vaskd_wait(p, snav_wake_fd >= 0 ? 2 : 1, -1, true);
  pm_snav_service();
  if (n > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
    lost_launcher(-1);
}

void let_child_exit_through()
{
  sigset_t chld, pending;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGCHLD)) {
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
  }
  if (child_exit_pending) {
    child_exit_pending = 0;
    pm_vaskdhandler(SIGCHLD);
  }
}

bool all_done()
{
  for (int i = 0; i < num_tasks; ++i) {
    const vaskd_task& t = task_info[i];
    if (!t.exited || t.stdout_open || t.stderr_open || t.cntl_open)
      return false;
  }
  return true;
}

struct TaskFds {
  int out = -1, err = -1, cntl = -1, in = -1; // indexes into the poll set
};

void log_stdin_state()
{
  if (!vaskdlog || getenv("MP_S_STDIN_DEBUG") == nullptr)
    return;
  for (int i = 0; i < num_tasks; ++i) {
    int chunks = 0;
    for (stdin_chunk* c = task_info[i].stdin_queue; c != nullptr; c = c->next)
      ++chunks;
    vaskd_log("Task %d: stdin_queue: %d, stdin_eof_pending %d \n", i, chunks,
              task_info[i].stdin_eof_pending);
  }
}

void reset_step_state()
{
  for (GlobalInfo& g : global_info)
    g = GlobalInfo();
  task_inbox.assign(static_cast<size_t>(num_tasks), SsmInbox(false));
  task_cntl_eof.assign(static_cast<size_t>(num_tasks), 0);
  stdin_queued = 0;
}

void end_of_step()
{
  for (int i = 0; i < num_tasks; ++i)
    if (!task_info[i].exit_reported)
      send_exited(task_info[i]);
  // Without new-job mode the daemon ends after this step: the launcher
  // need not wait while the pipes are closed.
  if (!newjob)
    vaskd_done_sending();
  for (int i = 0; i < num_tasks; ++i) {
    vaskd_task& t = task_info[i];
    discard_queue(t);
    for (int* fd : {&t.stdin_pipe[0], &t.stdin_pipe[1], &t.cntl_to_task_pipe[0],
                    &t.cntl_to_task_pipe[1], &t.stdout_pipe[0], &t.stderr_pipe[0],
                    &t.cntl_from_task_pipe[0]}) {
      if (*fd >= 0)
        close(*fd);
      *fd = -1;
    }
  }
  task_inbox.clear();
  task_cntl_eof.clear();
}


// One pass's wait set: descriptor 0, the checkpoint product's wake-up
// pipe, the priority adjuster's pipe while records wait for it, each task's
// pipes (TaskFds: where in fds).
struct RelayWait {
  std::vector<pollfd> fds;
  std::vector<TaskFds> where;
  int snav_at = -1;
  int priority_at = -1;
  // The queues of standard input are full: the launcher is not read.
  bool held_back = false;
  // A whole message is already in an inbox.
  bool buffered = false;
};

// The top of a pass: the signals served, the child-exit signal let through
// (outside profile exclusivity), the exit reports of the tasks that are
// done. True when the pass ends here: the daemon waited for reaping, or
// every task is done (continue_select is then 0).
bool settle_pass()
{
  vaskd_serve_pipe_signal();
  vaskd_serve_term_signal();
  if (prof_index == -1)
    let_child_exit_through();
  cont = prof_index == -1 && waits_for_reaping();
  if (cont) {
    wait_for_reaping();
    return true;
  }
  for (int i = 0; i < num_tasks; ++i) {
    vaskd_task& t = task_info[i];
    if (t.exited && !t.exit_reported && (t.err_data < 0 || t.err_data == 1) && !t.stdout_open &&
        !t.stderr_open)
      send_exited(t);
  }
  if (all_done()) {
    vaskd_log("parent: child exited and all pipes closed for all tasks\n");
    continue_select = 0;
    return true;
  }
  return false;
}

void build_wait_set(RelayWait& w)
{
  w.held_back = stdin_queued >= VASKD_STDIN_QUEUE_MAX && !launcher_eof;
  w.fds.clear();
  w.fds.push_back({0, static_cast<short>(w.held_back ? POLLRDHUP : POLLIN), 0});
  w.snav_at = snav_wake_fd >= 0 ? static_cast<int>(w.fds.size()) : -1;
  if (w.snav_at >= 0)
    w.fds.push_back({snav_wake_fd, POLLIN, 0});
  const int priority_fd = vaskd_priority_pending_fd();
  w.priority_at = priority_fd >= 0 ? static_cast<int>(w.fds.size()) : -1;
  if (w.priority_at >= 0)
    w.fds.push_back({priority_fd, POLLOUT, 0});
  pipe_open = 0;
  w.buffered = !w.held_back && launcher_inbox.ready() != 0;
  for (int i = 0; i < num_tasks; ++i) {
    vaskd_task& t = task_info[i];
    TaskFds& at = w.where[static_cast<size_t>(i)];
    at = TaskFds();
    // Under profile exclusivity only that task's pipes are watched:
    // the others are not read, and a wait on them would return at once.
    if (prof_index >= 0 && prof_index != i)
      continue;
    auto add = [&](int fd, short events) {
      w.fds.push_back({fd, events, 0});
      return static_cast<int>(w.fds.size()) - 1;
    };
    if (t.stdout_open)
      at.out = add(t.stdout_pipe[0], POLLIN);
    if (t.stderr_open)
      at.err = add(t.stderr_pipe[0], POLLIN);
    if (t.cntl_open) {
      at.cntl = add(t.cntl_from_task_pipe[0], POLLIN);
      if (task_inbox[static_cast<size_t>(i)].ready() != 0)
        w.buffered = true;
    }
    if (t.stdin_queue != nullptr && t.stdin_open && !t.exited)
      at.in = add(t.stdin_pipe[1], POLLOUT);
    pipe_open |= t.stdout_open | t.stderr_open | t.cntl_open;
  }
}

// The wait: no time-out while a message is buffered; otherwise the
// heartbeat's, or the pause of queued standard input, or none. The number
// of descriptors ready, or -1 when a signal interrupted it (the pass ends).
int relay_wait(RelayWait& w, bool pulses)
{
  int timeout_ms = -1;
  if (w.buffered)
    timeout_ms = 0;
  else if (pulses)
    timeout_ms = heartbeat.timeout < 0 ? -1 : heartbeat.timeout * 1000;
  else if (stdin_waiting())
    timeout_ms = stdin_timeout * 1000;
  int n = vaskd_wait(w.fds.data(), static_cast<int>(w.fds.size()), timeout_ms, false);
  if (n < 0) {
    if (errno == EINTR) {
      vaskd_log("parent select interrupted, continuing ...\n");
      return -1;
    }
    vaskdFatal(643, errno);
  }
  return n;
}

// Right after the wait: the checkpoint product's wake-up, the records the
// priority adjuster's pipe has room for, and the heartbeat's first step.
// The time of the pass.
long long after_wait(const RelayWait& w, bool pulses)
{
  if (w.snav_at >= 0 && w.fds[static_cast<size_t>(w.snav_at)].revents != 0)
    pm_snav_service();
  if (w.priority_at >= 0 && w.fds[static_cast<size_t>(w.priority_at)].revents != 0)
    vaskd_priority_flush();
  const long long now = vaskd_now();
  if (pulses) {
    vaskd_heartbeat& hb = heartbeat;
    if (prof_index == -1)
      vaskd_log("pulse is on, curr_time is %d, send_time is %d, select time is %d\n",
                static_cast<int>(now), static_cast<int>(hb.last_send), hb.timeout);
    vaskd_heartbeat_act(heartbeat_step_a(hb, now), now);
  }
  return now;
}

// At most one launcher message, and the standard input already read behind
// it. True when a command string is coming (the step's loop ends).
bool serve_launcher(const RelayWait& w, bool pulses, long long now)
{
  vaskd_heartbeat& hb = heartbeat;
  const short rev = w.fds[0].revents;
  // Held back, the launcher's unread bytes are its answer; at the end
  // of the connection it is read on.
  const bool hangup = (rev & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  int unread = 0;
  if (w.held_back && !hangup && pulses &&
      (launcher_inbox.size() > 0 || (ioctl(0, FIONREAD, &unread) == 0 && unread > 0)))
    heartbeat_answer(hb, false, now);
  if ((w.held_back && !hangup) || (rev == 0 && launcher_inbox.ready() == 0))
    return false;
  if (pulses)
    heartbeat_answer(hb, false, now);
  SsmMessage m;
  int rc = launcher_take(m, true);
  if (rc == -1 || rc == 1)
    lost_launcher(rc);
  if (rc != 0)
    return false;
  if (pulses && m.type == SSM_PULSE) {
    heartbeat_answer(hb, true, now);
    vaskd_log("pulse received at %d received count is %d\n", static_cast<int>(now),
              hb.recvd_count);
  }
  launcher_message(m);
  if (cmd_str_coming)
    return true;
  // Standard input comes in messages of at most 1024 bytes: those
  // already read go to the tasks in this pass, not one per pass.
  for (int more = 0; more < STDIN_PER_PASS && launcher_inbox.next_type() == SSM_STDIN &&
                     stdin_queued < VASKD_STDIN_QUEUE_MAX;
       ++more) {
    launcher_inbox.pop(m);
    launcher_message(m);
  }
  return false;
}

// Each task's pipes in task order; a control message that changes the
// pass (read_control true) ends the round.
void serve_task_pipes(const RelayWait& w)
{
  for (int i = 0; i < num_tasks; ++i) {
    if (prof_index >= 0 && prof_index != i)
      continue;
    vaskd_task& t = task_info[i];
    const TaskFds& at = w.where[static_cast<size_t>(i)];
    const pollfd* out = at.out >= 0 ? &w.fds[static_cast<size_t>(at.out)] : nullptr;
    const pollfd* err = at.err >= 0 ? &w.fds[static_cast<size_t>(at.err)] : nullptr;
    const pollfd* cntl = at.cntl >= 0 ? &w.fds[static_cast<size_t>(at.cntl)] : nullptr;
    if (t.stdout_open && readable(out))
      read_output(t, 1);
    if (t.stderr_open && readable(err))
      read_output(t, 2);
    if (t.cntl_open && at.cntl >= 0 &&
        (readable(cntl) || task_inbox[static_cast<size_t>(i)].ready() != 0) &&
        read_control(i, readable(cntl)))
      break;
  }
}

// The end of a pass: the queued standard input, and the heartbeat's second
// step.
void finish_pass(bool pulses, bool timed_out, long long now)
{
  for (int i = 0; i < num_tasks; ++i)
    write_queued_stdin(task_info[i]);
  log_stdin_state();
  if (pulses) {
    if (now == 0)
      now = vaskd_now();
    vaskd_heartbeat_act(heartbeat_step_b(heartbeat, timed_out, stdin_waiting(), now), now);
  }
}

} // namespace

bool vaskd_signal_number(const std::string& payload, int* sig)
{
  char* end = nullptr;
  long v = strtol(payload.c_str(), &end, 10);
  if (end == payload.c_str() || v < 1 || v >= NSIG)
    return false;
  *sig = static_cast<int>(v);
  return true;
}

int vaskd_launcher_wait(SsmMessage& m)
{
  for (;;) {
    int rc = launcher_take(m, false);
    if (rc != 3)
      return rc;
    pollfd p[2] = {{0, POLLIN, 0}, {snav_wake_fd, POLLIN, 0}};
    int n = vaskd_wait(p, snav_wake_fd >= 0 ? 2 : 1, -1, false);
    int err = errno;
    vaskd_serve_term_signal();
    pm_snav_service();
    if (n < 0 && err != EINTR)
      return 1;
    if (n > 0 && p[0].revents != 0 && (rc = launcher_take(m, true)) != 3)
      return rc;
  }
}

void vaskd_relay()
{
  continue_select = 1;
  cont = 0;
  prof_index = -1;
  if (!resumed)
    reset_step_state();
  resumed = false;
  cmd_str_coming = 0;
  VaskdCork cork;
  const bool pulses = heartbeat.interval > 0;
  RelayWait w;
  w.where.resize(static_cast<size_t>(num_tasks));

  while (continue_select) {
    if (settle_pass())
      continue;
    build_wait_set(w);
    bool timed_out = false;
    long long now = 0;
    if (pipe_open) {
      const int n = relay_wait(w, pulses);
      if (n < 0)
        continue;
      timed_out = n == 0 && !w.buffered;
      now = after_wait(w, pulses);
      if (serve_launcher(w, pulses, now))
        break;
      serve_task_pipes(w);
    } else if (prof_index >= 0) {
      // The task holding the exclusivity has closed its pipes: it cannot
      // give the exclusivity back.
      vaskd_log("parent: task %d closed its pipes during profile exclusivity\n",
                task_info[prof_index].taskid);
      prof_index = -1;
    }
    finish_pass(pulses, timed_out, now);
  }

  firstTime = 0;
  if (cmd_str_coming) {
    resumed = true;
    return;
  }
  end_of_step();
}

void vaskd_log_buf(const char* bytes, int count, int stream, int taskid)
{
  if (!vaskdlog || vaskd_lfp == nullptr)
    return;
  fprintf(vaskd_lfp, stream == 1 ? "%d: STDOUT: " : "%d: STDERR: ", taskid);
  fwrite(bytes, 1, static_cast<size_t>(count), vaskd_lfp);
  fputc('\n', vaskd_lfp);
  pm_fflush(vaskd_lfp);
}

void pm_fflush(FILE* log)
{
  if (log == nullptr || fflush(log) == 0 || errno != ENOSPC)
    return;
  // Off before the report: a report also goes into the log.
  vaskd_log_close(false);
  if (parent_msg)
    vaskdReport(1, 668, my_hostname);
  else
    vaskd_plain<668>(false, 1, my_hostname);
}
