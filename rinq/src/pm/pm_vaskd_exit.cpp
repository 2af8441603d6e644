// The daemon's one exit, and its re-execution under the checkpoint product.
//
// vaskd_exit pauses 5 seconds before it leaves, so the launcher reads the
// last messages before the connection closes, then removes the job's
// System V shared-memory segments by their keys. A failed end leaves no
// task behind: every task still running gets SIGTERM before the pause and
// its group SIGKILL after it (a task may catch SIGTERM). A root daemon removes
// only segments of the job's user: the key comes from the job description.
//
// The checkpoint signal SIGVTALRM only marks a pending checkpoint and
// wakes the main flow through snav_wake_fd; pm_snav_service then logs it
// and tells the checkpoint control library that the daemon is ready.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_paths.h"
#include "pm_vaskd.h"

int snav_wake_fd = -1;

namespace {

constexpr int SNAV_SIGNAL = SIGVTALRM; // 26, what plov_init is told
constexpr uint32_t COLLECTIVE_KEY_LOW = 64956; // 0xFDBC

void* plov_handle = nullptr;
plov_init_t plov_init = nullptr;
plov_ready_for_checkpoint_t plov_ready_for_checkpoint = nullptr;
const char* plov_missing = "";
volatile sig_atomic_t checkpoint_pending = 0;
int snav_wake_write = -1;

void pause_seconds(int seconds)
{
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool equals_ignoring_case(const char* name, const char* word)
{
  const char* v = getenv(name);
  return v != nullptr && strcasecmp(v, word) == 0;
}

// A segment a root daemon may remove: created by or belonging to the job's
// user. Without the user looked up no segment of the job can exist yet.
bool owned_by_job_user(int id)
{
  if (geteuid() != 0)
    return true; // the kernel decides
  shmid_ds ds;
  if (passwd_struct == nullptr || shmctl(id, IPC_STAT, &ds) != 0)
    return false;
  return ds.shm_perm.uid == passwd_struct->pw_uid || ds.shm_perm.cuid == passwd_struct->pw_uid;
}

struct SegmentTexts {
  const char* none;
  const char* failed;
  const char* removed;
};

void remove_segment(key_t key, const SegmentTexts& texts)
{
  // Key 0 is IPC_PRIVATE: it names no existing segment.
  int id = key == IPC_PRIVATE ? -1 : shmget(key, 0, 0);
  if (id < 0) {
    vaskd_log("%s", texts.none);
    return;
  }
  if (!owned_by_job_user(id)) {
    vaskd_log("Shared memory segment with key 0x%x does not belong to user %s; it is kept.\n",
              static_cast<unsigned>(key), job.username != nullptr ? job.username : "");
    return;
  }
  if (shmctl(id, IPC_RMID, nullptr) != 0)
    vaskd_log(texts.failed, errno);
  else
    vaskd_log("%s", texts.removed);
}

void remove_shared_memory()
{
  const char* shm = getenv("MP_SHARED_MEMORY");
  if (shm != nullptr && strcasecmp(shm, "NO") != 0) {
    uint32_t key = static_cast<uint32_t>(jobid) << 16 | COLLECTIVE_KEY_LOW;
    remove_segment(static_cast<key_t>(key),
                   {"No collective communication shared memory segments to clean up.\n",
                    "errno: %d returned when removing collective communication shared memory "
                    "segements.\n",
                    "Collective communication Shared memory segments successfully cleaned up.\n"});
  }
  if (equals_ignoring_case("MP_SHARED_MEMORY", "YES") || equals_ignoring_case("KLEP_USE_SHM", "YES"))
    remove_segment(static_cast<key_t>(jobid),
                   {"No shared memory segments to clean up.\n",
                    "errno: %d returned when removing shared memory segements.\n",
                    "Shared memory segments successfully cleaned up.\n"});
}

// Words of text split at blanks.
std::vector<std::string> words_of(const char* text)
{
  std::vector<std::string> out;
  std::string w;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (!w.empty())
        out.push_back(w);
      w.clear();
    } else {
      w += *p;
    }
  }
  if (!w.empty())
    out.push_back(w);
  return out;
}

} // namespace

void vaskd_exit(int code)
{
  vaskd_log("vaskd_exit reached!, exit code is %d\n", code);
  vaskd_uncork();
  if (load_ntbl)
    vaskd_ntbl_close();
  if (code != 0)
    vaskd_end_tasks_before_pause();
  pause_seconds(5);
  if (code != 0)
    vaskd_kill_tasks_after_pause();
  remove_shared_memory();
  // Without the message routines and their locks: the process ends here.
  if (vaskd_lfp != nullptr)
    fclose(vaskd_lfp);
  vaskd_lfp = nullptr;
  vaskdlog = 0;
  exit(code != 0 ? 255 : 0);
}

void vaskd_reexec()
{
  const char* insert = getenv("SNAV_INSERT");
  std::vector<std::string> args = words_of(insert != nullptr ? insert : "");
  if (args.empty())
    vaskdFatal(657, "SNAV_INSERT", ENOENT);
  // "/etc/" names the installed daemon; a path already says where it is.
  std::string self = vaskd_argv0;
  if (addetc && self.find('/') == std::string::npos)
    self = "/etc/" + self;
  args.push_back(self);

  if (vaskdlog) {
    std::string line = "Execing ";
    for (const std::string& a : args)
      line += a + " ";
    vaskd_log("%s\n", line.c_str());
    pm_putenv("MP_S_VASKDLOG", vaskd_logfile_name);
    vaskd_log_close(false);
  }
  pm_putenv("MP_S_SNAV_EXEC_DONE", "yes");

  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  int err = errno;
  vaskdFatal(657, args[0], err);
}

int get_plov_dlsyms()
{
  plov_handle = dlopen(PM_PLOV_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (plov_handle == nullptr)
    return 1;
  plov_init = reinterpret_cast<plov_init_t>(dlsym(plov_handle, "plov_init"));
  if (plov_init == nullptr) {
    plov_missing = "plov_init";
    return 2;
  }
  auto ready = reinterpret_cast<plov_ready_for_checkpoint_t>(
      dlsym(plov_handle, "plov_ready_for_checkpoint"));
  if (ready == nullptr) {
    plov_missing = "plov_ready_for_checkpoint";
    return 2;
  }
  plov_ready_for_checkpoint = ready;
  return 0;
}

void vaskd_snav_step_start()
{
  int rc = get_plov_dlsyms();
  if (rc == 1) {
    vaskd_log("Could not dlopen %s\n", PM_PLOV_LIB);
    vaskdFatal(773);
  }
  if (rc == 2) {
    vaskd_log("Could not get symbol %s from %s\n", plov_missing, PM_PLOV_LIB);
    vaskdFatal(772, plov_missing);
  }
  pm_putenv("SNAV_PLOV_PORT", snav_plov_port);
  vaskd_log("plov_init returned %d\n", plov_init(0, SNAV_SIGNAL));
}

void pm_snav_handler(int sig)
{
  if (sig != SNAV_SIGNAL || plov_ready_for_checkpoint == nullptr)
    return;
  int saved = errno;
  checkpoint_pending = 1;
  if (snav_wake_write >= 0) {
    char b = 1;
    if (write(snav_wake_write, &b, 1) < 0) {
      // a full pipe already holds a wake-up
    }
  }
  errno = saved;
}

void pm_snav_service()
{
  char drain[64];
  while (snav_wake_fd >= 0 && read(snav_wake_fd, drain, sizeof drain) > 0) {
  }
  if (!checkpoint_pending)
    return;
  checkpoint_pending = 0;
  vaskd_log("SNAV checkpoint detected in VASKD\n");
  plov_ready_for_checkpoint(0, pm_snav_rst_hdlr, 0);
}

int pm_snav_rst_hdlr(char** /*node_names*/)
{
  vaskd_log("SNAV restart handler invoked in VASKD\n");
  return 0;
}

// The wake-up pipe of the checkpoint signal, made when its handler is
// installed.
void vaskd_snav_wake_pipe()
{
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  snav_wake_fd = p[0];
  snav_wake_write = p[1];
}
