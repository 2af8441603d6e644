// The job command text that describes an interactive scheduler job to the
// scheduler, built once per run from the job settings and the first task's
// host record, and its saved copy (MP_SAVE_QBFILE).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pm_alloc_qb.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_rinq_state.h"

// Assembles "#@ keyword = value" lines, closed by a queue line, in the one shared string jobstr.
// setup_job_string clears that string, appends lines in a fixed order through jobstr_add and hands
// the result to pm_save_qbfile. The network and affinity helpers append to the same string and add
// nothing for some settings. nodes[0], qb_levels, qb_class and the account must be filled in
// before the build, because they supply values or decide which lines appear.
std::string jobstr;

namespace {

// Null and empty text count as not numeric, so an empty pool name takes the Feature form in
// setup_job_string.
bool all_digits(const char* s)
{
  if (s == nullptr || s[0] == '\0')
    return false;
  for (; *s != '\0'; ++s)
    if (!isdigit(static_cast<unsigned char>(*s)))
      return false;
  return true;
}

bool is_set(int count) { return count != PM_NOT_GIVEN; }

std::string text_of(const char* s) { return s != nullptr ? s : ""; }

void add(const char* keyword, const std::string& value)
{
  jobstr_add(std::string("#@ ") + keyword + " = " + value + "\n");
}

// One network line of the kind with its RDMA count.
void network_line(const char* kind, int rdma, const std::string& device, const char* sharing)
{
  std::string line = std::string("#@ network.") + kind + " = " + device + "," + sharing + "," +
                     text_of(mp_ozulib);
  // The commas keep positions: instances "2" with RDMA count 4 gives ",,instances=2,rcxtblocks=4",
  // while the count alone gives ",,,rcxtblocks=4", the third comma standing for the absent
  // instances. Before 3.3.1 the RDMA count is left out.
  if (!qb_levels.v3_3_1) {
    if (instances_set)
      line += ",,instances=" + text_of(mp_instances);
  } else if (instances_set) {
    line += ",,instances=" + text_of(mp_instances);
    if (is_set(rdma))
      line += ",rcxtblocks=" + std::to_string(rdma);
  } else if (is_set(rdma)) {
    line += ",,,rcxtblocks=" + std::to_string(rdma);
  }
  jobstr_add(line + "\n");
}

void network_lines()
{
  const bool us = mp_ozulib != nullptr && strcmp(mp_ozulib, "us") == 0;
  const char* sharing = (nodes[0].usage & PM_ADAPTER_SHARED) != 0 ? "shared" : "not_shared";
  // In mode 2 the shared bit of the host record counts for User Space only if MP_ADAPTER_USE is in
  // the environment, whatever its value.
  if (alloc_mode == 2 && us && getenv("MP_ADAPTER_USE") == nullptr)
    sharing = "not_shared";
  std::string device = text_of(mp_ozudevice);
  if (us && !ozudevice_set) {
    char stamp[32];
    _sayDebug_noX(1, "%s Using sn_all as ozudevice for User Space job",
                  formTime(stamp, sizeof stamp));
    device = "sn_all";
  }
  const bool ip = mp_ozulib != nullptr && strcmp(mp_ozulib, "ip") == 0;
  // A shared IP request with neither instances nor device given needs no network line when a
  // single API is in use; API 3 below writes both of its lines regardless.
  const bool plain = ip && strcmp(sharing, "shared") == 0 && !instances_set && !ozudevice_set;
  switch (mp_msg_api) {
  case 1:
    if (!plain)
      network_line("mpi", mp_rdma_count_mpi, device, sharing);
    break;
  case 2:
    if (!plain)
      network_line("klep", mp_rdma_count_klep, device, sharing);
    break;
  case 4:
    if (!plain)
      network_line("mpi_klep", mp_rdma_count_klep, device, sharing);
    break;
  case 3:
    network_line("klep", mp_rdma_count_klep, device, sharing);
    network_line("mpi", mp_rdma_count_mpi, device, sharing);
    break;
  default:
    break;
  }
}

void affinity_lines()
{
  const char* a = getenv("MP_TASK_AFFINITY");
  // Only the first two characters are compared, so anything beginning with "-1" means no affinity.
  if (a == nullptr || strncmp(a, "-1", 2) == 0) {
    _sayDebug_noX(1, "Affinity is not requested; MP_TASK_AFFINITY: -1");
    return;
  }
  if (!qb_levels.v3_3_1)
    return;
  // A number or a list sets the flag to 1; a keyword leaves it unset.
  if (mp_mcm_list_used == 1) {
    sayMessage(1, rinq_cat, 211);
    return;
  }
  const char* rset = "#@ RSET = RSET_MCM_AFFINITY\n";
  // The first letter decides, in either case; only C looks at the second, so "core" gives core(1)
  // and "cpu" gives cpu(1).
  switch (toupper(static_cast<unsigned char>(a[0]))) {
  case 'Q':
    jobstr_add(rset);
    jobstr_add("#@ MCM_AFFINITY_OPTIONS = MCM_QEL_PREF MCM_DISTRIBUTE\n");
    _sayDebug_noX(1, "QEL Affinity is requested");
    break;
  case 'M':
    jobstr_add(rset);
    jobstr_add("#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_QEL_NONE MCM_DISTRIBUTE\n");
    _sayDebug_noX(1, "MCM Affinity is requested");
    break;
  case 'C':
    jobstr_add(rset);
    // Below 3.4.2 a core or cpu request falls back to the same options as M, with message 377.
    if (!qb_levels.v3_4_2) {
      jobstr_add("#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_QEL_NONE MCM_DISTRIBUTE\n");
      sayMessage(1, rinq_cat, 377);
      break;
    }
    switch (toupper(static_cast<unsigned char>(a[1]))) {
    case 'O':
      jobstr_add("#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_QEL_NONE MCM_ACCUMULATE\n");
      jobstr_add("#@ task_affinity = core(1)\n");
      _sayDebug_noX(1, "CORE Affinity is requested");
      break;
    case 'P':
      jobstr_add("#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_QEL_NONE MCM_ACCUMULATE\n");
      jobstr_add("#@ task_affinity = cpu(1)\n");
      _sayDebug_noX(1, "CPU Affinity is requested");
      break;
    default:
      break;
    }
    break;
  default:
    break;
  }
}

} // namespace

void jobstr_add(const std::string& line)
{
  try {
    // Growing first means a failed allocation leaves jobstr unchanged when pm_out_of_memory is
    // called.
    jobstr.reserve(jobstr.size() + line.size());
    jobstr += line;
  } catch (const std::bad_alloc&) {
    pm_out_of_memory(__FILE__, __LINE__);
  }
}

int setup_job_string()
{
  jobstr.clear();
  const TaskHost& first = nodes[0];
  jobstr_add("#@ job_type = parallel\n");
  jobstr_add("#@ environment = COPY_ALL\n");
  if (ckpt_ev_set) {
    pm_create_ckptdir();
    jobstr_add("#@ corvane_job = yes\n");
    add("ckpt_subdir", ckptdir);
  }
  if (using_pools) {
    // Pool "12" becomes (Pool == 12), and pool "big" becomes (Feature == "big").
    if (all_digits(first.pool))
      add("requirements", std::string("(Pool == ") + first.pool + ")");
    else
      add("requirements", std::string("(Feature == \"") + first.pool + "\")");
  }
  // Pools named in the host file ask for one node per task: 8 tasks give node = 8 and total_tasks
  // = 8. Otherwise mp_nodes is used with one of the two task counts, never both.
  if (mp_rmpoolname != nullptr && !hostfile_had_pools) {
    add("node", std::to_string(mp_nodes));
    if (is_set(mp_tasks_per_node))
      add("tasks_per_node", std::to_string(mp_tasks_per_node));
    else
      add("total_tasks", std::to_string(mp_procs));
  } else if (hostfile_had_pools) {
    add("node", std::to_string(mp_procs));
    add("total_tasks", std::to_string(mp_procs));
  }
  add("node_usage", (first.usage & PM_CPU_MULTIPLE) != 0 ? "shared" : "not_shared");
  network_lines();
  add("bulkxfer", mp_use_bulk_xfer ? "YES" : "NO");
  affinity_lines();
  add("class", qb_class);
  if (qb_account_read)
    add("account_no", qb_account);
  jobstr_add("#@ queue\n");
  char stamp[32];
  _sayDebug_noX(1, "%s Job Command String:\n%s", formTime(stamp, sizeof stamp), jobstr.c_str());
  return pm_save_qbfile(mp_save_qbfile);
}

int pm_save_qbfile(const char* path)
{
  if (path == nullptr || path[0] == '\0')
    return 0;
  FILE* f = fopen(path, "we");
  if (f == nullptr) {
    sayMessage(1, rinq_cat, 397, path);
    return 1;
  }
  // fclose is tested first so that the file is closed even after a short write; buffered data may
  // fail to reach the disk only at that point.
  const bool written = fwrite(jobstr.data(), 1, jobstr.size(), f) == jobstr.size();
  if (fclose(f) != 0 || !written) {
    sayMessage(1, rinq_cat, 397, path);
    return 1;
  }
  return 0;
}
