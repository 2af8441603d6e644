// The checkpoint control library of the checkpoint product, and the
// launcher's side of checkpoints and restarts under it (see
// pm_respond_snav.h).
//
// A checkpoint request comes as SIGVTALRM. The signal handler only queues
// it; the main flow carries it out here (pm_snav_handler), where copying
// files and calling the library are safe. A request that comes before the
// partition-manager loop has loaded the library (during contact or command
// input) waits and is answered once the loop has loaded it.
//
// The restart handler runs inside plov_ready_for_checkpoint, so also on
// the main flow. Every file it or the request writes under /tmp has a
// fixed name and is created afresh, never through a link; the checkpoint
// job id that names the markers must be a decimal number, so the restarted
// environment cannot put path text into those names.
#include "pm_respond_snav.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_alloc.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_respond_attach.h"
#include "pm_respond_output.h"
#include "pm_rinq_state.h"

void* plov_handle = nullptr;
plov_init_t plov_init = nullptr;
plov_ready_for_checkpoint_t plov_ready_for_checkpoint = nullptr;
plov_getenv_t plov_getenv = nullptr;

namespace {

// A checkpoint request came before the library was loaded.
bool request_pending = false;

// A variable of the restarted environment, or null.
const char* restart_env(const char* name)
{
  return plov_getenv != nullptr ? plov_getenv(name) : nullptr;
}

// The part of a state file's name from ".rinq" on (within its last path
// component, so the copy stays in the checkpoint directory).
std::string base_name(const char* path)
{
  const char* slash = strrchr(path, '/');
  const char* last = slash != nullptr ? slash + 1 : path;
  const char* from = strstr(last, ".rinq");
  return from != nullptr ? from : last;
}

// The whole file into text; 0 or the errno value.
int read_whole(const char* path, std::string& text)
{
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  char buf[8192];
  int err = 0;
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      err = errno;
    if (r <= 0)
      break;
    text.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return err;
}

// A plain copy, without a command interpreter. 0, or -1 after message 770
// with "cp <source> <target>".
int copy_file(const char* source, const std::string& target)
{
  std::string text;
  int err = source != nullptr ? read_whole(source, text) : ENOENT;
  if (err == 0)
    err = pm_write_fixed_file(target.c_str(), 0644, text);
  if (err != 0) {
    PM_SAY(2, 770, "cp " + std::string(source != nullptr ? source : "") + " " + target);
    return -1;
  }
  return 0;
}

// The copy of a state file in the checkpoint directory under its base name.
int copy_to_ckptdir(const char* variable)
{
  const char* source = getenv(variable);
  return copy_file(source, std::string(ckptdir) + "/" + base_name(source != nullptr ? source : ""));
}

// What a checkpoint request copies; 0 ready, 1 refused or failed.
int checkpoint_state()
{
  if (!mp_batch) {
    // Both reasons are told when both apply; one refusal answers them.
    const bool in = getenv("MP_I_STDIN_PIPE") != nullptr;
    const bool out = getenv("MP_I_STDOUT_PIPE") != nullptr;
    if (in)
      PM_SAY(2, 190);
    if (out)
      PM_SAY(2, 191);
    if (in || out)
      return 1;
  }
  if (ckptdir[0] == '\0')
    pm_create_ckptdir();
  if (copy_file(getenv("MP_I_RINQ_DATFILE"), std::string(ckptdir) + "/.rinq.rstdat") != 0)
    return 1;
  if (!mp_batch &&
      (copy_to_ckptdir("MP_I_RINQ_MAPFILE") != 0 || copy_to_ckptdir("MP_I_RINQ_HFILE") != 0))
    return 1;
  if (interactive_qb && mp_qbfile == nullptr && copy_to_ckptdir("MP_I_RINQ_JCFFILE") != 0)
    return 1;
  return 0;
}

// The checkpoint job id of the restarted job as a number: decimal digits
// only, within int. False otherwise.
bool parse_jobid(const char* text, int& id)
{
  if (text == nullptr || text[0] == '\0' || strlen(text) > 10)
    return false;
  long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    v = v * 10 + (*p - '0');
  }
  if (v > INT_MAX)
    return false;
  id = static_cast<int>(v);
  return true;
}

// The marker of the restarted run; a failure ends the launcher (255).
void write_restart_marker(const char* id_text)
{
  const bool qb = interactive_qb || mp_batch;
  int id = 0;
  const bool valid = parse_jobid(id_text, id);
  if (valid)
    snav_jobid = id;
  char path[96];
  if (valid)
    snprintf(path, sizeof path, qb ? PM_CKPT_MARKER_QB : PM_CKPT_MARKER_NO_QB, id);
  else // only for the message: no file of this name is made
    snprintf(path, sizeof path, qb ? "/tmp/.rinq.%.32s.qb" : "/tmp/.rinq.%.32s.no_qb",
             id_text != nullptr ? id_text : "");
  if (qb) {
    const int fd = valid ? pm_create_fixed_file(path, 0644) : -1;
    if (fd < 0) {
      PM_SAY(2, 770, "touch " + std::string(path));
      pm_exit(255);
    }
    close(fd);
    return;
  }
  const int err = valid ? pm_write_fixed_file(path, 0644, std::string(ckptdir) + "\n") : EINVAL;
  if (err != 0) {
    PM_SAY(2, 768, path, err);
    pm_exit(255);
  }
}

} // namespace

int get_plov_dlsyms()
{
  if (plov_handle == nullptr)
    plov_handle = dlopen(PM_PLOV_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (plov_handle == nullptr) {
    PM_SAY(2, 773);
    return -1;
  }
  plov_init = reinterpret_cast<plov_init_t>(dlsym(plov_handle, "plov_init"));
  plov_ready_for_checkpoint =
      reinterpret_cast<plov_ready_for_checkpoint_t>(dlsym(plov_handle, "plov_ready_for_checkpoint"));
  plov_getenv = reinterpret_cast<plov_getenv_t>(dlsym(plov_handle, "plov_getenv"));
  const char* missing = plov_init == nullptr                   ? "plov_init"
                        : plov_ready_for_checkpoint == nullptr ? "plov_ready_for_checkpoint"
                        : plov_getenv == nullptr               ? "plov_getenv"
                                                               : nullptr;
  if (missing != nullptr) {
    PM_SAY(2, 772, missing);
    // A half-resolved library is not used: a request at exit waits.
    plov_init = nullptr;
    plov_ready_for_checkpoint = nullptr;
    plov_getenv = nullptr;
    return -1;
  }
  return 0;
}

int pm_snav_step_start()
{
  if (get_plov_dlsyms() != 0)
    return -1;
  const int rc = plov_init(0, SIGVTALRM);
  _sayDebug_noX(2, "plov_init returned %d", rc);
  if (request_pending) {
    request_pending = false;
    pm_snav_handler(SIGVTALRM);
  }
  return 0;
}

void pm_snav_handler(int s)
{
  if (s != SIGVTALRM)
    return;
  if (plov_ready_for_checkpoint == nullptr) {
    _sayDebug_noX(2, "The checkpoint request waits for the checkpoint control library");
    request_pending = true;
    return;
  }
  PM_SAY(0, 774);
  plov_ready_for_checkpoint(checkpoint_state(), pm_snav_rst_hdlr, 0);
}

int pm_snav_rst_hdlr(char** node_names)
{
  if (const char* s = restart_env("MP_S_RINQ_RESTART_SLEEP")) {
    fprintf(stderr, "RINQ restart handler about to sleep for %s seconds...\n", s);
    fflush(stderr);
    sleep(static_cast<unsigned>(atoi(s)));
  }
  _sayDebug_noX(2, "pm_snav_rst_handler invoked");
  restarted = 1;
  if (restart_env("BEXLABATCH") != nullptr && !mp_batch) {
    PM_SAY(2, 109);
    pm_exit(255);
  }
  if (mp_batch) {
    if (ckptdir[0] == '\0')
      pm_create_ckptdir();
    const char* state_file = getenv("MP_I_RINQ_DATFILE");
    const std::string copy = std::string(ckptdir) + "/.rinq.rstdat";
    std::string text;
    int err = read_whole(copy.c_str(), text);
    if (err == 0)
      err = state_file != nullptr ? pm_write_fixed_file(state_file, 0644, text) : ENOENT;
    if (err != 0) {
      PM_SAY(2, 770, "cp " + copy + " " + (state_file != nullptr ? state_file : ""));
      plov_ready_for_checkpoint(1, pm_snav_rst_hdlr, 0);
      return 0;
    }
  }
  const char* id = restart_env("SNAV_JOBID");
  _sayDebug_noX(2, "snav_jobid of restarted job is %s", id != nullptr ? id : "(null)");
  write_restart_marker(id);

  // Entry j + 1 names the node of daemon record j (entry 0 is the
  // launcher's own); a null entry ends the list.
  for (int j = 0; node_names != nullptr && j < num_masters && node_names[j + 1] != nullptr; ++j) {
    const MasterInfo& m = master_info[j];
    for (int i = 0; i < m.task_count; ++i) {
      TaskHost& h = nodes[m.tasks[i]];
      snprintf(h.host, sizeof h.host, "%s", node_names[j + 1]);
      _sayDebug_noX(2, "Task %d restarted on node %s", m.tasks[i], h.host);
    }
  }

  const std::string name = pm_attach_file_name();
  if (pm_attach_rewrite(name, mp_procs) != 0)
    PM_SAY(1, 407, name);
  return 0;
}
