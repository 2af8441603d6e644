// Contact with the node daemons.
//
// Phases, once per run and in this order: the common text of the job
// description, the authentication method, the service, the grouping of the
// tasks into daemons by node address, one blocking connect per daemon, the
// socket options, then (once, or twice under the checkpoint product) a send
// phase and an acknowledgement phase, the network-table exchange, the end.
// The steps of the checkpoint product (pm_contact_snav.cpp), the start of
// the daemons through the batch scheduler (pm_contact_qb.cpp), the I/O task
// list (pm_ionode_file.cpp) and the network-table exchange
// (pm_contact_ntbl.cpp) live in files of their own and share the contact
// state and its budget (pm_contact_internal.h).
//
// The send and acknowledgement phases (and the network-table wait) share one
// time budget, kept as a monotonic deadline: what one wait does not use, the
// next may. Every wait is a poll over the sockets of the daemons still
// pending in that phase. The signal handlers only set pm_terminate; it is
// tested after every wait (an interrupted one included: a wait is never
// simply restarted), after every job-description write and after every read,
// and then reported through pm_timeout with the daemons still pending.
//
// Under the cluster security method the launcher's side of the security
// exchange (pm_contact_zvsec.cpp) starts right after a daemon's job
// description is written and goes on with the tokens that daemon sends
// during the acknowledgement phase; the acknowledgement must then carry 92.
#include "pm_contact.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_command.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_common_security.h"
#include "pm_contact_internal.h"
#include "pm_rinq_state.h"

MasterInfo* master_info = nullptr;
int num_masters = 0;
MasterTbl* master_tbl = nullptr;
char* save_cwd = nullptr;
int jobid = 0;
int mp_devnum = 0;

// ---- Grouping ---------------------------------------------------------------

uint32_t pm_addr_order(uint32_t inet_addr_value)
{
  unsigned char b[4];
  memcpy(b, &inet_addr_value, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

int compare(const void* a, const void* b)
{
  const auto* x = static_cast<const MasterTbl*>(a);
  const auto* y = static_cast<const MasterTbl*>(b);
  const uint32_t ax = pm_addr_order(x->addr), ay = pm_addr_order(y->addr);
  if (ax != ay)
    return ax < ay ? -1 : 1;
  if (x->task != y->task)
    return x->task < y->task ? -1 : 1;
  return 0;
}

int setup_master_info(TaskHost* hosts, int nprocs)
{
  if (master_info != nullptr) {
    for (int d = 0; d < num_masters; ++d)
      free(master_info[d].tasks);
    free(master_info);
  }
  master_info = static_cast<MasterInfo*>(pm_calloc(static_cast<size_t>(nprocs), sizeof(MasterInfo)));
  num_masters = 0;
  for (int i = 0; i < nprocs; ++i) {
    if (i == 0 || master_tbl[i].addr != master_tbl[i - 1].addr) {
      MasterInfo& m = master_info[num_masters++];
      m.sockfd = -1;
      m.first_task = master_tbl[i].task;
      m.task_count = 0;
      // At most the tasks left in the table belong to this daemon.
      m.tasks = static_cast<int*>(pm_calloc(static_cast<size_t>(nprocs - i), sizeof(int)));
    }
    MasterInfo& m = master_info[num_masters - 1];
    m.tasks[m.task_count++] = master_tbl[i].task;
    hosts[master_tbl[i].task].daemon = num_masters - 1;
  }
  return 0;
}

// ---- Time-out reports -------------------------------------------------------

int pm_timeout(int code, int count, const int* flags, const TaskHost* hosts)
{
  const int low = code & 0xff;
  if (low == TO_SEND_WAIT)
    sayMessage(2, rinq_cat, 561, count);
  else if (low == TO_ACK_WAIT)
    sayMessage(2, rinq_cat, 562, count);
  else
    _sayDebug_noX(1, "signal in pm_contact, nprocs=%d, code=%d", count, low);
  sayMessage(2, rinq_cat, 550);
  if (code < 0) {
    for (int t = 0; t < count; ++t)
      if (flags[t] == 0)
        sayMessage(2, rinq_cat, 555, t, hosts[t].host);
  } else {
    for (int d = 0; d < num_masters; ++d)
      if (flags[d] == 0)
        sayMessage(2, rinq_cat, 555, master_info[d].first_task,
                   hosts[master_info[d].first_task].host);
  }
  return 0;
}

bool pm_contact_plain_text(int type, int source, int destination, const char* payload,
                           int length)
{
  if (type != SSM_STDERR || source != 0 || destination != SSM_HOME)
    return false;
  std::string line(payload != nullptr ? payload : "",
                   payload != nullptr && length > 0
                       ? strnlen(payload, static_cast<size_t>(length))
                       : 0);
  if (line.empty() || line.back() != '\n')
    line += '\n';
  fputs(line.c_str(), stderr);
  fflush(stderr);
  return true;
}

// ---- Contact ----------------------------------------------------------------

namespace {

constexpr int DEFAULT_TIMEOUT_SECONDS = 150;

// MP_TIMEOUT when it is a number of 1 or more, else the default.
int timeout_seconds()
{
  return pm_number_or(getenv("MP_TIMEOUT"), 1, INT_MAX, DEFAULT_TIMEOUT_SECONDS);
}

// Lines 1 to 16 from what the system says about the launcher's user and
// place. -1 reported.
int common_lines(ContactState& cs, char* homename, size_t homename_size)
{
  char local[256];
  if (gethostname(local, sizeof local) != 0)
    local[0] = '\0';
  local[sizeof local - 1] = '\0';
  const hostent* he = gethostbyname(local);
  if (he == nullptr || he->h_name == nullptr) {
    sayMessage(2, rinq_cat, 548, local);
    return -1;
  }
  snprintf(homename, homename_size, "%s", he->h_name);

  const uid_t uid = getuid();
  const passwd* pw = getpwuid(uid);
  if (pw == nullptr) {
    char text[96];
    snprintf(text, sizeof text, "User %d does not exist on the home node\n", static_cast<int>(uid));
    sayMessage(2, rinq_cat, 551, text);
    return -1;
  }
  const std::string username = pw->pw_name;
  const gid_t gid = getgid();
  const group* gr = getgrgid(gid);
  if (gr == nullptr) {
    char text[96];
    snprintf(text, sizeof text, "Group %d does not exist on the home node\n", static_cast<int>(gid));
    sayMessage(2, rinq_cat, 551, text);
    return -1;
  }
  const std::string groupname = gr->gr_name;

  char cwd[1024];
  if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] == '\0') {
    sayMessage(2, rinq_cat, 127);
    return -1;
  }
  free(save_cwd);
  save_cwd = pm_strdup(cwd);
  const int priority = getpriority(PRIO_PROCESS, 0);

  // They reach the daemons and the tasks through the environment block.
  for (int fd = 0; fd <= 2; ++fd) {
    static const char* const names[] = {"MP_ISATTY_STDIN", "MP_ISATTY_STDOUT", "MP_ISATTY_STDERR"};
    pm_putenv(names[fd], isatty(fd) ? "1" : "0");
  }
  jobid = pm_create_jobid();

  JobCommon c{};
  c.homename = homename;
  c.uid = static_cast<int32_t>(uid);
  c.username = username.c_str();
  c.gid = static_cast<int32_t>(gid);
  c.groupname = groupname.c_str();
  c.cwd = cwd;
  c.priority = priority;
  c.nprocs = cs.nprocs;
  c.vaskdlog = mp_vaskdlog;
  c.newjob = mp_newjob;
  c.ozulibpath = mp_ozulibpath != nullptr ? mp_ozulibpath : "";
  c.libpath = getenv("LIBPATH");
  c.ld_library_path = getenv("LD_LIBRARY_PATH");
  c.load_ntbl = load_ntbl;
  c.ntbl_mpi = (mp_msg_api & 1) != 0 ? 1 : 0;
  c.ntbl_klep = (mp_msg_api & (2 | 4)) != 0 ? 1 : 0;
  c.jobid = jobid;
  return pm_jobdesc_common(&cs.common, c);
}

// Resolves the tasks whose host record has no address yet. An unknown host
// is reported and makes the status 1; contact goes on to the connections.
void resolve_hosts(ContactState& cs)
{
  for (int t = 0; t < cs.nprocs; ++t) {
    sockfd[t] = -1;
    TaskHost& h = cs.hosts[t];
    if (h.addr[0] != '\0')
      continue;
    const hostent* he = gethostbyname(h.host);
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) {
      sayMessage(2, rinq_cat, 19, h.host);
      cs.raise(1);
      continue;
    }
    in_addr a;
    memcpy(&a, he->h_addr_list[0], sizeof a);
    snprintf(h.host, sizeof h.host, "%s", he->h_name);
    snprintf(h.addr, sizeof h.addr, "%s", inet_ntoa(a));
  }
}

// A blocking connect. One that a signal interrupted goes on in the kernel
// and is waited for, unless the signal asked the launcher to stop (EINTR
// then). 0 or the errno value.
int connect_daemon(int fd, const sockaddr_in& sin)
{
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0)
    return 0;
  if (errno != EINTR)
    return errno;
  if (pm_terminate)
    return EINTR;
  pollfd p{fd, POLLOUT, 0};
  if (pm_wait(&p, 1, -1, PM_WAIT_TERMINATE_STOPS_RETRY) < 0)
    return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return errno;
  return err;
}

// Step 7: one connection per daemon, in daemon order. -1 ends contact.
int connect_directly(ContactState& cs, uint16_t port_network_order)
{
  constexpr int attempts = 5;
  for (int d = 0; d < num_masters; ++d) {
    MasterInfo& m = master_info[d];
    const TaskHost& first = cs.hosts[m.first_task];
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port_network_order; // already in network order
    sin.sin_addr.s_addr = inet_addr(rum ? first.vaddr : first.addr);
    int fd = -1;
    int err = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        sayMessage(2, rinq_cat, 13);
        sayMessage(2, rinq_cat, 551, strerror(errno));
        return -1;
      }
      err = connect_daemon(fd, sin);
      if (pm_terminate)
        break; // reported below, with the daemons still unconnected
      if (err == 0) {
        if (attempt > 0)
          _sayDebug_noX(1, "Connect to task %d (%s) after %d retries", m.first_task, first.host,
                        attempt);
        break;
      }
      if (err != ETIMEDOUT || attempt == attempts - 1)
        break;
      close(fd);
      fd = -1;
    }
    if (err != 0 && !pm_terminate) {
      _sayDebug_noX(1, "pm_contact: connect failed");
      _sayDebug_noX(1, "Couldn't connect to task %d (%s)", m.first_task, first.host);
      sayMessage(2, rinq_cat, 551, strerror(err));
      cs.raise(1);
      if (err == ETIMEDOUT) {
        // The fifth time-out: nothing is left of that attempt to keep.
        close(fd);
        fd = -1;
      }
    } else if (err == 0) {
      cs.connected[static_cast<size_t>(d)] = 1;
    }
    m.sockfd = fd;
    for (int i = 0; i < m.task_count; ++i)
      sockfd[m.tasks[i]] = fd;
    if (pm_terminate) {
      pm_timeout(TO_CONNECT, cs.nprocs, cs.connected.data(), cs.hosts);
      return -1;
    }
  }
  return 0;
}

void socket_options(ContactState& cs)
{
  for (int d = 0; d < num_masters; ++d) {
    const int fd = master_info[d].sockfd;
    if (fd < 0)
      continue;
    const linger lg{1, 60};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
      sayMessage(2, rinq_cat, 23);
      sayMessage(2, rinq_cat, 551, strerror(errno));
      cs.raise(1);
    }
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
      sayMessage(2, rinq_cat, 14);
      sayMessage(2, rinq_cat, 551, strerror(errno));
      cs.raise(1);
    }
  }
}

// The text for daemon d in this pass: the common text alone in the first of
// two passes, else with the daemon's own lines.
const JobText* daemon_text(ContactState& cs, int d, bool common_only)
{
  if (common_only)
    return &cs.common;
  JobText& t = cs.texts[static_cast<size_t>(d)];
  if (t.text == nullptr) {
    JobTaskEnv e{};
    e.iotasklist = cs.iotasklist;
    e.devtype_set = getenv("MP_DEVTYPE") != nullptr;
    e.devnum = mp_devnum;
    if (pm_jobtext_copy(&t, cs.common) != 0 ||
        pm_jobdesc_daemon(&t, master_info[d], cs.hosts, e) != 0) {
      pm_jobtext_free(&t);
      return nullptr;
    }
  }
  return &t;
}

// Step 10. -1 ends contact; otherwise the status is in cs.
int send_phase(ContactState& cs, const Budget& budget, bool common_only)
{
  int nsent = 0;
  std::fill(cs.sent.begin(), cs.sent.end(), 0);
  while (nsent < num_masters) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int d = 0; d < num_masters; ++d) {
      if (!cs.sent[static_cast<size_t>(d)]) {
        fds.push_back({master_info[d].sockfd, POLLOUT, 0});
        which.push_back(d);
      }
    }
    const int r = pm_wait(fds.data(), static_cast<int>(fds.size()), budget.left_ms(),
                          PM_WAIT_TERMINATE_ENDS);
    if (pm_terminate) {
      pm_timeout(TO_SEND_SIGNAL, cs.nprocs, cs.sent.data(), cs.hosts);
      return -1;
    }
    if (r < 0) {
      if (errno == EAGAIN) // the kernel was short of memory: try again
        continue;
      const int err = errno;
      sayMessage(2, rinq_cat, 544, err);
      sayMessage(2, rinq_cat, 551, strerror(err));
      return -1;
    }
    if (r == 0) {
      pm_timeout(TO_SEND_WAIT, cs.nprocs, cs.sent.data(), cs.hosts);
      return -1;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      const int d = which[i];
      const MasterInfo& m = master_info[d];
      const JobText* text = daemon_text(cs, d, common_only);
      if (text == nullptr)
        return -1;
      const int rc = pm_SSM_write(m.sockfd, text->text, text->len + 1, SSM_INITIAL_DATA, SSM_HOME,
                                  m.first_task);
      if (pm_terminate) {
        pm_timeout(TO_WRITE_SIGNAL, cs.nprocs, cs.sent.data(), cs.hosts);
        return -1;
      }
      if (rc != 0) {
        sayMessage(2, rinq_cat, 552, m.first_task);
        if (rc != 2) // 2: no memory for the message, not a system error
          sayMessage(2, rinq_cat, 551, strerror(rc));
        cs.raise(rc);
      }
      if (cs.zvsec && pm_zvsec_offer(cs.sec, d, cs.nprocs, cs.sent.data(), cs.hosts) != 0)
        return -1;
      cs.sent[static_cast<size_t>(d)] = 1;
      ++nsent;
    }
  }
  return 0;
}

// One message read from daemon d in the acknowledgement phase. -1 ends
// contact.
int take_ack_message(ContactState& cs, int d)
{
  const MasterInfo& m = master_info[d];
  ContactMessage msg;
  const int read = contact_read(cs, d, msg);
  if (read != 0)
    return read < 0 ? -1 : 0;
  char* payload = msg.payload;
  const int len = msg.length, type = msg.type, src = msg.source, dst = msg.dest;
  const char* text = msg.text();
  if (type == SSM_ACK && src == m.first_task && len > 0) {
    int value = -1;
    if (sscanf(text, "%d\n", &value) != 1)
      value = -1;
    if (cs.zvsec && value != 92) {
      payload[len - 1] = '\0';
      sayMessage(2, rinq_cat, 26, payload);
      cs.raise(1);
    }
    active[d] = 1;
    return 0;
  }
  if (cs.zvsec && (type == SSM_SEC_MECHS || type == SSM_SEC_CONTEXT || type == SSM_SEC_DONE))
    return pm_zvsec_answer(cs.sec, d, type, payload, len, cs.nprocs, cs.sent.data(), cs.hosts);
  if (pm_contact_plain_text(type, src, dst, payload, len))
    return 0;
  if (type == SSM_ERROR) {
    std::string line(text, strnlen(text, static_cast<size_t>(len)));
    line += "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
    cs.raise(1);
    return 0;
  }
  sayMessage(2, rinq_cat, 554, src, type, text);
  cs.raise(1);
  return 0;
}

} // namespace

int contact_read(ContactState& cs, int d, ContactMessage& m)
{
  const MasterInfo& info = master_info[d];
  const int rc = pm_SSM_read(info.sockfd, &m.payload, &m.length, &m.type, &m.source, &m.dest);
  if (pm_terminate) {
    pm_timeout(TO_READ_SIGNAL, cs.nprocs, active, cs.hosts);
    return -1;
  }
  if (rc != 0) {
    sayMessage(2, rinq_cat, 25, cs.host_of(d), rc);
    if (rc == -1)
      return -1;
    cs.raise(rc);
    return 1;
  }
  _sayDebug_noX(1, "SSM_read on socket %d, source = %d, task id: %d, nread: %d, type:%d.",
                info.sockfd, m.source, info.first_task, m.length, m.type);
  return 0;
}

int contact_wait_each(ContactState& cs, const Budget& budget, const std::function<int(int)>& take)
{
  for (int d = 0; d < num_masters; ++d)
    active[d] = 0;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int d = 0; d < num_masters; ++d) {
      if (!active[d]) {
        fds.push_back({master_info[d].sockfd, POLLIN, 0});
        which.push_back(d);
      }
    }
    if (fds.empty())
      return 0;
    const int r = pm_wait(fds.data(), static_cast<int>(fds.size()), budget.left_ms(),
                          PM_WAIT_TERMINATE_ENDS);
    if (pm_terminate) {
      pm_timeout(TO_ACK_SIGNAL, cs.nprocs, active, cs.hosts);
      return -1;
    }
    if (r < 0) {
      const int err = errno;
      sayMessage(2, rinq_cat, 560);
      sayMessage(2, rinq_cat, 551, strerror(err));
      return -1;
    }
    if (r == 0) {
      pm_timeout(TO_ACK_WAIT, cs.nprocs, active, cs.hosts);
      return -1;
    }
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0 && take(which[i]) != 0)
        return -1;
  }
}

int pm_contact(int nprocs, TaskHost* hosts, char** /*envp*/)
{
  ContactState cs;
  cs.nprocs = nprocs;
  cs.hosts = hosts;

  // Steps 1 to 3: common lines, the authentication method, the environment.
  char homename[1025];
  if (common_lines(cs, homename, sizeof homename) != 0)
    return -1;
  const bool scheduler = mp_batch || interactive_qb;
  if (!scheduler) {
    const int meth = pm_sec_meth();
    if (meth < 0) {
      pm_sec_meth_report(rinq_cat, meth, homename);
      return -1;
    }
    if (meth == SEC_METH_ZVSEC) {
      _sayDebug_noX(1, "RINQ security method is ZVSEC ");
      if (pm_zvsec_start(cs.sec, homename) != 0 || pm_jobdesc_seconhome(&cs.common) != 0)
        return -1;
      cs.zvsec = true;
    }
  }
  if (pm_jobdesc_environ(&cs.common, environ) != 0)
    return -1;

  // Step 4: the service, or the program the scheduler starts.
  const char* suffix = getenv("MP_VASKDSUFFIX");
  uint16_t port = 0;
  if (!scheduler) {
    const std::string service = std::string("vaskv4") + (suffix != nullptr ? suffix : "");
    _sayDebug_noX(1, "Requesting service %s", service.c_str());
    const servent* se = getservbyname(service.c_str(), "tcp");
    if (se == nullptr) {
      sayMessage(2, rinq_cat, 12, service);
      return -1;
    }
    port = static_cast<uint16_t>(se->s_port);
  } else {
    const std::string program = std::string(PM_VASKD_PROGRAM) + (suffix != nullptr ? suffix : "");
    _sayDebug_noX(1, "Spawning %s on all nodes", program.c_str());
  }

  // Step 5: hosts and daemons.
  resolve_hosts(cs);
  master_tbl = static_cast<MasterTbl*>(pm_calloc(static_cast<size_t>(nprocs), sizeof(MasterTbl)));
  for (int t = 0; t < nprocs; ++t)
    master_tbl[t] = {inet_addr(hosts[t].addr), t};
  qsort(master_tbl, static_cast<size_t>(nprocs), sizeof(MasterTbl), compare);
  setup_master_info(hosts, nprocs);
  _sayDebug_noX(1, "%d master nodes", num_masters);
  if (pm_jobdesc_masters(&cs.common, num_masters) != 0)
    return -1;
  cs.texts.resize(static_cast<size_t>(num_masters));
  cs.connected.assign(static_cast<size_t>(num_masters), 0);
  cs.sent.assign(static_cast<size_t>(num_masters), 0);
  cs.sec.resize(num_masters);

  // Step 6: the checkpoint paths.
  if (ckpt_ev_set && !rum && checkpoint_handover(cs) != 0)
    return -1;
  if (rum && !scheduler && checkpoint_virtual_addresses(cs) != 0)
    return -1;

  // Steps 7 and 8: connections and socket options.
  if (const char* s = getenv("MP_VASKD_SLEEP")) {
    fprintf(stderr, "VASKDs about to sleep in main() for %s seconds...\n", s);
    fflush(stderr);
  }
  if (scheduler) {
    if (connect_through_scheduler(cs) != 0)
      return -1;
  } else if (connect_directly(cs, port) != 0) {
    return -1;
  }
  socket_options(cs);
  if (cs.status == 1)
    return 1;
  for (int d = 0; d < num_masters; ++d)
    _sayDebug_noX(2, "Socket file descriptor for %s %d (%s) is %d ", "master",
                  master_info[d].first_task, cs.host_of(d), master_info[d].sockfd);

  // Step 9: exchange set-up.
  if (getenv("MP_IONODEFILE") != nullptr && parse_ionode_file(nprocs, &cs.iotasklist) != 0)
    return -1;
  Budget budget;
  const char* gang = getenv("GANG_SCHEDULER");
  if (gang != nullptr && strcmp(gang, "enabled") == 0) {
    budget.unlimited = true;
    _sayDebug_noX(1, "pm_contact(): Preemption enabled, ignoring timeout");
  } else {
    budget.deadline_ms = Budget::now_ms() + 1000LL * timeout_seconds();
  }
  const int passes = rum ? 2 : 1;

  // Steps 10 to 12, per pass.
  for (int pass = 0; pass < passes; ++pass) {
    if (send_phase(cs, budget, passes == 2 && pass == 0) != 0)
      return -1;
    if (cs.status != 0)
      return cs.status;
    if (contact_wait_each(cs, budget, [&](int d) { return take_ack_message(cs, d); }) != 0)
      return -1;
  }

  // Step 14: the network table.
  if (load_ntbl && network_table_exchange(cs, budget) != 0)
    return -1;

  // Step 15: the end.
  if (cs.zvsec)
    pm_zvsec_end_contexts(cs.sec);
  if (pm_terminate) {
    pm_timeout(TO_END_SIGNAL, nprocs, active, hosts);
    return -1;
  }
  _sayDebug_noX(1, "Leaving pm_contact, jobid is %d", jobid);
  return cs.status;
}
