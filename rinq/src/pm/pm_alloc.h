// Node allocation: the task host records, the host list file, the saved
// host list and the checkpoint state files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pm_rinq_state.h"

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
// The whole text into such a file; 0 or the errno value.
int pm_write_fixed_file(const char* path, mode_t mode, const std::string& text);

// A checkpoint state file (null path: nothing): 0, or -1 after message 768.
int pm_write_state_file(const char* path, const char* text);

// ---- The batch scheduler (modes 1 and 2), pm_alloc_qb.h ----
// The scheduler allocation that ends pm_alloc in modes 1 and 2: 0, or -1
// after its message.
int pm_qb_allocate(int* nprocs);
// The scheduler session that pm_exit closes.
bool pm_qb_loaded();
int pm_qb_close();                       // the library's close entry on the job
int pm_qb_reason(int* value, int* item); // 0 and the step's reason value, or the library's result
void pm_qb_unload();                     // deallocate the job and unload the library
// The job now belongs to the checkpoint product, which runs it on (after
// the caller's pm_qb_close): no close again, and no deallocation.
void pm_qb_hand_over();
// A batch job under a scheduler of 3.3 or later keeps continue signals
// blocked: the partition-manager loop opens no window for them.
bool pm_qb_skips_continue_window();
