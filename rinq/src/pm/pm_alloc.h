// Node allocation: the task host records, the host list file, the saved
// host list and the checkpoint state files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Most tasks a job may have.
constexpr int PM_MAX_TASKS = 16384;
// A host list line is read into a buffer of this size; the rest of a longer
// line is read as the next line.
constexpr int PM_HOSTFILE_LINE = 1024;
constexpr const char PM_DEFAULT_HOSTFILE[] = "./host.list";
// Checkpoint marker files, named by the checkpoint job id.
constexpr const char PM_CKPT_MARKER_NO_QB[] = "/tmp/.rinq.%d.no_qb";
constexpr const char PM_CKPT_MARKER_QB[] = "/tmp/.rinq.%d.qb";
// The state file of a checkpointable batch job, named by the checkpoint
// job id.
constexpr const char PM_BATCH_STATE_FILE[] = "/tmp/.rinq.%d.rstdat";

// Usage flags of a task host record.
enum : int {
  PM_ADAPTER_DEDICATED = 1,
  PM_ADAPTER_SHARED = 2,
  PM_CPU_UNIQUE = 4,
  PM_CPU_MULTIPLE = 8,
};

// One adapter of a task, filled from the scheduler or with host-list
// defaults.
struct Adapter {
  char name[64];  // the device the scheduler names, "ip" when none
  char addr[16];
  int window;     // user space only
  int tag;
  int64_t netid;  // signed: the tables print and encode its sign
  char driver[64]; // "none" when none is named
  int16_t devtype;
};

// Task host record, one per task in nodes.
struct TaskHost {
  char host[64];   // official host name (or the name as written)
  char addr[16];   // dotted IPv4 address; empty when not resolved
  char vaddr[32];  // virtual address for checkpointing; empty otherwise
  int node;        // node number, else -1
  int usage;       // 1 adapter dedicated, 2 shared, 4 cpu unique, 8 cpu multiple
  char pool[64];   // scheduler pool; empty when none
  int daemon;      // index of the task's daemon record (set by contact)
  int mpi_count;   // MPI adapter records
  int klep_count;  // KLEP adapter records
  int mpi_mode;    // 1 IP, 3 user space
  int klep_mode;
  Adapter* mpi;
  Adapter* klep;
};

extern TaskHost* nodes;

// -1 none (an error), 0 host list only, 1 scheduler only, 2 host list handed
// to the scheduler.
extern int alloc_mode;
extern int hostfile_had_pools; // the host list named pools
extern int using_pools;        // the scheduler is asked by pool
extern int interactive_qb;     // an interactive scheduler job (modes 1, 2 outside a batch job)
extern char ckptdir[4096];

// Chooses the allocation mode and fills nodes for *nprocs tasks (pass
// &mp_procs: the pool rules may change the count and rebuild the per-task
// arrays for it). 0 done; -1 a failure that has been reported.
int pm_alloc(int* nprocs);

// Reads task records from an open host list in file order until nprocs
// records are filled: the count filled, -1 after a fatal error it reported,
// or a smaller count when the file ran out. Reads alloc_mode.
int pm_read_hostfile(FILE* f, int nprocs);

// Writes the saved host list; 0, or 1 (message 541) when it cannot be
// created. A null or empty path writes nothing.
int pm_save_hostfile(const char* path, int nprocs);

// Frees and allocates nodes, sockfd, active, state, state_mask and
// context_mask for mp_procs tasks, all cleared. The records it replaces
// hold no adapter records yet (it runs before any are made).
void pm_reset_procs();
// Frees the six per-task arrays, and the adapter records of the first
// `records` task host records.
void pm_free_task_tables(int records);

// ckptdir from MP_CKPTDIR (absolute as it is, relative under the current
// directory) or the current directory; 0.
int pm_create_ckptdir();

// Host name lookup used by the host list. by_address: host is dotted IPv4
// text. On success fills the official name (cut to 63 bytes) and the first
// address in dotted form and returns true. Tests replace it so that unknown
// names never reach the network.
using PmResolver = bool (*)(const char* host, bool by_address, char official[64], char addr[16]);
extern PmResolver pm_resolve_host;
bool pm_resolve_host_system(const char* host, bool by_address, char official[64], char addr[16]);

// Creates a file with a fixed, predictable name in a shared directory: a
// stale file of that name is removed first, and the new one is made with
// O_EXCL and never through a symbolic link. The descriptor, or -1 (errno).
int pm_create_fixed_file(const char* path, mode_t mode);

// ---- The batch scheduler (modes 1 and 2) ----
// Placeholder until the scheduler allocation exists: every call reports
// that it is not built and the allocation fails.
int pm_qb_allocate(int* nprocs);
extern int notrun; // the scheduler's tries ran out without an allocation
// The scheduler session that pm_exit closes.
bool pm_qb_loaded();
int pm_qb_close();                       // the library's close entry on the job
int pm_qb_reason(int* value, int* item); // 0 and the step's reason value, or the library's result
void pm_qb_unload();                     // deallocate the job and unload the library
