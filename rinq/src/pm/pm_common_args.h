// Launcher flags and MP_ environment settings: the job settings (globals
// named mp_ and the setting) that pm_parse_args fills from the command line
// and the environment, and the number, yes/no and size readers it is built
// on. The rows themselves are in pm_common_args_table.h.
#pragma once

#include <climits>
#include <cstdint>

#include "sayMessage.h"

// The launcher's catalog handle; the launcher's main opens it. The parser
// prints every message through it.
extern MsgCatalog* rinq_cat;

// "Not given" of the settings that have no default.
constexpr int PM_NOT_GIVEN = INT_MIN;
// mp_retry when -retry or MP_RETRY is "wait".
constexpr int PM_RETRY_WAIT = -9999999;
// Standard-input modes (mp_stdinmode): a task number, or one of these.
enum : int {
  PM_STDIN_ALL = -1,
  PM_STDIN_NONE = -9,
};
// Standard-output modes (mp_stdoutmode): a task number, or one of these.
enum : int {
  PM_IO_ORDERED = -2,
  PM_IO_UNORDERED = -3,
};

// ---- Job settings ----
extern int mp_procs;             // task count, 1
extern int procs_set;            // from -procs or MP_PROCS
extern int mp_infolevel;         // 0-9, 1
extern char* mp_hostfile;        // host list file, "./host.list"; null: none
extern int mp_retry;             // seconds between scheduler tries, 0
extern int retry_wait;           // "wait" was given (mp_retry is then PM_RETRY_WAIT)
extern int mp_retrycount;        // scheduler tries, 0
extern int mp_resd;              // 1 yes, 0 no, -1 not given
extern int mp_batch;             // in a batch job (BEXLABATCH)
extern char* mp_ozulib;          // "ip" or "us" ("ip"); null: none
extern int ozulib_set;           // given by flag or variable
extern char* mp_ozudevice;       // "eth0"; null: none
extern int ozudevice_set;        // given by flag or variable
extern int mp_newjob;            // new-job mode
extern int mp_vaskdlog;          // daemon logging
extern char* mp_savehostfile;    // file to save the host list to, or null
extern char* mp_cmdfile;         // command file, or null
extern int mp_stdoutmode;        // PM_IO_ORDERED, PM_IO_UNORDERED, or a task number
extern int mp_stdinmode;         // PM_STDIN_ALL, PM_STDIN_NONE, or a task number
extern int mp_labelio;           // label output lines
extern char* mp_ozulibpath;      // ""
extern int mp_pgmmodel;          // 1 SPMD, 0 MPMD
extern char* mp_rmpoolname;      // scheduler pool, or null
extern int mp_cpu_use;           // 0 not given, 8 multiple, 4 unique
extern int mp_adapter_use;       // 0 not given, 1 dedicated, 2 shared
extern int mp_pulse;             // heartbeat seconds, 0 off; 600
extern int mp_msg_api;           // bits: 1 MPI, 2 KLEP, 4 MPI_KLEP; 1
extern int msg_api_set;          // given by flag or variable
extern char* mp_instances;       // "MAX" or a number, as written; or null
extern int instances_set;        // given by flag or variable
extern int mp_mcm_list_used;     // 1: the affinity is a number or a list
extern int mp_nodes;             // PM_NOT_GIVEN
extern int mp_tasks_per_node;    // PM_NOT_GIVEN
extern int mp_rdma_count_mpi;    // PM_NOT_GIVEN
extern int mp_rdma_count_klep;   // PM_NOT_GIVEN
extern char* mp_devtype;         // upper case, or null
extern int mp_use_bulk_xfer;     // bulk transfer
extern char* mp_qbfile;          // scheduler job command file to use, or null
extern char* mp_save_qbfile;     // file to save the generated one to, or null
extern char* mp_physnet;         // physical network name, or null
extern char* mp_ionodefile;      // I/O node file, or null
extern int mp_noarglist;         // flag parsing switched off by MP_NOARGLIST
extern char* mp_coredir;         // "coredir"
extern char* mp_profdir;         // "profdir"

// The MP_ names the launcher knows; contact warns about any other.
constexpr int MPI_ENV_VARS_COUNT = 101;
extern const char* const mpi_env_vars[MPI_ENV_VARS_COUNT];

// Walks the command line once: takes every flag with its value word
// (removed from argv when remove is 1, stepped over when 0), then fills
// every setting whose flag was not given from its variable or default. On
// return *argc is the number of words left, argv[0] included, and argv is
// null-terminated. 0 no error; -1 at least one error was printed; 1 a
// fatal error stopped the parse.
int pm_parse_args(int* argc, char** argv, int remove);

// remove: argv[position+1 .. last] move down one place (with last = argc
// the terminating null moves too); else position advances. Either way
// *left decreases by one; *last does not change (main passes &argc as both
// left and last).
void pm_delete_arg(int remove, int* position, int* left, int* last, char** argv);

// Integer form (optional sign, digits only, no 32-bit overflow) in
// [min, max]; the value is stored whenever the form is right. On failure
// prints message (severity 2) with as many of a1, a2 as the message takes;
// message -1 prints nothing. 0 passed, 1 failed.
int pm_check_int(const char* text, int min, int max, int* value, int message, const char* a1,
                 const char* a2);
// pm_check_int, then exports name=text when it passed and name is given;
// *given (when asked) becomes 1 either way.
int pm_getCL_int(const char* text, int min, int max, int* value, int* given, const char* name,
                 int message, const char* a1, const char* a2);
// Yes/no: the first three characters, upper-cased, read "YES" or "NO".
// Sets *given when asked; on success stores 1/0 (when asked), a heap copy
// of "YES"/"NO" into *text_out (when asked) and exports name (when given);
// on failure prints message unless it is -1.
int pm_getCL_bool(const char* text, char** text_out, int* value, const char* name, int* given,
                  int message, const char* a1, const char* a2);
// Yes/no without export; *copy (when asked) gets a heap copy of "YES"/"NO".
int pm_check_bool(const char* text, int* value, char** copy, int message, const char* a1,
                  const char* a2);
// *copy = a heap copy of text (out of memory takes the out-of-memory exit).
void pm_store_EV(const char* text, char** copy);
void uppers(char* text);

// Sizes: digits (or empty: 0), else upper-cased in place and read as
// [+]digits, a unit letter, optionally "B". pm_atoi knows K and M, refuses
// a number below 1 or above 4194304 K / 4096 M and a product above
// INT32_MAX; pm_atoll knows K, M and G, reads the number as 32-bit and
// multiplies in 64 bits. 0 done; ERANGE a plain number overflows; 1 any
// other refusal (pm_atoi then stores 0, pm_atoll leaves the value).
int pm_atoi(char* text, int32_t* value);
int pm_atoll(char* text, int64_t* value);

// The size classes pm_atoi folds into its result, for callers that report
// them differently.
enum PmSizeClass { PM_SIZE_OK, PM_SIZE_OVERFLOW, PM_SIZE_MALFORMED, PM_SIZE_OUT_OF_RANGE };
PmSizeClass pm_size_class(char* text, int32_t* value);
