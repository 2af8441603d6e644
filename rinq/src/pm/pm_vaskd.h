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
// re-execution under the checkpoint product, pm_vaskd_steps.cpp the job
// steps, pm_vaskd_task.cpp the command strings and the start of the tasks,
// pm_vaskd_relay.cpp the relay loop, pm_vaskd_inbox.cpp the reassembly of
// SSM messages read without blocking, pm_vaskd_ends.cpp reaping, exit
// codes, the daemon's signal handlers and its heartbeat, pm_vaskd_limits.cpp
// the node limits file and the resource limits, pm_vaskd_priority.cpp the
// priority class of the tasks, pm_vaskd_ntbl.cpp the network-table exchange,
// the network-services library and the socket buffers of the launcher
// connection.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common_plov.h"
#include "pm_vaskd_wexd.h"
#include "sayMessage.h"

constexpr int VASKD_VERSION = 4300;
constexpr int VASKD_MAX_PROCS = 16384;
constexpr int VASKD_PATH_MAX = 4096;
constexpr const char VASKD_LOG_DIR[] = "/tmp";
constexpr const char VASKD_LOG_FIRST[] = "/tmp/mplog.%d";     // process id
constexpr const char VASKD_LOG_BY_JOB[] = "/tmp/mplog.%d.%d"; // job id, task id
constexpr const char VASKD_DEFAULT_NLSPATH[] = "/usr/share/locale/%L/%N";
// The first message (the job description) must arrive whole within this
// many seconds of the read's start: four times the launcher's default
// contact budget, since the job's own MP_TIMEOUT is not known yet. A peer
// that connects and sends nothing (or a trickle) must not hold a root
// daemon for ever.
constexpr int VASKD_FIRST_READ_MAX_SECONDS = 600;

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
  int term_sent; // the daemon has sent the task SIGTERM in this step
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

// Lookups of the identity switch, shared with the task start: the group by
// name (up to 100 tries, a copy the caller owns) and the membership rule.
group* lookup_group_by_name(const char* name);
bool user_in_group(const passwd* p, const group* g, const char* user);

// ---- Start-up, intake, validation (in the order main runs them)
// The bound of the first read: VASKD_FIRST_READ_SECONDS of the start-up
// environment (the super-server's entry may set it) when it is a number from
// 1 up to VASKD_FIRST_READ_MAX_SECONDS, else that most. A job that reaches
// the start-up environment (a re-executed daemon) can only shorten its own
// daemon's wait.
int vaskd_first_read_seconds(const char* value);
void vaskd_startup(const char* argv0);
void vaskd_read_initial_data();
void vaskd_validate();
// The signal handlers, the standard-input time-out and the descriptor
// limit, once before the first job step.
void vaskd_install_handlers();
// The job steps: command strings, task start, relay loop, again in new-job
// mode; ends through vaskd_exit.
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
// nonzero code, else 0. A nonzero code also ends every task still running
// (vaskd_end_tasks_before_pause, vaskd_kill_tasks_after_pause).
[[noreturn]] void vaskd_exit(int code);
// Re-executes the daemon under the checkpoint product; returns only
// through vaskd_exit.
[[noreturn]] void vaskd_reexec();

// The checkpoint control library: 0, 1 cannot open, 2 a symbol missing.
int get_plov_dlsyms();
// Checkpoint control start of a job step in a re-executed daemon.
void vaskd_snav_step_start();
void pm_snav_handler(int sig);
int pm_snav_rst_hdlr(char** node_names);
// The read end of the pipe pm_snav_handler writes to (-1 when none); the
// main flow watches it and then calls pm_snav_service.
extern int snav_wake_fd;
void pm_snav_service();
// Makes the pipe behind snav_wake_fd (before the handler is installed).
void vaskd_snav_wake_pipe();

// ---- Node limits (own module): the limits file applied to the job
// environment, the resource limits of the calling process, their log.
void pm_vaskd_read_limits();
void get_and_set_limits();
void log_limits(FILE* stream);

// ---- Task start (pm_vaskd_task.cpp)
extern int firstTime;        // 1 from the start of a job step until its relay loop ends
extern int cmd_strings_read; // command strings taken in the current reading
extern int command_read;     // the current reading is complete
extern int cmd_str_count;    // the last SSM_CMD_STR_COUNT
extern int parent_msg;       // every task of the step is forked
extern int my_index;         // in a task process: the index of its record
// The soft descriptor limit the daemon was started with; the daemon raises
// its own to the hard limit and every task gets this one back.
extern rlim_t vaskd_nofile_soft;

// Records reset, a held termination signal taken, firstTime set.
void vaskd_step_start();
// Reads SSM messages from the launcher until the command strings of every
// task are in.
void vaskd_read_commands();
// Pipes (first start of the step only), fork of every task not forked yet,
// the parent's set-up and attach data for every task not started yet.
void vaskd_start_tasks();

// The words of a command string, split on blanks with quotes: a word that
// begins with ' or " runs to the next same quote (or the end); a pair of
// quotes is an empty word. The array is null-terminated; argc gets the count.
char** pm_putargs(int* argc, const char* command, int taskid);
int pm_countargs(int* count, const char* command);
// The MP_COMMON_TASKS value of the task at index: "0" alone on its
// daemon, else the count of the others and ":" with each of their ids.
std::string vaskd_common_tasks(int index);
// The MP_MPI_NETWORK (MP_KLEP_NETWORK) value of the task at index: "@"
// and the instance count, then ":window,device" for each instance k, the
// window being entry k * num_tasks + index of the list.
std::string vaskd_network_value(int count, const uint16_t* list, const char* device, int index);
// The attach text of a task: "%d\n%s\n%s\n%d\n%d\n%s\n" without its NUL.
std::string vaskd_attach_text(const vaskd_task& t, uint32_t hostid, const char* host);

// ---- Network tables and the network-services library (pm_vaskd_ntbl.cpp)
// What the network-table exchange leaves for the tasks: the windows, entry
// k * num_tasks + i for instance k of the i-th task, and this node's device
// names. Null until the exchange filled them.
extern uint16_t* mpi_winlist;
extern uint16_t* klep_winlist;
extern const char* mpi_device_name;
extern const char* klep_device_name;
// Loads the network-services library (once per process) and resolves its
// entry points: 0, or -1 (message 223 or 222 reported).
int get_wexd_dlsyms();
// The library's device-type call for a task's adapter: the device type
// text into type (size bytes, at least WEXD_DEVTYPE_SIZE); 0, or the
// library's result (-1 when it is not loaded).
int vaskd_wexd_devtype(uint16_t adapter, char* type, int size);
// A library call repeated a second apart while it answers WEXD_BUSY, at
// most WEXD_CALLS calls; its last result.
int vaskd_wexd_retry(const std::function<int()>& call);
// Closes the library's handle; vaskd_exit calls it when the job loads
// network tables.
void vaskd_ntbl_close();
// With LOAD_NTBL: the windows reserved, SSM_NTBL_INFO sent, SSM_GLOBAL_NTBL
// read and every table loaded. Every failure is reported and ends the
// daemon.
void vaskd_network_tables();
// For every job: the send and receive buffer sizes of descriptor 1. A
// failure is reported and ends the daemon.
void vaskd_socket_buffers();

// The pieces of both, without the library or a connection.
// The SSM_NTBL_INFO text (without its NUL): the node number, then for each
// kind reserved (info not null) its device, network id and count windows.
std::string vaskd_ntbl_info_text(const wexd_window_info* mpi, const uint16_t* mpi_list,
                                 int mpi_count, const wexd_window_info* klep,
                                 const uint16_t* klep_list, int klep_count);
// What the tables of this daemon are made from besides the payload.
struct NtblJob {
  int nprocs, jobid, userid, pid, masters, count_mpi, count_klep;
  int64_t mpi_netid, klep_netid;
};
// The network tables (count_mpi MPI ones, then the KLEP ones) from an
// SSM_GLOBAL_NTBL payload: 0, or -1 when the payload does not hold exactly
// masters blocks or lists more than nprocs tasks.
int vaskd_ntbl_tables(const unsigned char* payload, size_t length, const NtblJob& job,
                      std::vector<std::vector<unsigned char>>& tables);
// The sizes to set (0: keep the current one).
int vaskd_send_buffer_size(const char* mp_sndbuf, const char* mp_vaskd_sndbuf, int mss,
                           int masters);
int vaskd_receive_buffer_size(const char* mp_vaskd_rcvbuf, int mss, int current);

// ---- Priority classes (pm_vaskd_priority.cpp)
// The priority-class step of a task's SSM_CHILD_PID, for a process id that
// belongs to the task: the task's index and the message payload.
void vaskd_priority_adjust(int index, const char* payload, int length);
// The adjuster's input pipe while records wait for room in it (the relay
// loop then waits for it to turn writable), else -1; and the write of what
// it takes of them now.
int vaskd_priority_pending_fd();
void vaskd_priority_flush();
// The priority adjuster's process id once it runs (the reaper tells its
// end apart from a task's), else -1.
extern int prichild;

// ---- Relay loop (pm_vaskd_relay.cpp)
struct SsmMessage;
// The next message from the launcher, waiting for it as long as it takes
// (a termination signal meanwhile is served): 0, -1 end of file, 1 a read
// error or a stream that is not SSM.
int vaskd_launcher_wait(SsmMessage& m);
// The signal number of an SSM_SIG_REQ or SSM_SIG_NOACK payload ("%d\n").
bool vaskd_signal_number(const std::string& payload, int* sig);
extern int continue_select;
extern int cont;
extern int prof_index;
extern int pipe_open;
extern int cmd_str_coming;
extern int last_signal;
extern int stdin_timeout; // seconds, MP_S_STDIN_TIMEOUT (2 when unset or 0)
// Standard input queued for the tasks, in bytes over all tasks; above this
// the daemon stops reading the launcher until the tasks have taken some.
constexpr long VASKD_STDIN_QUEUE_MAX = 4L * 1024 * 1024;
// One job step's relay loop, from its start to its end (step 14).
void vaskd_relay();
// The log line of relayed output, and the log flush that turns logging off
// on a full device.
void vaskd_log_buf(const char* bytes, int count, int stream, int taskid);
void pm_fflush(FILE* log);

// ---- Task ends, signals and heartbeats (pm_vaskd_ends.cpp)
// The exit code a launcher receives for a wait status.
int vaskd_exit_code(int status);
// The child-exit handler's work, run by the main flow where the relay loop
// lets the child-exit signal through: reaps every ended child, reports
// each task's resource usage, marks it exited.
void pm_vaskdhandler(int sig);
// The termination signals of the daemon: SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGXCPU, SIGUSR1. Blocked in the main flow from the installation on;
// every wait of the daemon lets them through (vaskd_wait).
const sigset_t& vaskd_term_set();
void set_termsig(void (*action)(int), int flags);
void pm_termhandler(int sig);
void pm_just_catch_hndlr(int sig);
// Set by the handlers, served by the main flow.
extern volatile sig_atomic_t term_signal_pending; // the signal number, 0 none
extern volatile sig_atomic_t child_exit_pending;
extern volatile sig_atomic_t pipe_signal_pending;
// Waits like ppoll with the termination signals (and, when asked, the
// child-exit signal) let through; timeout_ms < 0 waits without bound.
// Messages held back by a VaskdCork go out before a wait that may block.
int vaskd_wait(pollfd* fds, int n, int timeout_ms, bool child_exit);
// While one lives, the many small messages written to the launcher between
// two waits leave in full segments instead of one segment (and one wake-up
// of the launcher) each: TCP_CORK on the connection, lifted before every
// wait that may block and at the end. Order and write errors are as
// without it; other kinds of connection are left alone.
class VaskdCork {
public:
  VaskdCork();
  ~VaskdCork();
  VaskdCork(const VaskdCork&) = delete;
  VaskdCork& operator=(const VaskdCork&) = delete;
};
// Sends what a cork holds back (at the daemon's end).
void vaskd_uncork();
// At its end after the last step the daemon has nothing more to send: its
// side of the connection ends at once, so the launcher need not wait out
// the exit's pause (nor a delayed acknowledgement of its own close).
void vaskd_done_sending();
// The terminating-signal handler's work, on the main flow: SIGCONT and
// SIGTERM to every started task, new-job mode off, the end of the daemon
// when no task was started. Does nothing when no signal is pending.
void vaskd_serve_term_signal();
// The broken-pipe handler's log line, on the main flow.
void vaskd_serve_pipe_signal();
// Signal delivery to one task: the process the task reported when it still
// belongs to the task's process group, else (-1) none.
int vaskd_task_process(const vaskd_task& t);
void vaskd_signal_task(vaskd_task& t, int sig, bool group);
// Sends sig to every started task (to_started) or every task not exited:
// to its reported process, else to its process group (group true) or its
// process alone.
void vaskd_signal_tasks(int sig, bool to_started, bool group);
// SIGTERM to every started task: the reported process and, when it
// differs, the process group; the group alone without one.
void vaskd_terminate_tasks();
// The end of tasks at a failed end of the daemon, so that none outlives
// it: before the exit's pause, SIGCONT and SIGTERM to the group of every
// forked task not yet reaped that has not had a SIGTERM yet; after it,
// SIGKILL to the group of every forked task not yet reaped, then reaping
// for at most a second.
void vaskd_end_tasks_before_pause();
void vaskd_kill_tasks_after_pause();

// The heartbeat between daemon and launcher. The relay loop calls the
// steps with the current second (monotonic) and carries out what they
// return.
struct vaskd_heartbeat {
  int interval = 600;        // seconds; 0: off
  int pulse_sent = 0;
  int pulse_recvd = 0;
  int retried = 0;
  long long last_send = 0;   // valid once sent_count > 0
  long long last_answer = 0;
  long long pass_end = 0;
  int sent_count = 0;
  int recvd_count = 0;
  int timeout = -1;          // seconds for the next wait, -1 none
  bool sent_in_a = false;
};
extern vaskd_heartbeat heartbeat;
enum class HeartbeatAction { none, send, fail };
// Set-up before every relay loop, from MP_PULSE (unset: 600, set below 1:
// off).
void heartbeat_setup(vaskd_heartbeat& h, const char* mp_pulse, long long now);
// Something came from the launcher; is_pulse when it was an SSM_PULSE.
void heartbeat_answer(vaskd_heartbeat& h, bool is_pulse, long long now);
bool heartbeat_failed(const vaskd_heartbeat& h, long long now);
// The bookkeeping of a pulse that went out.
void heartbeat_sent(vaskd_heartbeat& h, long long now);
// Step A after a wait that returned without error.
HeartbeatAction heartbeat_step_a(vaskd_heartbeat& h, long long now);
// Step B at the end of a pass: whether the wait timed out and whether
// standard input is queued or an end of input pending; sets h.timeout.
HeartbeatAction heartbeat_step_b(vaskd_heartbeat& h, bool timed_out, bool stdin_waiting,
                                 long long now);
// Carries out an action of the steps: a pulse to the launcher, or message
// 790 and the end of the daemon.
void vaskd_heartbeat_act(HeartbeatAction a, long long now);
long long vaskd_now();
long long vaskd_now_ms();
