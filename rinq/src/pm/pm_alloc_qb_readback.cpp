// The allocation read back from the scheduler: get_job_info walks the
// allocated step's nodes, tasks, task instances and adapters with get_data
// only, and fills the task host records and their adapter records, the job
// key, the per-task instance and machine objects for spawning, and the
// settings the scheduler decides for the job.
//
// Every number that indexes a table is checked first: a task number must
// name a task of the job, once; texts go into the fixed fields cut to size.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_alloc_qb.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_rinq_state.h"

// Turns the allocated step into per-task records in one forward pass. get_job_info runs read_step
// first, because the task count it may adopt sizes the arrays allocated next; walk then descends
// to each instance, and read_instance and read_adapter fill nodes at the task number the instance
// reports. A Walk object carries the checks and findings that span instances. A failure ends the
// pass at once and leaves the records and settings written so far in place, so callers must not
// use them after a result of 1.
void** qb_instance_objs = nullptr;
void** qb_machine_objs = nullptr;
int fed_device = 0;
int qb_ckpt_jobid = 0;
char qb_vip[32];
char qb_netmask[32];
char qb_physnet[64];

namespace {

constexpr int MODE_IP = 1;
constexpr int MODE_US = 3;

// N is deduced from the array, so a plain pointer does not compile here. A 32-byte field keeps at
// most 31 characters and its terminator; null text becomes an empty string.
template <size_t N>
void copy_text(char (&field)[N], const char* text)
{
  snprintf(field, N, "%s", text != nullptr ? text : "");
}

// A count read with its debug line.
int read_count(void* obj, int32_t item, int32_t* count)
{
  if (qb_get(obj, item, count) != 0)
    return -1;
  char stamp[32];
  _sayDebug_noX(4, "%s %s returned by QB was %d", formTime(stamp, sizeof stamp), qb_item_name(item),
                *count);
  return 0;
}

// What the walk keeps across instances.
struct Walk {
  const char* lib = "";
  std::vector<char> seen;     // per task: an instance named it
  // -1 means that no instance has been counted yet.
  int reference_adapters = -1; // the first instance's adapter count
  // Set from the library's own text before any substitution, and kept for the rest of the walk.
  bool mpi_klep_seen = false;
  bool first_instance = true;
  std::string last_protocol;
  std::string rcxt_blks; // MP_RCXT_BLKS of the last instance that had counts
};

// Appends one record to the task's klep or mpi list. Growing the list may move it, so a returned
// pointer holds only until the next record of the same kind is added.
Adapter* new_record(TaskHost& h, bool klep)
{
  Adapter*& list = klep ? h.klep : h.mpi;
  int& count = klep ? h.klep_count : h.mpi_count;
  list = static_cast<Adapter*>(pm_realloc(list, static_cast<size_t>(count + 1) * sizeof(Adapter)));
  Adapter* a = &list[count++];
  // Items that read_adapter skips, such as the window of an IP adapter, therefore read as 0.
  memset(a, 0, sizeof *a);
  copy_text(a->driver, "none");
  return a;
}

// One adapter of task t: 0, or 1 after its message.
int read_adapter(Walk& w, void* adapter, int t, int* mpi_rdma, int* klep_rdma)
{
  TaskHost& h = nodes[t];
  void* use = nullptr;
  if (qb_get(adapter, QB_AdapterUsage, &use) != 0)
    return 1;
  const char* p = nullptr;
  if (qb_get(use, QB_UsageProtocol, &p) != 0)
    return 1;
  std::string proto = p != nullptr ? p : "";
  if (proto == "mpi_klep")
    w.mpi_klep_seen = true;
  // An adapter without a protocol takes it from the launcher's API: mpi when the API is unset or
  // 1, klep for 2 and 4. API 3 wants both kinds, so one adapter cannot be assigned and the read
  // fails.
  if (proto == "not specified") {
    if (!msg_api_set || mp_msg_api == 1) {
      proto = "mpi";
    } else if (mp_msg_api == 2 || mp_msg_api == 4) {
      proto = "klep";
    } else {
      sayMessage(2, rinq_cat, 373);
      return 1;
    }
  }
  if (proto != "mpi" && proto != "klep" && proto != "mpi_klep") {
    sayMessage(2, rinq_cat, 454, proto, w.lib);
    return 1;
  }
  w.last_protocol = proto;
  // "mpi_klep" adapters share the klep list, mode and RDMA count with "klep" ones.
  const bool mpi = proto == "mpi";
  Adapter* a = new_record(h, !mpi);

  const char* mode = nullptr;
  if (qb_get(use, QB_UsageMode, &mode) != 0)
    return 1;
  const bool us = mode != nullptr && strcmp(mode, "us") == 0;
  // A checkpointable run cannot take User Space adapters, so one is enough to refuse the
  // allocation.
  if (us && ckpt_ev_set) {
    sayMessage(2, rinq_cat, 778);
    return 1;
  }
  // A mode text other than "us" or "ip" leaves the task's mode as it was.
  int& task_mode = mpi ? h.mpi_mode : h.klep_mode;
  if (us)
    task_mode = MODE_US;
  else if (mode != nullptr && strcmp(mode, "ip") == 0)
    task_mode = MODE_IP;

  const char* addr = nullptr;
  // A checkpointable run records the virtual address in place of the real one.
  if (qb_get(use, ckpt_ev_set ? QB_UsageVaddr : QB_UsageAddress, &addr) != 0)
    return 1;
  if (addr == nullptr || addr[0] == '\0') {
    sayMessage(2, rinq_cat, 207);
    return 1;
  }
  copy_text(a->addr, addr);
  if (us) {
    int32_t window = 0;
    if (qb_get(use, QB_UsageWindow, &window) != 0)
      return 1;
    a->window = window;
  }
  const char* device = nullptr;
  if (qb_get(use, QB_UsageDevice, &device) != 0)
    return 1;
  if (device == nullptr || device[0] == '\0') {
    copy_text(a->name, "ip");
  } else {
    copy_text(a->name, device);
    // Names such as "sn0" or "css1" match. Nothing in the walk clears the flag, so one switch
    // adapter also turns off the driver, port and network id reads for all adapters after it.
    if (strncmp(device, "sn", 2) == 0 || strncmp(device, "css", 3) == 0) {
      fed_device = 1;
      sayMessage(0, rinq_cat, 378, device, w.mpi_klep_seen ? "mpi_klep" : proto.c_str(), t);
    }
  }
  if (us && !fed_device) {
    const char* driver = nullptr;
    int32_t devtype = 0, port = 0;
    if (qb_get(use, QB_UsageDriver, &driver) != 0)
      return 1;
    if (driver != nullptr && driver[0] != '\0') {
      sayMessage(0, rinq_cat, 467, driver, t);
      copy_text(a->driver, driver);
    }
    if (qb_get(use, QB_UsageDevtype, &devtype) != 0)
      return 1;
    sayMessage(0, rinq_cat, 468, devtype, t);
    a->devtype = static_cast<int16_t>(devtype);
    // mp_devnum is a single setting for the job, so the last adapter read here decides it.
    mp_devnum = devtype;
    if (qb_get(use, QB_UsagePort, &port) != 0)
      return 1;
    sayMessage(0, rinq_cat, 469, port, t);
    a->port = port;
  }
  if (!fed_device) {
    int64_t netid = 0;
    if (qb_get(use, QB_UsageNetworkId, &netid) != 0)
      return 1;
    a->netid = netid;
  }
  if (qb_levels.v3_3_1) {
    int32_t rdma = 0;
    if (qb_get(use, QB_UsageRdmaBlocks, &rdma) != 0)
      return 1;
    if (mpi) {
      *mpi_rdma = rdma;
      // Bulk transfer accounts for one block: a count of 1 is reported only without it, a count of
      // 2 in both cases. read_step has already applied the scheduler's bulk setting by now.
      if ((rdma > 0 && !mp_use_bulk_xfer) || (rdma > 1 && mp_use_bulk_xfer))
        sayMessage(1, rinq_cat, 210);
    } else {
      *klep_rdma = rdma;
    }
  }
  int32_t tag = 0;
  if (qb_get(use, QB_UsageTag, &tag) != 0)
    return 1;
  a->tag = tag;
  _sayDebug_noX(4,
                "task %d adapter %s mode %s window %d name %s driver %s addr %s netid %lld tag %d",
                t, proto.c_str(), mode != nullptr ? mode : "", a->window, a->name, a->driver,
                a->addr, static_cast<long long>(a->netid), a->tag);
  return 0;
}

// The library rows of the consistency reports for one kind of adapter.
void library_report(const char* kind, int mode, bool both)
{
  const bool us = mp_ozulib != nullptr && strcasecmp(mp_ozulib, "us") == 0;
  const bool ip = mp_ozulib != nullptr && strcasecmp(mp_ozulib, "ip") == 0;
  if (mode == MODE_IP) {
    if (us)
      sayMessage(1, rinq_cat, 375, kind, "ip");
    // With both kinds of adapter present, the IP notice is given only if the library setting is
    // itself "ip".
    if (!ozulib_set && !(both && !ip))
      sayMessage(0, rinq_cat, 376, "ip", kind);
  } else if (mode == MODE_US && ip) {
    if (ozulib_set)
      sayMessage(1, rinq_cat, 375, kind, "us");
    else
      sayMessage(0, rinq_cat, 376, "us", kind);
  }
}

// Where the allocation of the first task differs from the launcher's own
// settings of the library and the message-passing API.
void consistency_reports(const Walk& w, const TaskHost& h)
{
  const bool has_mpi = h.mpi_count > 0, has_klep = h.klep_count > 0;
  const char* k = w.mpi_klep_seen ? "mpi_klep" : "klep";
  if (has_klep && !has_mpi)
    library_report(k, h.klep_mode, false);
  else if (has_mpi && !has_klep)
    library_report("mpi", h.mpi_mode, false);
  else if (has_mpi && has_klep) {
    library_report("mpi", h.mpi_mode, true);
    library_report("klep", h.klep_mode, true);
  }

  // Both lists filled gives "mpi,klep"; otherwise it is the protocol of the last adapter read,
  // which may be "mpi_klep".
  const std::string l = has_mpi && has_klep ? "mpi,klep" : w.last_protocol;
  // Only the environment value changes here; mp_msg_api keeps its number.
  auto change = [&](const std::string& to) {
    sayMessage(1, rinq_cat, 372, to);
    pm_putenv("MP_MSG_API", to.c_str());
  };
  // For example, API 1 with only klep adapters exports MP_MSG_API=klep, with notice 374 if the
  // user had not chosen an API and message 372 if so. API 3 with only mpi adapters exports "mpi".
  switch (mp_msg_api) {
  case 1:
    if (has_klep) {
      if (!msg_api_set) {
        sayMessage(0, rinq_cat, 374, l);
        pm_putenv("MP_MSG_API", l.c_str());
      } else {
        change(l);
      }
    } else if (!msg_api_set) {
      sayMessage(0, rinq_cat, 374, w.last_protocol);
    }
    break;
  case 2:
    if (has_mpi || w.mpi_klep_seen)
      change(l);
    break;
  case 3:
    if (!has_mpi || !has_klep)
      change(w.last_protocol);
    break;
  case 4:
    if (!w.mpi_klep_seen)
      change(l);
    break;
  default:
    break;
  }
}

// One task instance: 0, or 1 after its message.
int read_instance(Walk& w, void* inst)
{
  int32_t t = 0;
  if (qb_get(inst, QB_InstanceTaskNumber, &t) != 0)
    return 1;
  // A number past the tables, or one named twice, would leave a record
  // unfilled or write outside the tables.
  if (t < 0 || t >= mp_procs || w.seen[static_cast<size_t>(t)] != 0) {
    sayMessage(2, rinq_cat, 371, t, w.lib);
    return 1;
  }
  w.seen[static_cast<size_t>(t)] = 1;
  TaskHost& h = nodes[t];
  qb_instance_objs[t] = inst;
  // MP_RMLIB counts by its presence, whatever its value. When neither condition holds, the task's
  // machine entry stays null from the calloc in get_job_info.
  if (qb_levels.v3_3 || getenv("MP_RMLIB") != nullptr) {
    if (qb_get(inst, QB_InstanceMachine, &qb_machine_objs[t]) != 0)
      return 1;
  }
  const char* host = nullptr;
  const char* addr = nullptr;
  if (qb_get(inst, QB_InstanceHostName, &host) != 0)
    return 1;
  sayMessage(0, rinq_cat, 120, host != nullptr ? host : "", t);
  copy_text(h.host, host);
  if (qb_get(inst, QB_InstanceAddress, &addr) != 0)
    return 1;
  sayMessage(0, rinq_cat, 121, addr != nullptr ? addr : "", t);
  copy_text(h.addr, addr);
  if (ckpt_ev_set) {
    const char* vaddr = nullptr;
    if (qb_get(inst, QB_InstanceVaddr, &vaddr) != 0)
      return 1;
    _sayDebug_noX(2, "QB assigned virtual address %s to task %d", vaddr != nullptr ? vaddr : "", t);
    copy_text(h.vaddr, vaddr);
  }
  int32_t count = 0;
  if (read_count(inst, QB_InstanceAdapterCount, &count) != 0)
    return 1;
  if (count < 1) {
    sayMessage(2, rinq_cat, 438, count, w.lib);
    return 1;
  }
  // The first instance sets the adapter count for the job: if it has 2, a later instance with 1
  // fails with message 463.
  if (w.reference_adapters < 0) {
    w.reference_adapters = count;
  } else if (count != w.reference_adapters) {
    sayMessage(2, rinq_cat, 463, w.lib);
    return 1;
  }
  // Both start as not given for each instance, so counts from another task cannot leak in. Within
  // one instance the last adapter of each kind wins.
  int mpi_rdma = PM_NOT_GIVEN, klep_rdma = PM_NOT_GIVEN;
  for (int a = 0; a < count; ++a) {
    void* adapter = nullptr;
    if (qb_get(inst, a == 0 ? QB_InstanceFirstAdapter : QB_InstanceNextAdapter, &adapter) != 0 ||
        read_adapter(w, adapter, t, &mpi_rdma, &klep_rdma) != 0)
      return 1;
  }
  // Counts of 1 for mpi and 4 for klep give "1,4"; a single kind gives just its number. Each
  // instance with counts replaces the text of the one before.
  if (qb_levels.v3_3_1 && (mpi_rdma != PM_NOT_GIVEN || klep_rdma != PM_NOT_GIVEN)) {
    if (mpi_rdma != PM_NOT_GIVEN && klep_rdma != PM_NOT_GIVEN)
      w.rcxt_blks = std::to_string(mpi_rdma) + "," + std::to_string(klep_rdma);
    else
      w.rcxt_blks = std::to_string(mpi_rdma != PM_NOT_GIVEN ? mpi_rdma : klep_rdma);
  }
  // Must follow the adapter loop, since the reports compare the finished lists. One task is enough
  // for them, and only batch or job file runs get them.
  if (w.first_instance && (mp_batch || mp_qbfile != nullptr))
    consistency_reports(w, h);
  w.first_instance = false;
  return 0;
}

// Steps 1 to 5: the step's own items. 0, or 1 after its message.
int read_step(const char* lib)
{
  // In other runs mp_procs stands as it is, and a differing allocation is caught later by the
  // checks in read_instance and get_job_info.
  if (mp_batch || mp_qbfile != nullptr || using_pools) {
    int32_t count = 0;
    if (read_count(step_obj, QB_StepTaskInstanceCount, &count) != 0)
      return 1;
    if (count <= 0) {
      sayMessage(2, rinq_cat, 439, count, "step", lib);
      return 1;
    }
    // Tested before mp_procs is touched, so an oversized step leaves the launcher's count alone.
    if (count > PM_MAX_TASKS) {
      sayMessage(2, rinq_cat, 532, count, PM_MAX_TASKS);
      return 1;
    }
    // The scheduler's count wins: with mp_procs 4 and a step of 6, mp_procs and MP_PROCS both
    // become 6 before get_job_info sizes its arrays.
    if (count != mp_procs) {
      sayMessage(1, rinq_cat, 409, count, lib);
      mp_procs = count;
      pm_putenv("MP_PROCS", std::to_string(count).c_str());
      pm_reset_procs();
    }
  }
  void* table = nullptr;
  if (qb_get(step_obj, QB_StepSwitchTable, &table) != 0)
    return 1;
  // A step without a switch table leaves job_key unchanged.
  if (table != nullptr) {
    int32_t key = 0;
    if (qb_get(table, QB_SwitchTableJobKey, &key) != 0)
      return 1;
    job_key = key;
    char stamp[32];
    _sayDebug_noX(1, "%s Job key assigned by Bexla = %d", formTime(stamp, sizeof stamp), job_key);
  }
  int32_t bulk = 0;
  if (qb_get(step_obj, QB_StepBulkXfer, &bulk) != 0)
    return 1;
  // The scheduler can only turn bulk transfer on; any other value keeps the launcher's setting.
  if (bulk == 1) {
    mp_use_bulk_xfer = 1;
    pm_putenv("MP_USE_BULK_XFER", "YES");
  }
  // Older levels have one RDMA count for the whole step. From 3.3.1 the counts come per adapter
  // and get_job_info exports them after the walk.
  if (!qb_levels.v3_3_1) {
    int32_t blocks = 0;
    if (qb_get(step_obj, QB_StepRdmaBlocks, &blocks) != 0)
      return 1;
    pm_putenv("MP_RCXT_BLKS", std::to_string(blocks).c_str());
  }
  if (ckpt_ev_set) {
    int32_t id = 0;
    const char* vip = nullptr;
    const char* netmask = nullptr;
    const char* physnet = nullptr;
    const char* dir = nullptr;
    // All four are read before any is stored, so a failed read keeps the earlier values.
    if (qb_get(step_obj, QB_StepCkptJobId, &id) != 0 || qb_get(step_obj, QB_StepVip, &vip) != 0 ||
        qb_get(step_obj, QB_StepNetmask, &netmask) != 0 ||
        qb_get(step_obj, QB_StepPhysnet, &physnet) != 0)
      return 1;
    qb_ckpt_jobid = id;
    copy_text(qb_vip, vip);
    copy_text(qb_netmask, netmask);
    copy_text(qb_physnet, physnet);
    _sayDebug_noX(2, "SNAV data from QB: jobid=%d, vip=%s, netmask=%s, physnet=%s", id, qb_vip,
                  qb_netmask, qb_physnet);
    if (qb_get(step_obj, QB_StepCkptDir, &dir) != 0)
      return 1;
    // From here on the scheduler's directory replaces the one ckptdir held before.
    copy_text(ckptdir, dir);
  }
  return 0;
}

// Step 6: the walk over nodes, tasks and instances; the instance total.
int walk(Walk& w, int* total)
{
  int32_t node_count = 0;
  if (read_count(step_obj, QB_StepNodeCount, &node_count) != 0)
    return 1;
  for (int n = 0; n < node_count; ++n) {
    void* node = nullptr;
    int32_t tasks = 0;
    // The first and next items form a cursor, so index 0 must ask for the first node and each
    // later pass for the next; tasks, instances and adapters are read the same way.
    if (qb_get(step_obj, n == 0 ? QB_StepFirstNode : QB_StepNextNode, &node) != 0 ||
        read_count(node, QB_NodeTaskCount, &tasks) != 0)
      return 1;
    for (int k = 0; k < tasks; ++k) {
      void* task = nullptr;
      int32_t instances = 0;
      if (qb_get(node, k == 0 ? QB_NodeFirstTask : QB_NodeNextTask, &task) != 0 ||
          read_count(task, QB_TaskInstanceCount, &instances) != 0)
        return 1;
      // A task without instances is refused, whereas a node reporting no tasks is passed over.
      if (instances <= 0) {
        sayMessage(2, rinq_cat, 439, instances, "task", w.lib);
        return 1;
      }
      *total += instances;
      for (int i = 0; i < instances; ++i) {
        void* inst = nullptr;
        if (qb_get(task, i == 0 ? QB_TaskFirstInstance : QB_TaskNextInstance, &inst) != 0 ||
            read_instance(w, inst) != 0)
          return 1;
      }
    }
  }
  return 0;
}

} // namespace

int get_job_info()
{
  const char* lib = qb_lib_name();
  if (read_step(lib) != 0)
    return 1;
  // Releases the arrays of an earlier call; on the first call both pointers are null, which free
  // accepts.
  free(qb_instance_objs);
  free(qb_machine_objs);
  qb_instance_objs = static_cast<void**>(pm_calloc(static_cast<size_t>(mp_procs), sizeof(void*)));
  qb_machine_objs = static_cast<void**>(pm_calloc(static_cast<size_t>(mp_procs), sizeof(void*)));
  Walk w;
  w.lib = lib;
  // One zero per task means not yet named; the size must match mp_procs, the bound read_instance
  // checks.
  w.seen.assign(static_cast<size_t>(mp_procs), 0);
  int total = 0;
  const int rc = walk(w, &total);
  // Exported once for the walk: the environment keeps every exported block.
  if (!w.rcxt_blks.empty())
    pm_putenv("MP_RCXT_BLKS", w.rcxt_blks.c_str());
  // Tested only after the export, so RDMA counts gathered before a failure still reach the
  // environment.
  if (rc != 0)
    return 1;
  // read_instance has already refused repeated and out-of-range numbers, so an equal total proves
  // that every task was named exactly once. With 4 tasks and instances 0, 1 and 3 the total is 3,
  // and the call fails.
  if (total != mp_procs) {
    sayMessage(2, rinq_cat, 439, total, "task", lib);
    return 1;
  }
  // Comes last so that the saved host file describes only a complete allocation.
  pm_save_hostfile(mp_savehostfile, mp_procs);
  return 0;
}
