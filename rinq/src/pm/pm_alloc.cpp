// Node allocation: which way the hosts of the job are chosen, and the task
// host records of a host-list job.
//
// pm_alloc runs once, from the partition-manager set-up, before the signal
// handlers are installed. It settles the mode (0 host list, 1 scheduler,
// 2 host list handed to the scheduler), reads the host list for modes 0 and
// 2, and hands modes 1 and 2 to the scheduler allocation, which ends it.
// Mode 0 continues here with the default adapter records, the saved host
// list and the checkpoint files. The files with fixed names under /tmp are
// created afresh (a stale one is removed first) and never through a link.
#include "pm_alloc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_rinq_state.h"

int alloc_mode = -1;
int hostfile_had_pools = 0;
int using_pools = 0;
int interactive_qb = 0;
char ckptdir[4096];

namespace {

enum class LibClass { user_space, ip, other };

LibClass library_class()
{
  if (mp_ozulib == nullptr)
    return LibClass::other;
  switch (mp_ozulib[0]) {
  case 'u':
  case 'U':
    return LibClass::user_space;
  case 'i':
  case 'I':
    return LibClass::ip;
  default:
    return LibClass::other;
  }
}

bool names_a_file(const char* name)
{
  return name != nullptr && name[0] != '\0' && strcmp(name, "NULL") != 0;
}

// Writes the whole text to fd; 0 or the errno value.
int write_text(int fd, const std::string& text)
{
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return w < 0 ? errno : EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// A state or hosts file of a checkpointable run: 0, or -1 after message 768.
int write_state_file(const char* path, const std::string& text, int severity)
{
  if (path == nullptr)
    return 0;
  if (int err = pm_write_fixed_file(path, 0644, text); err != 0) {
    sayMessage(severity, rinq_cat, 768, path, err);
    return -1;
  }
  return 0;
}

// The host-list form of the checkpoint state files.
int write_hostlist_state(int nprocs)
{
  std::string s = "procs=" + std::to_string(nprocs) + "\n";
  s += "key=" + std::to_string(static_cast<int>(getpid())) + "\n";
  s += "bexla=0\n";
  if (mp_physnet != nullptr)
    s += std::string("physnet=") + mp_physnet + "\n";
  if (write_state_file(getenv("MP_I_RINQ_DATFILE"), s, 2) != 0)
    return -1;
  std::string hosts;
  for (int t = 0; t < nprocs; ++t)
    hosts += std::string(nodes[t].host) + "\n";
  return write_state_file(getenv("MP_I_RINQ_HFILE"), hosts, 2);
}

// The marker of a host-list run under the checkpoint product: the
// checkpoint directory and a newline. Failures only warn.
void write_no_qb_marker()
{
  pm_create_ckptdir();
  char path[64];
  snprintf(path, sizeof path, PM_CKPT_MARKER_NO_QB, snav_jobid);
  int fd = pm_create_fixed_file(path, 0644);
  if (fd < 0) {
    sayMessage(1, rinq_cat, 16, path);
    return;
  }
  int err = write_text(fd, std::string(ckptdir) + "\n");
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err != 0)
    sayMessage(1, rinq_cat, 768, path, err);
}

Adapter* default_adapter(const TaskHost& h)
{
  auto* a = static_cast<Adapter*>(pm_calloc(1, sizeof(Adapter)));
  snprintf(a->name, sizeof a->name, "ip");
  snprintf(a->driver, sizeof a->driver, "none");
  snprintf(a->addr, sizeof a->addr, "%s", h.addr);
  return a;
}

// Mode 0: one IP adapter record per message-passing kind that MP_MSG_API
// names.
void give_default_adapters(int nprocs)
{
  const bool mpi = mp_msg_api == 1 || mp_msg_api == 3;
  const bool klep = mp_msg_api == 2 || mp_msg_api == 3 || mp_msg_api == 4;
  const int mode = load_ntbl ? 3 : 1;
  for (int t = 0; t < nprocs; ++t) {
    TaskHost& h = nodes[t];
    if (mpi) {
      h.mpi = default_adapter(h);
      h.mpi_count = 1;
      h.mpi_mode = mode;
    }
    if (klep) {
      h.klep = default_adapter(h);
      h.klep_count = 1;
      h.klep_mode = mode;
    }
  }
}

// Interactive pool job without a job command file: settles the task and
// node counts. 0, or -1 after its message.
int settle_pool_counts(int* nprocs)
{
  const bool nodes_given = mp_nodes != PM_NOT_GIVEN;
  const bool tpn_given = mp_tasks_per_node != PM_NOT_GIVEN;
  if (!procs_set) {
    long long made = -1;
    if (nodes_given && tpn_given)
      made = static_cast<long long>(mp_nodes) * mp_tasks_per_node;
    else if (nodes_given)
      made = mp_nodes;
    else if (tpn_given) {
      sayMessage(2, rinq_cat, 370);
      return -1;
    } else {
      mp_nodes = 1;
    }
    if (made >= 0) {
      if (made > PM_MAX_TASKS) {
        sayMessage(2, rinq_cat, 532, made > INT_MAX ? INT_MAX : static_cast<int>(made),
                   PM_MAX_TASKS);
        return -1;
      }
      *nprocs = static_cast<int>(made);
      mp_procs = *nprocs;
      pm_putenv("MP_PROCS", std::to_string(*nprocs).c_str());
      pm_reset_procs();
    }
    return 0;
  }
  const int count = *nprocs;
  if (nodes_given && tpn_given) {
    if (static_cast<long long>(mp_nodes) * mp_tasks_per_node != count) {
      sayMessage(2, rinq_cat, 367, mp_nodes, mp_tasks_per_node, count);
      return -1;
    }
  } else if (tpn_given) {
    if (count % mp_tasks_per_node != 0) {
      sayMessage(2, rinq_cat, 368, mp_tasks_per_node, count);
      return -1;
    }
    mp_nodes = count / mp_tasks_per_node;
  } else if (nodes_given) {
    if (mp_nodes > count) {
      sayMessage(2, rinq_cat, 369, mp_nodes, count);
      return -1;
    }
  } else {
    mp_nodes = count;
  }
  return 0;
}

// Mode 1: every record names only the pool and the usage.
int scheduler_only(int* nprocs, LibClass lib)
{
  if (mp_rmpoolname == nullptr) {
    if (!mp_batch) {
      if (mp_qbfile == nullptr) {
        sayMessage(2, rinq_cat, 740);
        return -1;
      }
      interactive_qb = 1;
    }
  } else if (!mp_batch) {
    interactive_qb = 1;
    if (mp_qbfile == nullptr && settle_pool_counts(nprocs) != 0)
      return -1;
  }
  const bool ip = lib == LibClass::ip;
  const int cpu = mp_cpu_use != 0 ? mp_cpu_use : (ip ? PM_CPU_MULTIPLE : PM_CPU_UNIQUE);
  const int adapter =
      mp_adapter_use != 0 ? mp_adapter_use : (ip ? PM_ADAPTER_SHARED : PM_ADAPTER_DEDICATED);
  for (int t = 0; t < *nprocs; ++t) {
    TaskHost& h = nodes[t];
    h.host[0] = h.addr[0] = h.vaddr[0] = '\0';
    h.node = -1;
    h.mpi_count = h.klep_count = 0;
    h.mpi = h.klep = nullptr;
    snprintf(h.pool, sizeof h.pool, "%s", mp_rmpoolname != nullptr ? mp_rmpoolname : "");
    h.usage = adapter | cpu;
  }
  using_pools = 1;
  return 0;
}

// The mode table of a run outside a batch job (mp_resd is -1, 0 or 1).
int choose_mode(LibClass lib, bool list_open)
{
  if (mp_resd == 0)
    return list_open ? 0 : -1;
  if (mp_resd == 1 || lib == LibClass::user_space)
    return list_open ? 2 : 1;
  return list_open ? 0 : 1;
}

} // namespace

int pm_write_state_file(const char* path, const char* text)
{
  return write_state_file(path, text, 2);
}

int pm_write_fixed_file(const char* path, mode_t mode, const std::string& text)
{
  int fd = pm_create_fixed_file(path, mode);
  if (fd < 0)
    return errno != 0 ? errno : EIO;
  int err = write_text(fd, text);
  if (close(fd) != 0 && err == 0)
    err = errno;
  return err;
}

int pm_create_fixed_file(const char* path, mode_t mode)
{
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0)
    fchmod(fd, mode);
  return fd;
}

void pm_free_task_tables(int records)
{
  for (int t = 0; nodes != nullptr && t < records; ++t) {
    free(nodes[t].mpi);
    free(nodes[t].klep);
  }
  free(nodes);
  free(sockfd);
  free(active);
  free(state);
  free(state_mask);
  free(context_mask);
  nodes = nullptr;
  sockfd = active = state = state_mask = context_mask = nullptr;
}

void pm_reset_procs()
{
  pm_free_task_tables(0);
  const size_t n = static_cast<size_t>(mp_procs);
  nodes = static_cast<TaskHost*>(pm_calloc(n, sizeof(TaskHost)));
  sockfd = static_cast<int32_t*>(pm_calloc(n, sizeof(int32_t)));
  active = static_cast<int32_t*>(pm_calloc(n, sizeof(int32_t)));
  state = static_cast<int32_t*>(pm_calloc(n, sizeof(int32_t)));
  state_mask = static_cast<int32_t*>(pm_calloc(n, sizeof(int32_t)));
  context_mask = static_cast<int32_t*>(pm_calloc(n, sizeof(int32_t)));
}

int pm_create_ckptdir()
{
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    cwd[0] = '\0';
  const char* dir = getenv("MP_CKPTDIR");
  std::string path = cwd;
  if (dir != nullptr && dir[0] == '/')
    path = dir;
  else if (dir != nullptr)
    path += std::string("/") + dir;
  // A longer path is cut to the buffer.
  snprintf(ckptdir, sizeof ckptdir, "%s", path.c_str());
  return 0;
}

int pm_alloc(int* nprocs)
{
  if (*nprocs > PM_MAX_TASKS) {
    sayMessage(2, rinq_cat, 532, *nprocs, PM_MAX_TASKS);
    return -1;
  }
  if (mp_batch) {
    if (mp_qbfile != nullptr) {
      sayMessage(1, rinq_cat, 394, "qbfile");
      mp_qbfile = nullptr;
    }
    if (mp_save_qbfile != nullptr) {
      sayMessage(1, rinq_cat, 394, "save_qbfile");
      mp_save_qbfile = nullptr;
    }
  } else if (mp_save_qbfile != nullptr && mp_qbfile != nullptr) {
    sayMessage(1, rinq_cat, 395, mp_save_qbfile);
    mp_save_qbfile = nullptr;
  }

  FILE* list = nullptr;
  if (names_a_file(mp_hostfile)) {
    list = fopen(mp_hostfile, "re");
    if (list != nullptr) {
      _sayDebug_noX(1, "Open of file %s successful", mp_hostfile);
      if (mp_rmpoolname != nullptr)
        sayMessage(1, rinq_cat, 380, mp_hostfile);
    } else if (strcmp(mp_hostfile, PM_DEFAULT_HOSTFILE) == 0) {
      _sayDebug_noX(1, "./host.list file did not exist");
    } else {
      sayMessage(2, rinq_cat, 533, mp_hostfile);
      return -1;
    }
  }
  auto close_list = [&] {
    if (list != nullptr)
      fclose(list);
    list = nullptr;
  };

  const LibClass lib = library_class();
  if (ckpt_ev_set && lib == LibClass::user_space) {
    sayMessage(2, rinq_cat, 778);
    close_list();
    return -1;
  }

  if (mp_batch) {
    alloc_mode = 1;
    close_list();
    if (ckpt_ev_set) {
      char path[64];
      snprintf(path, sizeof path, PM_BATCH_STATE_FILE, snav_jobid);
      pm_putenv("MP_I_RINQ_DATFILE", path);
      if (write_state_file(path, "batch=1\n", 2) != 0)
        return -1;
    }
  } else {
    if (mp_qbfile != nullptr)
      mp_resd = 1;
    if (mp_resd != -1 && mp_resd != 0 && mp_resd != 1) {
      _sayDebug_noX(1, "Invalid mp_resd setting");
      close_list();
      return -1;
    }
    alloc_mode = choose_mode(lib, list != nullptr);
  }

  if (alloc_mode == 1) {
    close_list();
    if (scheduler_only(nprocs, lib) != 0)
      return -1;
  } else if (alloc_mode == 0 || alloc_mode == 2) {
    const int count = pm_read_hostfile(list, *nprocs);
    close_list();
    if (count == -1)
      return -1;
    if (count < *nprocs) {
      sayMessage(2, rinq_cat, 126, count, mp_hostfile, *nprocs);
      return -1;
    }
    if (hostfile_had_pools) {
      if (mp_resd == 0) {
        sayMessage(2, rinq_cat, 610);
        alloc_mode = -1;
      } else if (alloc_mode == 0) {
        alloc_mode = 2;
      }
    }
    if (alloc_mode == 2) {
      interactive_qb = 1;
      if (hostfile_had_pools)
        using_pools = 1;
    }
  }
  close_list();
  if (alloc_mode == -1) {
    sayMessage(2, rinq_cat, 122);
    return -1;
  }
  if (alloc_mode != 0)
    return pm_qb_allocate(nprocs);

  give_default_adapters(*nprocs);
  _sayDebug_noX(1, "node allocation strategy = %d", alloc_mode);
  if (mp_savehostfile != nullptr)
    pm_save_hostfile(mp_savehostfile, *nprocs);
  if (rum)
    write_no_qb_marker();
  if (ozudevice_set)
    sayMessage(1, rinq_cat, 379);
  if (instances_set)
    sayMessage(1, rinq_cat, 387);
  if (ckpt_ev_set && !rum)
    return write_hostlist_state(*nprocs);
  return 0;
}
