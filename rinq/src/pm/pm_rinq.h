// The launcher's start-up and job-step loop, and the debugger attach file.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "sayMessage.h"

constexpr int RINQ_VERSION = 4300;
constexpr const char RINQ_ATTACH_FILE[] = "/tmp/.orv.%d.attach.cfg";
constexpr const char RINQ_SAVED_ENV_FILE[] = "/tmp/.rinq.%d.env";

extern MsgCatalog* rinq_cat;
extern int ckpt_ev_set;
extern int stdin_is_pipe;
extern int stdout_is_pipe;
// Descriptor 0 is a terminal (tested once at start-up).
extern int stdin_is_terminal;
extern int mp_batch;
extern int rum;
extern int snav_jobid;
extern int saved_argc;
extern char* saved_argv;
extern char mp_program_name[256];
// The whole program name; mp_program_name may hold a cut copy.
extern std::string mp_program_name_full;
extern int mp_program_name_supplied;
extern int32_t* sockfd;
extern int32_t* active;
extern int32_t* state;
extern int32_t* state_mask;
extern int32_t* context_mask;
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

// The launcher's main; never returns.
[[noreturn]] void rinq_main(int argc, char** argv, char** envp);

// Builds the attach file of the current step from the tasks' start-up
// reports: 0 when every task reported, else -1 or a failed read's result.
int pm_collect();
// After the step that followed an incomplete pm_collect: a task whose
// start-up report did not arrive has not reported its end either.
bool pm_collect_missed_a_task_that_never_ran();

// Writes the saved-environment script; 0 or the errno value.
int pm_write_saved_env(const char* path, char** env);

// The attach file's path for this run.
std::string pm_attach_file_name();
