// The start of the node daemons through the batch scheduler: for a batch
// job, or an interactive job whose nodes the scheduler allocated, the
// scheduler's spawn calls start the daemon program on every node and hand
// back a connected socket, in place of contact's own connections.
//
// Daemons are started one by one in daemon order, through the newer spawn
// call while every node takes it and through the older one for good once a
// node refuses it (-8). Sockets from the newer call (unless the library was
// named by MP_RMLIB) then go through the library's start handshake, all
// daemons together in one wait loop under a budget of its own (MP_TIMEOUT,
// counted only while it waits); daemons whose handshake failed are started
// again one by one, each wait for the library's answer bounded by what is
// left of that budget, so a handshake that never completes cannot hold the
// launcher.
//
// A daemon counts as connected once its socket is usable: at once without
// a handshake, else when its handshake is done. A termination request seen
// after a daemon is started (or during the handshake waits) ends contact
// through pm_timeout, naming the daemons not yet connected.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_alloc_qb.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_contact_internal.h"
#include "pm_rinq_state.h"

namespace {

// The scheduler session as the spawn needs it.
struct SpawnLib {
  qb_spawn_connect_t spawn_connect;
  qb_spawn_task_t spawn_task;
  qb_spawn_write_t spawn_write;
  qb_spawn_read_t spawn_read;
  void* mgmt;
  void* step;
  int major, release; // the library's version
  bool rmlib;         // the library was named by MP_RMLIB
  void* machine_of(int task) const { return qb_machine_objs[task]; }
  void* instance_of(int task) const { return qb_instance_objs[task]; }
};

// The spawn entries and objects of the loaded library; false when none is
// loaded.
bool spawn_lib(SpawnLib& lib)
{
  if (qb_session != QbSession::loaded || qb_instance_objs == nullptr ||
      qb_machine_objs == nullptr)
    return false;
  lib.spawn_connect = reinterpret_cast<qb_spawn_connect_t>(qb_dlsyms[QB_SLOT_qb_spawn_connect]);
  lib.spawn_task = reinterpret_cast<qb_spawn_task_t>(qb_dlsyms[QB_SLOT_qb_spawn_task]);
  lib.spawn_write = reinterpret_cast<qb_spawn_write_t>(qb_dlsyms[QB_SLOT_qb_spawn_write]);
  lib.spawn_read = reinterpret_cast<qb_spawn_read_t>(qb_dlsyms[QB_SLOT_qb_spawn_read]);
  lib.mgmt = mgmt_obj;
  lib.step = step_obj;
  lib.major = qb_levels.major;
  lib.release = qb_levels.release;
  const char* rmlib = getenv("MP_RMLIB");
  lib.rmlib = rmlib != nullptr && rmlib[0] != '\0';
  return true;
}

// pm_timeout's code for a termination request during this phase.
constexpr int TO_CONNECT = 2;
constexpr int DEFAULT_TIMEOUT_SECONDS = 150;

constexpr int SPAWN_ATTEMPTS = 3;    // per daemon and variant
constexpr int RECOVERY_ATTEMPTS = 5; // per daemon whose handshake failed
constexpr unsigned PAUSE_SECONDS = 5; // after -7 in a batch job, and before the recovery

// Spawn results the launcher tells apart; every other negative code is the
// library's own.
enum : int {
  SPAWN_BUSY = -3,        // try again
  SPAWN_BUSY_TOO = -5,    // try again
  SPAWN_STARTER = -7,     // the node's starter is not ready (a pause in a batch job)
  SPAWN_OLD_VARIANT = -8, // the node takes only the older call
};

// pm_spawn_ready's results besides the errno of a failed wait.
enum : int {
  READY_DONE = 0,
  READY_TIMED_OUT = -1,
  READY_TERMINATED = INT_MIN, // a termination request: contact reports it itself
  READY_SOME_FAILED = -4,
};

// The spawn variant: 1 the newer call, 0 the older one.
int new_spawn = 0;

// What is left of the handshake wait's budget. Only the time spent waiting
// counts, so the pause before the recovery does not use it up.
struct SpawnBudget {
  long long left_ms = 0;

  // One wait under the budget (it ends on a termination request); the time
  // it took is taken off.
  int wait_within(pollfd* fds, size_t n)
  {
    const long long start = Budget::now_ms();
    const int r = pm_wait(fds, static_cast<int>(n),
                          static_cast<int>(std::min<long long>(left_ms, INT_MAX)),
                          PM_WAIT_TERMINATE_ENDS);
    const int err = errno;
    left_ms = std::max(0LL, left_ms - (Budget::now_ms() - start));
    errno = err;
    return r;
  }
};

bool retried(int rc) { return rc == SPAWN_BUSY || rc == SPAWN_BUSY_TOO; }

void close_socket(int fd)
{
  if (fd >= 0)
    close(fd);
}

struct Spawner {
  ContactState& cs;
  const SpawnLib& qb;
  std::string program;
  void* err = nullptr; // the library's error object, passed back as it leaves it

  const char* host(int d) const { return cs.host_of(d); }
  int first_task(int d) const { return master_info[d].first_task; }

  // The daemon's socket into its record and its tasks' entries.
  void record(int d, int fd)
  {
    MasterInfo& m = master_info[d];
    m.sockfd = fd;
    for (int i = 0; i < m.task_count; ++i)
      sockfd[m.tasks[i]] = fd;
  }

  // One newer spawn call for daemon d: the socket or a negative code.
  int spawn_connect(int d)
  {
    char stamp[32];
    _sayDebug_noX(2, "%s Calling qb_spawn_connect for node %d, host name %s",
                  formTime(stamp, sizeof stamp), d, host(d));
    const int rc = qb.spawn_connect(QB_INTERFACE_VERSION, qb.mgmt, qb.step,
                                    qb.machine_of(first_task(d)), program.c_str(), &err);
    _sayDebug_noX(2, "%s qb_spawn_connect returned for node %d, socket fd %d, host name %s",
                  formTime(stamp, sizeof stamp), d, rc, host(d));
    return rc;
  }

  // Step 2 for daemon d: its socket from the scheduler. -1 ends contact.
  int start(int d)
  {
    const int task = first_task(d);
    int fd = -1;
    int rc = 0;
    if (new_spawn) {
      for (int attempt = 0; attempt < SPAWN_ATTEMPTS; ++attempt) {
        rc = spawn_connect(d);
        if (rc >= 0) {
          fd = rc;
          _sayDebug_noX(4, "qb_spawn_connect successful with %s (task %d)", host(d), task);
          break;
        }
        if (qb.rmlib || (!retried(rc) && rc != SPAWN_OLD_VARIANT)) {
          sayMessage(2, rinq_cat, 464, host(d), rc, program.c_str());
          return -1;
        }
        if (rc == SPAWN_OLD_VARIANT) {
          _sayDebug_noX(4, "qb_spawn_connect unsuccessful, node %s not compatible (task %d), "
                        "error code: %d", host(d), task, rc);
          new_spawn = 0;
          break;
        }
        _sayDebug_noX(4, "qb_spawn_connect unsuccessful, retrying for node %s (task %d)", host(d),
                      task);
      }
    }
    if (fd < 0 && !new_spawn) {
      for (int attempt = 0; attempt < SPAWN_ATTEMPTS; ++attempt) {
        rc = qb.spawn_task(qb.mgmt, qb.step, program.c_str(), qb.instance_of(task), 1);
        if (rc >= 0) {
          fd = rc;
          break;
        }
        if (rc == SPAWN_STARTER && mp_batch) {
          _sayDebug_noX(4, "Got -7 from starter -- waiting before qb_spawn (task %d)", task);
          sleep(PAUSE_SECONDS);
        }
      }
    }
    if (fd < 0) {
      sayMessage(2, rinq_cat, 410, host(d), rc, program.c_str());
      return -1;
    }
    record(d, fd);
    cs.connected[static_cast<size_t>(d)] = 1;
    return terminated() ? -1 : 0;
  }

  bool terminated()
  {
    if (!pm_terminate)
      return false;
    pm_timeout(TO_CONNECT, cs.nprocs, cs.connected.data(), cs.hosts);
    return true;
  }

  // The library's answer on fd, waited for (pm_wait) between calls within the
  // budget: 1 done, 0 the budget ran out, READY_TERMINATED, another value
  // the library's failure (-1 also a failed wait).
  int read_answer(int fd, SpawnBudget& budget)
  {
    for (;;) {
      const int rc = qb.spawn_read(QB_INTERFACE_VERSION, fd, qb.mgmt, &err);
      _sayDebug_noX(4, "Return from  qb_spawn_read (socket file descriptor %d), rc = %d", fd, rc);
      if (rc != 0)
        return rc;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = budget.wait_within(&p, 1);
        if (pm_terminate)
          return READY_TERMINATED;
        if (r == 0)
          return 0;
        if (r > 0)
          break;
        if (errno != EINTR && errno != EAGAIN)
          return -1; // the wait failed: this attempt has
      }
    }
  }

  // Step 4 for a daemon whose handshake failed: up to five fresh starts.
  // -1 ends contact.
  int recover(int d, SpawnBudget& budget)
  {
    int rc = 0;
    for (int attempt = 0; attempt < RECOVERY_ATTEMPTS; ++attempt) {
      rc = spawn_connect(d);
      if (rc < 0) {
        if (!retried(rc)) {
          sayMessage(2, rinq_cat, 464, host(d), rc, program.c_str());
          return -1;
        }
        _sayDebug_noX(4, "qb_spawn_connect unsuccessful, rc: %d, retrying for node %s", rc,
                      host(d));
        continue;
      }
      const int fd = rc;
      rc = qb.spawn_write(QB_INTERFACE_VERSION, fd, qb.mgmt, &err);
      _sayDebug_noX(4, "Return from  qb_spawn_write (socket file descriptor %d), rc = %d", fd, rc);
      if (rc != 0) {
        _sayDebug_noX(4, "qb_spawn_write unsuccessful on retry, rc: %d, retrying for node %s", rc,
                      host(d));
        close(fd);
        continue;
      }
      rc = read_answer(fd, budget);
      if (rc == 1) {
        _sayDebug_noX(4, "qb_spawn_connect successful after retry with %s (task %d)", host(d),
                      first_task(d));
        record(d, fd);
        cs.connected[static_cast<size_t>(d)] = 1;
        return terminated() ? -1 : 0;
      }
      close(fd);
      if (rc == READY_TERMINATED) {
        terminated();
        return -1;
      }
      _sayDebug_noX(4, "qb_spawn_read unsuccessful on retry, rc: %d, retrying for node %s", rc,
                    host(d));
    }
    sayMessage(2, rinq_cat, 464, host(d), rc, program.c_str());
    return -1;
  }

  // Step 5: every daemon's handshake, all together; a daemon is connected
  // once its handshake is done. Failed daemons count as finished (their
  // failure count is raised), so the loop always ends.
  int pm_spawn_ready_use_select(const int* socks, int n, int* fails, SpawnBudget& budget)
  {
    std::vector<char> written(static_cast<size_t>(n), 0), read(static_cast<size_t>(n), 0);
    std::vector<char> failed(static_cast<size_t>(n), 0);
    int result = READY_DONE;
    auto fail = [&](int d) {
      failed[static_cast<size_t>(d)] = 1;
      ++fails[d];
      result = READY_SOME_FAILED;
    };
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<int> which;
      for (int d = 0; d < n; ++d) {
        const size_t i = static_cast<size_t>(d);
        if (failed[i])
          continue;
        const short events =
            static_cast<short>((written[i] ? 0 : POLLOUT) | (read[i] ? 0 : POLLIN));
        if (events != 0) {
          fds.push_back({socks[d], events, 0});
          which.push_back(d);
        }
      }
      if (fds.empty())
        return result;
      const int r = budget.wait_within(fds.data(), fds.size());
      if (pm_terminate)
        return READY_TERMINATED;
      if (r == 0)
        return READY_TIMED_OUT;
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN)
          continue;
        if (result != READY_SOME_FAILED)
          return errno;
        for (int d : which)
          fail(d);
        return result;
      }
      for (size_t k = 0; k < fds.size(); ++k) {
        const int d = which[k];
        const size_t i = static_cast<size_t>(d);
        const short ev = fds[k].revents;
        constexpr short gone = POLLERR | POLLHUP | POLLNVAL;
        if (!written[i] && (ev & (POLLOUT | gone)) != 0) {
          const int rc = qb.spawn_write(QB_INTERFACE_VERSION, socks[d], qb.mgmt, &err);
          if (rc != 0) {
            fail(d);
            continue;
          }
          written[i] = 1;
        }
        if (!read[i] && (ev & (POLLIN | gone)) != 0) {
          const int rc = qb.spawn_read(QB_INTERFACE_VERSION, socks[d], qb.mgmt, &err);
          if (rc == 1)
            read[i] = 1;
          else if (rc != 0)
            fail(d);
        }
        if (written[i] && read[i])
          cs.connected[i] = 1;
      }
    }
  }

  // Steps 3 and 4. -1 ends contact.
  int handshake()
  {
    char stamp[32];
    // Connected from now on only once the handshake is done.
    std::fill(cs.connected.begin(), cs.connected.end(), 0);
    std::vector<int> socks(static_cast<size_t>(num_masters)), fails(socks.size(), 0);
    for (int d = 0; d < num_masters; ++d)
      socks[static_cast<size_t>(d)] = master_info[d].sockfd;
    SpawnBudget budget;
    budget.left_ms =
        1000LL * pm_number_or(getenv("MP_TIMEOUT"), 1, INT_MAX, DEFAULT_TIMEOUT_SECONDS);
    _sayDebug_noX(2, "Calling pm_spawn_ready (number of nodes %d)", num_masters);
    _sayDebug_noX(2, "%s Calling pm_spawn_ready.\n", formTime(stamp, sizeof stamp));
    const int rc = pm_spawn_ready(socks.data(), num_masters, fails.data(), budget);
    _sayDebug_noX(2, "%s returned from pm_spawn_ready.\n", formTime(stamp, sizeof stamp));
    if (rc == READY_TERMINATED) {
      terminated();
      return -1;
    }
    if (rc != READY_DONE && rc != READY_SOME_FAILED) {
      sayMessage(2, rinq_cat, 535, rc);
      return -1;
    }
    if (rc == READY_DONE)
      return 0;
    for (int d = 0; d < num_masters; ++d) {
      if (fails[static_cast<size_t>(d)] == 0)
        continue;
      _sayDebug_noX(2, "%s Closing socket %d for host name %s. (index is %d) \n",
                    formTime(stamp, sizeof stamp), master_info[d].sockfd, host(d), d);
      close_socket(master_info[d].sockfd);
      record(d, -1);
    }
    sleep(PAUSE_SECONDS);
    for (int d = 0; d < num_masters; ++d)
      if (fails[static_cast<size_t>(d)] != 0 && recover(d, budget) != 0)
        return -1;
    return 0;
  }

  int pm_spawn_ready(int* socks, int n, int* fails, SpawnBudget& budget)
  {
    return pm_spawn_ready_use_select(socks, n, fails, budget);
  }
};

} // namespace

int connect_through_scheduler(ContactState& cs)
{
  SpawnLib lib{};
  if (!spawn_lib(lib)) {
    sayMessage(2, rinq_cat, 551, "The batch scheduler library is not loaded");
    return -1;
  }
  const char* suffix = getenv("MP_VASKDSUFFIX");
  const SpawnLib* qb = &lib;
  Spawner s{cs, lib, std::string(PM_VASKD_PROGRAM) + (suffix != nullptr ? suffix : "")};

  // Step 1: the variant.
  new_spawn = qb->major > 3 || (qb->major == 3 && qb->release > 2) || qb->rmlib ? 1 : 0;
  _sayDebug_noX(4, "Bexla Version %d Release %d", qb->major, qb->release);

  // Step 2: every daemon in order.
  for (int d = 0; d < num_masters; ++d)
    if (s.start(d) != 0)
      return -1;

  // Steps 3 and 4: the handshake and the recovery of failed starts.
  if (new_spawn && !qb->rmlib)
    return s.handshake();
  return 0;
}
