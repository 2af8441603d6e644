// Contact under the checkpoint product: outside the product a
// checkpointable run is handed over to it; under it, a host-list run
// reaches its daemons at their virtual addresses. (The two passes of the
// exchange under the product are contact's own.)
//
// Outside the product the launcher writes the map file of the run (every
// job kind), then a host-list run writes the nodes file and replaces itself
// by the checkpoint program `snav`, found through PATH; the product starts
// the launcher again with SNAV_JOBID set. An interactive scheduler run
// forks a child that waits on the checkpoint pipe, hands the job to the
// product's library (whose init callback writes the command prefix into
// the pipe), closes the scheduler job and ends; the child runs the job on
// under the prefix. A batch job goes on with ordinary contact. The map and nodes files have fixed names under /tmp and are
// created afresh, never through a link.
//
// Under the product the virtual node file (SNAV_VNODEFILE) is the
// product's: a line that is not a dotted address of at most 15 characters
// is refused before it reaches a host record or a connect.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "pm_alloc.h"
#include "pm_alloc_qb.h"
#include "pm_command.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_common_snav.h"
#include "pm_contact_internal.h"
#include "pm_rinq_state.h"

int snav_pipe_write_fd = -1;

namespace {

constexpr const char MAP_FILE[] = "/tmp/.rinq.%d.map";
constexpr const char NODES_FILE[] = "/tmp/.rinq.%d.nodes";

bool is_directory(const char* path)
{
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void put_if_unset(const char* name, const char* value)
{
  if (getenv(name) == nullptr)
    pm_putenv(name, value);
}

// Step 1 before the map file: the product's log settings, the warning on
// MP_CKPTFILE, how the product restores the standard streams.
void prepare_environment()
{
  const char* logs = getenv("MP_S_CORVANE_LOGS");
  if (is_directory(logs)) {
    const std::string dir = logs;
    pm_putenv("TRAV_LOG_PRIORITY", "DEBUG");
    pm_putenv("SNAV_TRAV_LOG", (dir + "/trav-@node@-@jobid@-@pid@.log").c_str());
    pm_putenv("SNAV_LOG_PRIORITY", "DEBUG");
    pm_putenv("SNAV_LOG_FILE", (dir + "/snav-@node@-@jobid@-@pid@.log").c_str());
    pm_putenv("SNAV_SNAVS_LOG", (dir + "/snavs-@node@-@jobid@-@pid@.log").c_str());
  }
  if (getenv("MP_CKPTFILE") != nullptr)
    sayMessage(1, rinq_cat, 760, "MP_CKPTFILE");
  if (!mp_batch) {
    put_if_unset("TRAV_FD_RESTORESTDIO", "strict");
    put_if_unset("SNAV_FD_RESTORESTDIO0", "custom");
  }
}

std::string own_file(const char* format)
{
  char path[64];
  snprintf(path, sizeof path, format, static_cast<int>(getpid()));
  return path;
}

// The map file: per daemon its task count, then its task numbers. A
// failure ends the launcher (255).
void write_map_file()
{
  std::string text;
  for (int d = 0; d < num_masters; ++d) {
    const MasterInfo& m = master_info[d];
    text += std::to_string(m.task_count);
    for (int i = 0; i < m.task_count; ++i)
      text += " " + std::to_string(m.tasks[i]);
    text += "\n";
  }
  const std::string path = own_file(MAP_FILE);
  if (int err = pm_write_fixed_file(path.c_str(), 0644, text); err != 0) {
    sayMessage(2, rinq_cat, 768, path, err);
    pm_exit(255);
  }
}

// The launcher's own host name, at most 64 bytes.
std::string own_host_name()
{
  char name[65];
  if (gethostname(name, 64) != 0)
    name[0] = '\0';
  name[64] = '\0';
  return name;
}

// Steps 2 and 3: a host-list run replaced by the checkpoint program.
// Returns only on a failure: -1.
int exec_checkpoint_program(ContactState& cs)
{
  if (const char* physnet = getenv("MP_PHYSNET"))
    pm_putenv("SNAV_PHYSNET", physnet);
  else
    sayMessage(1, rinq_cat, 771);
  std::string nodes_text = own_host_name() + "\n";
  for (int d = 0; d < num_masters; ++d)
    nodes_text += std::string(cs.host_of(d)) + "\n";
  const std::string nodes_file = own_file(NODES_FILE);
  if (int err = pm_write_fixed_file(nodes_file.c_str(), 0644, nodes_text); err != 0) {
    sayMessage(2, rinq_cat, 768, nodes_file, err);
    return -1;
  }
  snav_jobid = pm_create_snav_jobid(static_cast<int>(getpid()));
  const std::string id = std::to_string(snav_jobid);

  _sayDebug_noX(2, "Execing SNAV...");
  const char* args[] = {"snav",   "--execute",  "--nodefile", nodes_file.c_str(),
                        "--jobid", id.c_str(), "--cooperate", "--",
                        PM_SNAV_GLUE, nullptr};
  fflush(nullptr);
  // Set-up holds the stop and continue signals; the program that takes
  // the launcher's place must not inherit that.
  sigprocmask(SIG_UNBLOCK, &stopsigset, nullptr);
  execvp(args[0], const_cast<char* const*>(args));
  const int err = errno;
  sigprocmask(SIG_BLOCK, &stopsigset, nullptr);
  sayMessage(2, rinq_cat, 769, err);
  return -1;
}

// Step 4, the child: waits for the command prefix the product's init
// callback sends, then runs the job on under it: the prefix's words, the
// saved-environment script, the launcher's command line as it was given.
// Never returns; it ends with _exit, so nothing of the launcher's way out
// (its files, its scheduler job) runs here.
[[noreturn]] void run_on_in_child(int fd, pid_t parent)
{
  // The parent's SIGTERM must end the child while it waits.
  signal(SIGTERM, SIG_DFL);
  char text[257]; // one read of at most 256 bytes; a longer prefix is cut
  ssize_t n;
  do
    n = read(fd, text, 256);
  while (n < 0 && errno == EINTR);
  text[n > 0 ? n : 0] = '\0';
  close(fd);
  if (n <= 0)
    _exit(255); // the parent failed before the product answered
  _sayDebug_noX(1, "SNAV child: received \"%s\" from RINQ\n", text);
  pm_putenv("SNAV_INSERT", text);
  std::vector<std::string> words;
  for (const char* p = text; *p != '\0';) {
    const size_t skip = strspn(p, " \t\n");
    p += skip;
    const size_t len = strcspn(p, " \t\n");
    if (len > 0)
      words.emplace_back(p, len);
    p += len;
  }
  const char* script = getenv("MP_I_SAVED_ENV");
  words.emplace_back(script != nullptr ? script : "");
  for (int i = 0; i < saved_argc && saved_argv_vector != nullptr; ++i)
    words.emplace_back(saved_argv_vector[i]);
  std::vector<char*> args;
  for (auto& w : words)
    args.push_back(w.data());
  args.push_back(nullptr);
  sigprocmask(SIG_UNBLOCK, &stopsigset, nullptr);
  execvp(args[0], args.data());
  sayMessage(2, rinq_cat, 769, errno);
  if (getppid() == parent)
    kill(parent, SIGTERM);
  _exit(255);
}

// Step 4, the parent: the product's execute entry with the node arrays,
// then the scheduler job's close. 0 when the product took the job, else -1
// after its message and SIGTERM to the child.
int execute_under_product(ContactState& cs, const std::string& id, pid_t child)
{
  void* lib = dlopen(PM_SNAV_LIB, RTLD_NOW | RTLD_GLOBAL);
  snav_execute_t execute =
      lib != nullptr ? reinterpret_cast<snav_execute_t>(dlsym(lib, "snav_execute")) : nullptr;
  if (execute == nullptr) {
    const char* why = dlerror();
    sayMessage(2, rinq_cat, 551, why != nullptr ? why : "snav_execute is not found");
    kill(child, SIGTERM);
    return -1;
  }
  // Entry 0 is the launcher's own node, then each daemon's first task.
  std::vector<std::string> hosts = {own_host_name()}, vaddrs = {qb_vip};
  for (int d = 0; d < num_masters; ++d) {
    hosts.emplace_back(cs.host_of(d));
    vaddrs.emplace_back(cs.hosts[master_info[d].first_task].vaddr);
  }
  std::vector<char*> host_array, vaddr_array;
  for (size_t i = 0; i < hosts.size(); ++i) {
    host_array.push_back(hosts[i].data());
    vaddr_array.push_back(vaddrs[i].data());
  }
  const snav_error* err = execute(id.c_str(), qb_physnet, 0, 0, host_array.data(),
                                  static_cast<int>(hosts.size()), qb_netmask, vaddr_array.data(),
                                  pm_snav_execute_initcb, 0, pm_snav_execute_execcb, 0, 0, 0);
  const int rc = pm_qb_close();
  _sayDebug_noX(2, "Return code from qb_close: %d", rc);
  if (err != nullptr) {
    sayMessage(2, rinq_cat, 777, "execute", err->text != nullptr ? err->text : "");
    kill(child, SIGTERM);
    // Closed already and run by nobody: the job's allocation is given back
    // here, since pm_exit does not close a closed job.
    pm_qb_unload();
    return -1;
  }
  return 0;
}

// Step 4: an interactive scheduler run is left to a child that runs it on
// under the product; the launcher ends (255). -1 when that fails.
int scheduler_handover(ContactState& cs)
{
  if (getenv("MP_PHYSNET") != nullptr)
    sayMessage(1, rinq_cat, 760, "MP_PHYSNET");
  // A fresh id, as the host-list path makes one: "0" would name the same
  // files for every run of every user.
  snav_jobid = pm_create_snav_jobid(static_cast<int>(getpid()));
  const std::string id = std::to_string(snav_jobid);
  pm_putenv("SNAV_JOBID", id.c_str());
  _sayDebug_noX(2, "pm_contact: SNAV_JOBID is %s", id.c_str());
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    sayMessage(2, rinq_cat, 551, std::string("pipe: ") + strerror(errno));
    return -1;
  }
  fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    sayMessage(2, rinq_cat, 551, std::string("fork: ") + strerror(errno));
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (child == 0) {
    close(p[1]);
    run_on_in_child(p[0], parent);
  }
  close(p[0]);
  snav_pipe_write_fd = p[1];
  const int rc = execute_under_product(cs, id, child);
  close(p[1]);
  snav_pipe_write_fd = -1;
  if (rc != 0)
    return -1;
  // The job runs on in the child: pm_exit must neither close nor
  // deallocate it.
  pm_qb_hand_over();
  pm_exit(255);
}

// One line of the virtual node file without its line end (LF or CR LF).
bool next_line(FILE* f, std::string& line)
{
  line.clear();
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n')
    line += static_cast<char>(c);
  if (c == EOF && line.empty())
    return false;
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return true;
}

// A dotted IPv4 address that fits the host record's fields.
bool dotted_address(const std::string& s)
{
  in_addr a;
  return !s.empty() && s.size() <= 15 && inet_pton(AF_INET, s.c_str(), &a) == 1;
}

} // namespace

int pm_snav_execute_initcb(int, int nvip, void*, void*, char** vips, int nstr, char** strs)
{
  size_t total = 0;
  for (int i = 0; i < nstr; ++i)
    total += strlen(strs[i]) + 1;
  char* text = static_cast<char*>(pm_malloc(total + 1));
  size_t at = 0;
  for (int i = 0; i < nstr; ++i) {
    const size_t n = strlen(strs[i]);
    memcpy(text + at, strs[i], n);
    text[at + n] = ' ';
    at += n + 1;
  }
  text[at] = '\0';
  _sayDebug_noX(2, "init callback: SNAVS string is: %s", text);
  for (int i = 0; i < nvip; ++i)
    _sayDebug_noX(4, "vip[%d]: %s", i, vips[i]);
  // Without its NUL: the child reads the text as it comes.
  for (size_t done = 0; done < at;) {
    const ssize_t w = write(snav_pipe_write_fd, text + done, at - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      _sayDebug_noX(1, "init callback: write to the checkpoint pipe failed: %s", strerror(errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  free(text);
  return 0;
}

void pm_snav_execute_execcb() {}

static_assert(std::is_same_v<decltype(&pm_snav_execute_initcb), snav_initcb_t>);
static_assert(std::is_same_v<decltype(&pm_snav_execute_execcb), snav_execcb_t>);

int checkpoint_handover(ContactState& cs)
{
  prepare_environment();
  write_map_file();
  if (mp_batch)
    return 0;
  if (interactive_qb)
    return scheduler_handover(cs);
  return exec_checkpoint_program(cs);
}

int checkpoint_virtual_addresses(ContactState& cs)
{
  const char* name = getenv("SNAV_VNODEFILE");
  if (name == nullptr) {
    sayMessage(2, rinq_cat, 780, "SNAV_VNODEFILE");
    return -1;
  }
  FILE* f = fopen(name, "re");
  if (f == nullptr) {
    sayMessage(2, rinq_cat, 768, name, errno);
    return -1;
  }
  std::string line;
  next_line(f, line); // the launcher's own node
  int rc = 0;
  for (int d = 0; d < num_masters; ++d) {
    if (!next_line(f, line)) {
      sayMessage(2, rinq_cat, 551,
                 std::string("The virtual node file ") + name +
                     " names no virtual address for the node daemon on " + cs.host_of(d));
      rc = -1;
      break;
    }
    if (!dotted_address(line)) {
      sayMessage(2, rinq_cat, 551,
                 std::string("The virtual node file ") + name + " gives the node daemon on " +
                     cs.host_of(d) + " no dotted address: " + line.substr(0, 64));
      rc = -1;
      break;
    }
    const MasterInfo& m = master_info[d];
    for (int i = 0; i < m.task_count; ++i) {
      TaskHost& h = cs.hosts[m.tasks[i]];
      snprintf(h.vaddr, sizeof h.vaddr, "%s", line.c_str());
      if (h.mpi_count > 0 && h.mpi != nullptr)
        snprintf(h.mpi[0].addr, sizeof h.mpi[0].addr, "%s", line.c_str());
      if (h.klep_count > 0 && h.klep != nullptr)
        snprintf(h.klep[0].addr, sizeof h.klep[0].addr, "%s", line.c_str());
    }
  }
  fclose(f);
  return rc;
}
