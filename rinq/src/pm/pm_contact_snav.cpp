// Contact under the checkpoint product: outside the product a
// checkpointable run is handed over to it; under it, a host-list run
// reaches its daemons at their virtual addresses. (The two passes of the
// exchange under the product are contact's own.)
//
// Outside the product the launcher writes the map file of the run (every
// job kind), then a host-list run writes the nodes file and replaces itself
// by the checkpoint program `snav`, found through PATH; the product starts
// the launcher again with SNAV_JOBID set. A batch job goes on with ordinary
// contact. The map and nodes files have fixed names under /tmp and are
// created afresh, never through a link.
//
// Under the product the virtual node file (SNAV_VNODEFILE) is the
// product's: a line that is not a dotted address of at most 15 characters
// is refused before it reaches a host record or a connect.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "pm_alloc.h"
#include "pm_command.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_common_snav.h"
#include "pm_contact_internal.h"
#include "pm_manager.h"
#include "pm_rinq.h"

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

// Step 4: an interactive scheduler run.
int scheduler_handover(ContactState& /*cs*/)
{
  sayMessage(2, rinq_cat, 551,
             "The hand-over of an interactive scheduler job to the checkpoint product is not "
             "built yet");
  return -1;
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
