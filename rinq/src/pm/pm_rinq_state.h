// The job launcher rinq: its process-wide state and the routines every
// module may call.
//
// The launcher runs on the user's machine for the life of the job: it
// allocates the nodes, reaches one node daemon per distinct node address,
// hands each its job description and then, as the partition manager, feeds
// the tasks' standard input, prints their output, forwards signals and
// collects the exit codes. It is single-threaded; its state is these
// globals, each defined in the .cpp of the module that owns it.
//
// Modules, in tiers from the lowest up; a module includes the runtime's
// headers, this one and the headers of its own tier and the tiers before
// it, never one above (tests/include_rules.cmake checks it):
//   alloc    pm_alloc.cpp the allocation mode, the task host records and
//            per-task tables, the checkpoint state files;
//            pm_alloc_hostfile.cpp the host list and the saved host list;
//            pm_alloc_qb.cpp the batch scheduler's library, allocation and
//            session (pm_alloc_qb.h); pm_alloc_qb_jobstr.cpp the job command
//            text; pm_alloc_qb_readback.cpp the allocation read back.
//   command  pm_command.cpp the tasks' command strings and the job keys.
//   contact  pm_contact.cpp contact with the node daemons: the grouping of
//            the tasks into daemons, the connections, the exchange of job
//            descriptions and acknowledgements under one time budget, the
//            time-out reports; pm_contact_jobdesc.cpp the job description;
//            pm_contact_zvsec.cpp the cluster-security exchange;
//            pm_contact_snav.cpp contact under the checkpoint product;
//            pm_contact_qb.cpp the daemons started through the scheduler;
//            pm_ionode_file.cpp the I/O task list; pm_contact_ntbl.cpp the
//            network-table exchange.
//   manager  pm_manager.cpp set-up, the broadcasts to the daemons and the
//            one exit; pm_manager_signals.cpp the signal table, its
//            handler, the main flow's side of the signals and the
//            launcher's one wait.
//   respond  pm_respond.cpp the partition-manager loop; pm_respond_codes.cpp
//            collectives, exit codes, heartbeats and the end of a step;
//            pm_respond_exchange.cpp the task address and information
//            exchange; pm_respond_io.cpp the tasks' io commands;
//            pm_respond_output.cpp output buffers, labels and the output
//            queue; pm_respond_table.cpp the counting of the response
//            tables; pm_respond_attach.cpp the attach file's lines;
//            pm_respond_snav.cpp the checkpoint control library, the
//            checkpoint requests and the restart handler.
//   rinq     pm_rinq.cpp start-up, the job-step loop and the debugger
//            attach file; pm_rinq_main.cpp main. Only these two include
//            pm_rinq.h.
// The settings from flags and MP_ variables (mp_procs, mp_stdinmode, ...)
// and the catalog handle rinq_cat belong to the runtime
// (pm_common_args.h).
#pragma once

#include <poll.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <string>

#include "pm_common_args.h"
#include "sayMessage.h"

// The launcher's version, sent to the daemons and written to the attach
// file.
constexpr int RINQ_VERSION = 4300;
// Most tasks a job may have.
constexpr int PM_MAX_TASKS = 16384;

// ---- Start-up (pm_rinq.cpp)
extern int ckpt_ev_set;     // the run can be checkpointed (CHECKPOINT yes)
extern int stdin_is_pipe;   // under CHECKPOINT: descriptor 0 is a pipe
extern int stdout_is_pipe;  // under CHECKPOINT: descriptor 1 is a pipe
extern int stdin_is_terminal; // descriptor 0 is a terminal (tested once at start-up)
extern int rum;             // running under the checkpoint product (SNAV_JOBID set)
extern int snav_jobid;      // the checkpoint job id under the product
extern int saved_argc;
// The command line as it was given (saved_argc words, then null), before
// flag parsing took words out of argv.
extern char** saved_argv_vector;
extern char* saved_argv;    // the command line joined by blanks (MP_I_SAVED_ARGV)
extern char mp_program_name[256];
// The whole program name; mp_program_name may hold a cut copy.
extern std::string mp_program_name_full;
extern int mp_program_name_supplied;
// The partition-manager loop runs (set around pm_respond).
extern volatile sig_atomic_t pm_respond_flag;
extern int attach_file_error;
extern int kav_dbg_pids_valid;

// Debugger tables of the current job step; only hosts and pids are filled.
extern uint32_t* kav_dbg_hosts;
extern int* kav_dbg_pids;
extern int* kav_dbg_executables;
extern int* kav_dbg_ckpt_vaskd;
extern int** kav_dbg_task_pipefds;
extern int kav_dbg_task_pipecnt;
extern char** kav_dbg_task_rstfiles;
extern int* kav_dbg_task_ckpterrnos;
extern int* kav_dbg_task_rsterrnos;
extern int* kav_dbg_Sy_errors;
extern int* kav_dbg_Xtnd_errors;
extern int* kav_dbg_error_lens;
extern char** kav_dbg_error_data;

// ---- The task host records and the per-task tables (made by pm_rinq.cpp,
// remade by pm_alloc.cpp)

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
  int port;       // user space, from the scheduler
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
// Per task: the socket of its daemon.
extern int32_t* sockfd;
// Per daemon record: the daemon is in use (acknowledged, not lost).
extern int32_t* active;
// Per task: its state in the step (below), and whether it is live
// (state_mask 1 from its command string to its exit report or the loss of
// its daemon).
enum : int32_t {
  PM_TASK_IDLE = -1,   // no command string yet, or its daemon told to exit
  PM_TASK_STARTED = 0, // its command string went out
  PM_TASK_LOST = 6,    // its daemon was lost or could not be told to end it
};
extern int32_t* state;
extern int32_t* state_mask;
extern int32_t* context_mask;

// ---- Allocation (pm_alloc*.cpp)
// -1 none (an error), 0 host list only, 1 scheduler only, 2 host list handed
// to the scheduler.
extern int alloc_mode;
extern int hostfile_had_pools; // the host list named pools
extern int using_pools;        // the scheduler is asked by pool
extern int interactive_qb;     // an interactive scheduler job (modes 1, 2 outside a batch job)
extern char ckptdir[4096];
extern int notrun; // the scheduler's tries ran out without an allocation

// ---- Command input (pm_command.cpp)
// The job key: the scheduler's key for a job whose adapters the scheduler
// reserved, else made by pm_create_jobid.
extern int job_key;

// ---- Contact (pm_contact.cpp)
// Daemon record, one per distinct node address, in the order of the
// grouping table (by address, then task number).
struct MasterInfo {
  int sockfd;     // connected socket to the node's daemon
  int first_task; // lowest task number on the node: the daemon's own id
  int task_count;
  int* tasks;     // the node's task numbers, ascending
};
extern MasterInfo* master_info;
extern int num_masters;

// One pair of the grouping table: a task's address as inet_addr gives it
// (network byte order in memory) and the task number.
struct MasterTbl {
  uint32_t addr;
  int task;
};
// The grouping table of the current contact, mp_procs pairs sorted with
// compare (pm_contact.h); freed at the end of contact.
extern MasterTbl* master_tbl;

// The copy of the working directory sent as PWD, and the job id sent as
// JOBID; both stay for the run.
extern char* save_cwd;
extern int jobid;
// The adapter device type the scheduler reported, sent as MP_DEVNUM.
extern int mp_devnum;

// ---- Set-up, signals and shutdown (pm_manager*.cpp)
// A terminating signal arrived while the partition-manager loop was not
// running (set by the handler): start-up, command input and contact stop.
extern volatile sig_atomic_t pm_terminate;
// The signal of the one forward still waiting for acknowledgements, -1 none.
extern volatile sig_atomic_t signal_sent;
// Consecutive interrupts, 0 to 4.
extern volatile sig_atomic_t heard_int;
// A forwarded stop waits for its acknowledgements.
extern volatile sig_atomic_t mp_waiting_for_stop;
// The tasks of the step have been told to end.
extern volatile sig_atomic_t shutdown_sent;
// The launcher loads the network table for the job.
extern int load_ntbl;
// Set by the restart handler of the checkpoint product: pm_exit then does
// not close the scheduler job.
extern int restarted;
extern sigset_t stopsigset; // {SIGTSTP, SIGCONT}
extern sigset_t contsigset; // {SIGCONT}

// ---- The partition-manager loop (pm_respond*.cpp)
// The job's return code so far (the largest step code), over all steps.
extern int max_errcode;
// The step's return code, 0 at the start of every step.
extern int step_errcode;
// [0] the standard-input mode, [1] the standard-output mode, [2] the
// standard-error mode (PM_IO_UNORDERED); see pm_common_args.h.
extern int io_mode[3];
// Standard input is still read in this step.
extern int activeStdin;
// Input pacing: MP_S_STDIN_PACE is set; reads of standard input so far in
// the launcher's whole run.
extern int stdin_pace;
extern int stdin_reads;
// The first stop-all io command of the step has been carried out.
extern int mp_stopall_flag;

// No value kept yet in a response table's cycle.
constexpr int PM_NO_VALUE = INT_MIN;
// The record in which every collective of the launcher counts its answers
// (pm_respond_table.h).
struct RespTable {
  int expected; // members that must answer: those live at the last reset
  int count;    // answers in the current cycle; 0 between cycles
  int value;    // a value kept for the cycle, PM_NO_VALUE when none
  uint8_t flags[PM_MAX_TASKS]; // 1 once the member answered in this cycle
};
// The step's response tables: tasks (mask state_mask) but ack_r, whose
// members are the daemons (mask active).
extern RespTable flush_r, exit_r, exited_r, sync_r, connect_r, finalizeReq_r, ack_r;

// ---- What every tier may call

// The one exit of the launcher after flag parsing (pm_manager.cpp):
// carries out queued signals, removes temporary files, shuts the daemons
// down and exits with the status's low 8 bits.
[[noreturn]] void pm_exit(int status);

// Send one SSM message (source -1) to every daemon that serves a task whose
// flag is nonzero (callers pass state_mask), or to every daemon whose own
// flag is nonzero (callers pass active). The destination is the daemon's
// first task for SSM_CMD_STR and SSM_VASKD_EXIT, else -5. 0 all written;
// -1 a daemon's connection was broken (message 565, taken out of use, the
// others still get the message); a failure code of 2 or more ends the
// broadcast at once and is returned. (pm_manager.cpp)
int pm_broadcast(int32_t* task_flags, const char* payload, int length, int type);
int pm_broadcast_active(int32_t* daemon_flags, const char* payload, int length, int type);
// Writes what is held back for every daemon (pm_SSM_hold): 0 or a failure
// as pm_broadcast gives it when broadcast is true (a broken connection is
// message 565, its tasks end), else as a single write gives it.
// (pm_manager.cpp)
int pm_flush_daemons(bool broadcast);

// Reports a contact or attach collection that timed out or was interrupted
// (pm_contact.cpp; the codes are in pm_contact.h): message 561 (code 0) or
// 562 (code 1) with count, else a debug line; then message 550 and message
// 555 for every daemon whose flag is 0. A code with its high bit set
// selects the per-task form: its low byte is the code, count is the number
// of tasks, and every task whose flag is 0 is named with its host.
int pm_timeout(int code, int count, const int* flags, const TaskHost* hosts);

// The read end of the signal self-pipe (non-blocking), or -1 before the
// signal table is installed (pm_manager_signals.cpp).
int pm_signal_fd();

// The launcher's one wait (pm_manager_signals.cpp), a poll of fds[0..n)
// with these rules:
//   - EINTR is retried, and so is a wake by the self-pipe alone; a retry
//     waits only for what is left of timeout_ms (-1: no limit).
//   - pm_terminate is reported: the caller reads it after the wait, which
//     returns on it as its options say.
//   - The self-pipe is never counted in the result and never left in fds.
// The result: the number of entries of fds that are ready (revents set;
// with PM_WAIT_BUFFERED also those with a message buffered), 0 when the
// time-out passed, -1 with errno on a failed poll or an interruption that
// ends the wait (errno EINTR).
enum PmWaitOption : unsigned {
  // The self-pipe is watched: a signal queued just before the wait, which
  // no EINTR would show, wakes it.
  PM_WAIT_SIGNAL_PIPE = 1u << 0,
  // Once the self-pipe has woken the wait, it is left out for the rest of
  // this wait (it stays readable until the signals are carried out, and
  // later signals interrupt the wait themselves).
  PM_WAIT_SIGNAL_PIPE_ONCE = 1u << 1,
  // When the self-pipe is readable the queued signals are carried out
  // (before_signals first, then pm_handle_signals); without this option
  // they are only left for the caller (pm_terminate).
  PM_WAIT_CARRY_OUT = 1u << 2,
  // An SSM message already buffered on an entry of fds counts as ready:
  // the poll does not block while there is one.
  PM_WAIT_BUFFERED = 1u << 3,
  // pm_terminate ends the wait after any poll (interrupted or not).
  PM_WAIT_TERMINATE_ENDS = 1u << 4,
  // An interruption is not retried while pm_terminate is set (a poll that
  // was not interrupted still returns what it found).
  PM_WAIT_TERMINATE_STOPS_RETRY = 1u << 5,
  // One poll only: an interruption ends the wait (-1, EINTR) and a wake by
  // the self-pipe alone returns 0.
  PM_WAIT_ONCE = 1u << 6,
};
int pm_wait(pollfd* fds, int n, int timeout_ms, unsigned options,
            void (*before_signals)() = nullptr);

// The attach file's path for this run (pm_rinq.cpp).
std::string pm_attach_file_name();
