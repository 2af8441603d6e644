// Daemon start-up: environment defaults, the log, the catalog and message
// buffer, the memory reserve, the banner and the checks on the launcher
// connection; then the job description is read from descriptor 0.
//
// Order matters: the log is opened before the catalog so that the catalog
// reports into it rather than onto the connection; the reserve comes
// before anything that can report an allocation failure. Messages 201 to
// 204 go to the current destination only (the log, else the connection as
// plain text), since the connection may not be usable for SSM. The host
// name is looked up before the log is opened, so that a log that cannot be
// written is reported with it; a failed lookup is still reported (201) with
// the connection checks. The job description must arrive within a bound
// (VASKD_FIRST_READ_MAX_SECONDS, lowered by the start-up environment), else
// the daemon logs it and ends without a word to the peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "pm_common.h"
#include "pm_vaskd.h"

int my_taskid = 0;
int vaskdlog = 0;
FILE* vaskd_lfp = nullptr;
char vaskd_logfile_name[VASKD_PATH_MAX];
int vaskd_log_failed = 0;
int rum = 0;
char snav_plov_port[16];
int snav_ckpt_enabled = 0;
char msgbuf[1024];
MsgCatalog* vaskd_cat = nullptr;
char my_hostname[64];
sockaddr_storage peer_addr;
char* vaskd_argv0 = nullptr;

namespace {

// The bound of the first read, from the start-up environment.
int first_read_seconds = VASKD_FIRST_READ_MAX_SECONDS;
// The host name, looked up before the log is opened so that a log that
// cannot be written is reported with it; the errno of a failed lookup.
int hostname_error = 0;

// The catalog path of the daemon's own start-up environment. A root daemon
// keeps it when it takes on the job environment: a catalog text is a
// format, and the job must not choose the file a root process formats from.
char* startup_nlspath = nullptr;

// Opens the log of a first-start daemon: a fresh file, never through a
// symbolic link, readable by its owner only (it holds the job
// environment). A stale file of that name is removed first.
FILE* create_log(const char* path)
{
  mode_t old = umask(0);
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
      unlink(path);
    else if (fd < 0)
      break;
  }
  umask(old);
  if (fd < 0)
    return nullptr;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr)
    close(fd);
  return f;
}

// The re-executed daemon appends to the log its first start wrote.
FILE* append_log(const char* path)
{
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  FILE* f = fdopen(fd, "a");
  if (f == nullptr)
    close(fd);
  return f;
}

void open_log()
{
  if (!rum) {
    snprintf(vaskd_logfile_name, sizeof vaskd_logfile_name, VASKD_LOG_FIRST,
             static_cast<int>(getpid()));
    vaskd_lfp = create_log(vaskd_logfile_name);
    vaskd_log_failed = vaskd_lfp == nullptr;
  } else {
    const char* name = getenv("MP_S_VASKDLOG");
    if (name == nullptr)
      return;
    if (strlen(name) >= sizeof vaskd_logfile_name) {
      vaskd_log_failed = 1;
      return;
    }
    strcpy(vaskd_logfile_name, name);
    vaskd_lfp = append_log(vaskd_logfile_name);
    vaskd_log_failed = vaskd_lfp == nullptr;
    if (vaskd_lfp != nullptr) {
      fputs("SNAV re-exec detected\n", vaskd_lfp);
      fflush(vaskd_lfp);
    }
  }
  vaskdlog = vaskd_lfp != nullptr;
}

void set_option(int fd, int level, int name, const void* value, socklen_t size, int msg)
{
  if (setsockopt(fd, level, name, value, size) == 0)
    return;
  if (msg == 202)
    sayMessage(2, vaskd_cat, 202, strerror(errno));
  else
    sayMessage(2, vaskd_cat, 203, strerror(errno));
  vaskd_exit(1);
}

// An IPv4 peer, or an IPv4 peer seen through a dual-stack socket.
bool peer_is_ipv4(const sockaddr_storage& peer)
{
  if (peer.ss_family == AF_INET)
    return true;
  if (peer.ss_family != AF_INET6)
    return false;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  return IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr);
}

void look_up_hostname()
{
  if (gethostname(my_hostname, sizeof my_hostname) != 0) {
    hostname_error = errno;
    my_hostname[0] = '\0';
  }
  my_hostname[sizeof my_hostname - 1] = '\0';
}

void check_connection()
{
  socklen_t len = sizeof peer_addr;
  if (getpeername(0, reinterpret_cast<sockaddr*>(&peer_addr), &len) != 0 || hostname_error != 0) {
    sayMessage(2, vaskd_cat, 201, strerror(hostname_error != 0 ? hostname_error : errno));
    vaskd_exit(1);
  }
  vaskd_log("The hostname of this node is %s\n", my_hostname);

  const int one = 1;
  const linger lg{1, 60};
  for (int fd = 0; fd <= 2; ++fd) {
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one, 202);
    set_option(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg, 203);
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one, 203);
  }
  if (!peer_is_ipv4(peer_addr)) {
    sayMessage(2, vaskd_cat, 204, strerror(EAFNOSUPPORT));
    vaskd_exit(1);
  }
}

void install_snav_handler()
{
  vaskd_snav_wake_pipe();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = pm_snav_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGVTALRM, &sa, nullptr) != 0) {
    sigact_err();
    vaskd_exit(1);
  }
  vaskd_log("Registering hander for SIGVTALRM\n");
}

void out_of_memory_new() { vaskd_out_of_memory("pm_vaskd", __LINE__); }

// Reopens the catalog under the job environment's LANG and LC_MESSAGES;
// NLSPATH too unless the daemon runs as root.
void reopen_catalog()
{
  closeMessage_noX(vaskd_cat);
  if (getuid() != 0 || startup_nlspath == nullptr) {
    vaskd_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    return;
  }
  const char* job_value = getenv("NLSPATH");
  std::string job_nlspath = job_value != nullptr ? job_value : "";
  setenv("NLSPATH", startup_nlspath, 1);
  vaskd_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
  if (job_value != nullptr)
    setenv("NLSPATH", job_nlspath.c_str(), 1);
  else
    unsetenv("NLSPATH");
}

void sleep_seconds(unsigned seconds)
{
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace

void vaskd_install_environment(std::vector<char*>& entries)
{
  // The array stays ours: the C library copies it into its own on the
  // first change of the environment. Its entries stay in use either way.
  static char** installed = nullptr;
  if (installed != nullptr && environ != installed)
    free(installed);
  auto** env = static_cast<char**>(pm_calloc(entries.size() + 1, sizeof(char*)));
  for (size_t i = 0; i < entries.size(); ++i)
    env[i] = entries[i];
  installed = env;
  environ = env;
  reopen_catalog();
  if (const char* s = getenv("MP_VASKD_SLEEP")) {
    int n = atoi(s);
    if (n > 0)
      sleep_seconds(static_cast<unsigned>(n));
  }
  pm_vaskd_read_limits();
}

void vaskd_startup(const char* argv0)
{
  vaskd_argv0 = pm_strdup(argv0 != nullptr ? argv0 : "vaskd");
  if (getenv("LANG") == nullptr)
    pm_putenv("LANG", "C");
  if (getenv("NLSPATH") == nullptr)
    pm_putenv("NLSPATH", VASKD_DEFAULT_NLSPATH);
  startup_nlspath = pm_strdup(getenv("NLSPATH"));
  if (getenv("MP_S_SNAV_EXEC_DONE") != nullptr) {
    rum = 1;
    const char* port = getenv("SNAV_PLOV_PORT");
    snprintf(snav_plov_port, sizeof snav_plov_port, "%s", port != nullptr ? port : "");
  }
  first_read_seconds = vaskd_first_read_seconds(getenv("VASKD_FIRST_READ_SECONDS"));
  look_up_hostname();
  open_log();

  setMessageBuffer(msgbuf, sizeof msgbuf);
  if (vaskdlog) {
    setMessageFILE_noX(vaskd_lfp);
    setMessageDestination_noX(MSG_DEST_LOG, 2);
  }
  vaskd_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);

  free_when_memory_exhausted = malloc(PM_RESERVE_SIZE);
  if (free_when_memory_exhausted == nullptr)
    exit(1);
  pm_out_of_memory_hook = vaskd_out_of_memory;
  std::set_new_handler(out_of_memory_new);

  if (rum)
    install_snav_handler();

  vaskd_log("Kavora vaskd4 version %s\n", __DATE__ " " __TIME__);
  vaskd_log("The ID of this process is %d\n", static_cast<int>(getpid()));
  vaskd_log("The version of this vaskd for version checking is %d\n", VASKD_VERSION);

  check_connection();
}

int vaskd_first_read_seconds(const char* value)
{
  return pm_number_or(value, 1, VASKD_FIRST_READ_MAX_SECONDS, VASKD_FIRST_READ_MAX_SECONDS);
}

void vaskd_read_initial_data()
{
  char* payload = nullptr;
  int length = 0, type = 0, source = 0, dest = 0;
  int rc = pm_SSM_read_within(0, first_read_seconds, &payload, &length, &type, &source, &dest);
  if (rc == 3) {
    vaskd_log("vaskd: no job description within %d seconds\n", first_read_seconds);
    vaskd_exit(1);
  }
  if (rc != 0 || type != SSM_INITIAL_DATA) {
    vaskd_log("vaskd: error reading initial data, SSM_type is %d, rc from SSM read is %d\n", type,
              rc);
    vaskd_exit(1);
  }
  my_taskid = dest;
  vaskd_log("The taskid of this task is %d\n", my_taskid);

  // pm_SSM_read ends every payload with a NUL behind its length, so a
  // description sent without one is still a bounded text.
  char empty[1] = {'\0'};
  int refusal = pm_vaskd_parse_initial_data(payload != nullptr ? payload : empty);
  free(payload);
  if (refusal == 0)
    return;
  int saved = vaskd_report_begin();
  switch (refusal) {
#define VASKD_REFUSAL(n) \
  case n:                \
    sayMessage(2, vaskd_cat, n); \
    break;
    VASKD_REFUSAL(236)
    VASKD_REFUSAL(238)
    VASKD_REFUSAL(244)
    VASKD_REFUSAL(632)
    VASKD_REFUSAL(633)
    VASKD_REFUSAL(634)
    VASKD_REFUSAL(635)
    VASKD_REFUSAL(636)
    VASKD_REFUSAL(640)
    VASKD_REFUSAL(701)
#undef VASKD_REFUSAL
  default:
    sayMessage(2, vaskd_cat, 551, intake_refusal);
    break;
  }
  vaskd_report_end(saved, my_taskid);
  vaskd_exit(1);
}
