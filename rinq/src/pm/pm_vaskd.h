// The node daemon vaskd: its process-wide state and the routines its
// modules share.
//
// One daemon runs per job on every compute host, started with the
// launcher's TCP connection on descriptors 0, 1 and 2: the job description
// and every launcher message are read from 0, acknowledgements and task
// output go out on 1, error reports and task standard error on 2. The
// daemon is single-threaded; its state is these globals.
//
// Modules: pm_vaskd.cpp start-up and the job description, pm_vaskd_report
// error reports, the log and the out-of-memory path, pm_vaskd_user.cpp the
// user check, acknowledgement and identity switch, pm_vaskd_zvsec.cpp the
// cluster-security exchange, pm_vaskd_exit.cpp the one exit and the
// re-execution under the checkpoint product.
#pragma once

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "sayMessage.h"

constexpr int VASKD_VERSION = 4300;
constexpr int VASKD_MAX_PROCS = 16384;
constexpr int VASKD_PATH_MAX = 4096;
constexpr const char VASKD_LOG_DIR[] = "/tmp";
constexpr const char VASKD_LOG_FIRST[] = "/tmp/mplog.%d";     // process id
constexpr const char VASKD_LOG_BY_JOB[] = "/tmp/mplog.%d.%d"; // job id, task id
constexpr const char VASKD_DEFAULT_NLSPATH[] = "/usr/share/locale/%L/%N";

// ---- Per-task record (filled by the job description, then by task start)
struct stdin_chunk {
  int32_t length;
  char* bytes;
  stdin_chunk* next;
};

struct vaskd_task {
  int32_t taskid;
  int32_t argc;
  char** argv;
  char* command;
  int32_t task_env_count;
  char** task_env;
  int32_t stdin_pipe[2];
  int32_t stdout_pipe[2];
  int32_t stderr_pipe[2];
  int32_t cntl_to_task_pipe[2];
  int32_t cntl_from_task_pipe[2];
  int32_t forked_pid;
  int32_t msg_passing_pid;
  int32_t attach_pid;
  int started;
  int stdin_open;
  int stdout_open;
  int stderr_open;
  int cntl_open;
  int32_t err_data;
  int exited;
  int exit_reported;
  int restart_handler_done;
  int stdin_eof_pending;
  stdin_chunk* stdin_queue;
  stdin_chunk* stdin_queue_tail;
};

// ---- Start-up and the job description
extern int my_taskid;
extern int vaskdlog;
extern FILE* vaskd_lfp;
extern char vaskd_logfile_name[VASKD_PATH_MAX];
extern int vaskd_log_failed; // the log could not be created or opened at start
extern int rum;
extern char snav_plov_port[16];
extern int snav_ckpt_enabled;
extern char msgbuf[1024];
extern int nprocs;
extern int newjob;
extern int jobid;
extern int num_masters;
extern int num_tasks;
extern vaskd_task* task_info;
extern int load_ntbl;
extern int ntbl_count_mpi;
extern int ntbl_count_klep;
extern int home_zvsec;
extern int home_version;
extern int mp_infolevel;
extern int mpmd;
extern MsgCatalog* vaskd_cat;
extern char my_hostname[64];
extern sockaddr_storage peer_addr; // the launcher's end of the connection
extern char* vaskd_argv0;
extern int envc_installed; // the job description carried ENVC

// Values of the job description kept for later steps, named after their
// keywords.
struct vaskd_job_values {
  char* homename;
  int userid;
  char* username;
  int groupid;
  char* groupname;
  char* pwd;
  int priority;
  char* libpath;
  char* ld_library_path;
  int vaskdlog;
};
extern vaskd_job_values job;

// ---- User check
extern int sec_meth;
extern passwd* passwd_struct;
extern group* group_struct;
extern char vaskd_logdir[VASKD_PATH_MAX];
extern int logdir_found;
extern int addetc;
// Remote user equivalence; a seam for tests.
extern int (*vaskd_ruserok)(const char* rhost, int superuser, const char* ruser,
                            const char* luser);
// True when a connection from peer may speak for the home host whose
// addresses are home: peer is one of them, or peer is a loopback address
// and one of them is an address of this host (local).
bool vaskd_peer_is_home(in_addr_t peer, const std::vector<in_addr_t>& home,
                        const std::vector<in_addr_t>& local);
// The cluster-security part of the root check; ends the daemon on failure.
void vaskd_zvsec_sequence();

// ---- Start-up, intake, validation (in the order main runs them)
void vaskd_startup(const char* argv0);
void vaskd_read_initial_data();
void vaskd_validate();
// Reads the launcher's messages of the job steps (stand-in until the task
// start and relay loop are in); never returns.
[[noreturn]] void vaskd_job_steps();

// The job description parser. Cuts text (NUL-terminated) in place and
// takes every keyword in order. Returns 0 when accepted, else the number of
// the refusal message; for 551 its text is in intake_refusal.
int pm_vaskd_parse_initial_data(char* text);
extern std::string intake_refusal;
// Called for the ENVC block with its entries (owned by the callee). The
// default installs them as the daemon's environment; tests replace it.
extern void (*vaskd_install_job_env)(std::vector<char*>& entries);
void vaskd_install_environment(std::vector<char*>& entries);
// Frees what a parse left behind and resets the intake state.
void vaskd_intake_reset();

// Writes n bytes from 2n hexadecimal digits, high digit first.
void Decode(unsigned char* out, const char* hex, int n);
// strtok with one saved position that returns empty fields.
char* vaskdstrtok(char* text, const char* delimiters);
// The number rule of the job description: the value read as a decimal
// number, refused when it is 0 or less and does not start with '0'.
bool vaskd_number_rule(const char* value, int* out);

// ---- Log
// Writes one formatted piece to the log when logging, flushed at once.
void vaskd_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Stops logging; remove unlinks the file by its current name.
void vaskd_log_close(bool remove);

// ---- Error reports (to the launcher as SSM_ERROR)
// Between begin and end every catalog message goes into msgbuf (and the
// log when logging); end sends what the catalog wrote there, one trailing
// newline dropped, with its NUL, from source to the launcher. A message
// below the message level writes nothing and sends nothing.
int vaskd_report_begin();
void vaskd_report_end(int saved, int source);

template <int N, class... A>
void vaskd_report(int source, unsigned severity, const A&... a)
{
  int saved = vaskd_report_begin();
  sayMsg<N>(severity, vaskd_cat, a...);
  vaskd_report_end(saved, source);
}
// Error report from the daemon itself, and the same followed by the end.
#define vaskdReport(sev, n, ...) vaskd_report<(n)>(my_taskid, (sev)__VA_OPT__(, ) __VA_ARGS__)
#define vaskdReportFrom(src, sev, n, ...) vaskd_report<(n)>((src), (sev)__VA_OPT__(, ) __VA_ARGS__)
#define vaskdFatal(n, ...)                                  \
  do {                                                      \
    vaskd_report<(n)>(my_taskid, 2 __VA_OPT__(, ) __VA_ARGS__); \
    vaskd_exit(1);                                          \
  } while (0)

// A catalog message as plain text on standard error (the launcher
// connection), also into the log when also_log and logging.
template <int N, class... A>
void vaskd_plain(bool also_log, unsigned severity, const A&... a)
{
  int dest = MSG_DEST_STDERR | (also_log && vaskdlog ? MSG_DEST_LOG : 0);
  int saved = setMessageDestination_noX(dest, 2);
  sayMsg<N>(severity, vaskd_cat, a...);
  setMessageDestination_noX(saved, 2);
}

// Message 208 with the text of errno, as an error report.
void sigact_err();

// The daemon's out-of-memory path: the error text to the launcher while
// the reserve is held, SIGTERM to the started tasks, exit status 1.
[[noreturn]] void vaskd_out_of_memory(const char* file, int line);

// ---- Exit and checkpoint re-execution
// The one exit: log line, network-table handle closed, 5 seconds' pause,
// the job's shared-memory segments removed, log closed; status 255 for a
// nonzero code, else 0.
[[noreturn]] void vaskd_exit(int code);
// Set by the network-table exchange once it holds a handle to close.
extern void (*vaskd_ntbl_close_hook)();
// Re-executes the daemon under the checkpoint product; returns only
// through vaskd_exit.
[[noreturn]] void vaskd_reexec();

// The checkpoint control library: 0, 1 cannot open, 2 a symbol missing.
int get_plov_dlsyms();
// Checkpoint control start of a job step in a re-executed daemon.
void vaskd_snav_step_start();
void pm_snav_handler(int sig);
int pm_snav_rst_hdlr();
// The read end of the pipe pm_snav_handler writes to (-1 when none); the
// main flow watches it and then calls pm_snav_service.
extern int snav_wake_fd;
void pm_snav_service();
// Makes the pipe behind snav_wake_fd (before the handler is installed).
void vaskd_snav_wake_pipe();
using plov_rst_hdlr_t = int (*)();
using plov_init_t = int (*)(int port, int signal);
using plov_ready_for_checkpoint_t = int (*)(int flags, plov_rst_hdlr_t handler, int reserved);

// ---- Node limits (own module): the limits file applied to the job
// environment, the resource limits of the calling process, their log.
void pm_vaskd_read_limits();
void get_and_set_limits();
void log_limits(FILE* stream);
