// Stand-in for the batch scheduler's client library, built for tests only:
// named by MP_RMLIB, or put at the library's fixed path inside a test's
// private mount namespace.
//
// It answers the way the launcher relies on: the interface query, the
// version text, a management object per init_job, a job and its one step
// from the parse entries (or from get_job in a batch job, or from a
// job-information file), the step's state, reason and allocation from its
// fixture, and close, deallocate_job and the job-information entries. Each
// entry can be made to fail by the fixture; see qb_standin.h. The spawn
// entries are in qb_standin_spawn.cpp. Built without qb_get_job_info when
// QB_STANDIN_NO_GET_JOB_INFO is defined.
#include <sys/stat.h>

#include "qb_standin.h"

using namespace qb_standin;

namespace {

// The step is created at the first read and kept in the job, because the walk over nodes keeps its
// place in the step's cursor. A fresh step for each read would start that walk again.
Object* the_step(Object* job)
{
  if (job->step == nullptr)
    job->step = new_object(Kind::step);
  return job->step;
}

// Fallback for the step's task-instance count when the fixture has no "tasks" line. It adds up
// instances, not tasks: a node whose two tasks hold 2 and 1 instances gives 3.
int total_instances()
{
  int n = 0;
  for (const NodeDesc& node : fixture().nodes)
    for (const TaskDesc& t : node.tasks)
      n += static_cast<int>(t.instances.size());
  return n;
}

// The next child of a walk (first: from the start); null past the end.
Object* walk_child(Object* parent, bool first, int count, Kind kind)
{
  // Each parent has one cursor, so it can run one walk at a time. With two nodes, first gives 0,
  // next gives 1, and the next after that moves the cursor to 2 and returns null. A next with no
  // first before it goes from -1 to 0, the first child.
  parent->cursor = first ? 0 : parent->cursor + 1;
  if (parent->cursor < 0 || parent->cursor >= count)
    return nullptr;
  Object* o = new_object(kind);
  // The child takes over the parent's indices and then sets the one for its own level, so an
  // object always carries its full path into the fixture.
  o->node = parent->node;
  o->task = parent->task;
  o->instance = parent->instance;
  switch (kind) {
  case Kind::node:
    o->node = parent->cursor;
    break;
  case Kind::task:
    o->task = parent->cursor;
    break;
  case Kind::instance:
    o->instance = parent->cursor;
    break;
  default:
    o->adapter = parent->cursor;
    break;
  }
  return o;
}

// The indices are not checked here. They are in range because walk_child compared each with its
// count when it made the object, so this is only for instances and the objects made from them.
const InstanceDesc& instance_of(const Object* o)
{
  return fixture().nodes[static_cast<size_t>(o->node)].tasks[static_cast<size_t>(o->task)]
      .instances[static_cast<size_t>(o->instance)];
}

const AdapterDesc& adapter_of(const Object* o)
{
  return instance_of(o).adapters[static_cast<size_t>(o->adapter)];
}

// Results by kind of value; -1 for an item the object does not have.
struct Out {
  // The caller's result pointer, untyped. The item decides which method writes through it, so the
  // method's type must match the variable the caller passes for that item.
  void* p;
  int number(int32_t v) const
  {
    *static_cast<int32_t*>(p) = v;
    return 0;
  }
  // A null text is a successful answer, unlike a null object below. The caller gets a pointer into
  // the string itself, so the string must outlive the call; the fixture's strings do.
  int text(const std::string* s) const
  {
    *static_cast<const char**>(p) = s != nullptr ? s->c_str() : nullptr;
    return 0;
  }
  // The null is stored before -1 is returned, so at the end of a walk the caller has both the
  // result code and a null handle.
  int object(void* o) const
  {
    *static_cast<void**>(p) = o;
    return o != nullptr ? 0 : -1;
  }
};

int step_item(Object* step, int32_t item, const Out& out)
{
  const Fixture& f = fixture();
  // Counts state reads for the whole process, whichever step object is asked. A read that a "fail"
  // line answers never gets here and uses up no state.
  static size_t state_reads = 0;
  switch (item) {
  case QB_StepId:
    return out.text(&f.stepid);
  case QB_StepCheckpoint:
    return out.number(f.checkpoint);
  case QB_StepState: {
    // With two states the reads use index 0, 1, 1, 1 and so on. For an empty list size() - 1 wraps
    // to the largest value, which does no harm because the next line tests for empty before it
    // indexes.
    const size_t i = std::min(state_reads++, f.states.size() - 1);
    return out.number(f.states.empty() ? QB_STATE_ALLOCATED : f.states[i]);
  }
  case QB_StepReason:
    return out.number(f.reason);
  case QB_StepTaskInstanceCount:
    // A negative count means the fixture set none; an explicit "tasks 0" is answered as 0.
    return out.number(f.tasks >= 0 ? f.tasks : total_instances());
  // Written directly and not through out.object, because a step without a job key must answer with
  // a null table and success, where object() would return -1.
  case QB_StepSwitchTable:
    *static_cast<void**>(out.p) = f.has_jobkey ? new_object(Kind::table) : nullptr;
    return 0;
  case QB_StepBulkXfer:
    return out.number(f.bulk);
  case QB_StepRdmaBlocks:
    return out.number(f.rdma);
  case QB_StepCkptJobId:
    return out.number(f.ckpt_jobid);
  case QB_StepVip:
    return out.text(&f.vip);
  case QB_StepNetmask:
    return out.text(&f.netmask);
  case QB_StepPhysnet:
    return out.text(&f.physnet);
  case QB_StepCkptDir:
    return out.text(&f.ckptdir);
  case QB_StepNodeCount:
    return out.number(static_cast<int32_t>(f.nodes.size()));
  case QB_StepFirstNode:
  case QB_StepNextNode:
    return out.object(walk_child(step, item == QB_StepFirstNode, static_cast<int>(f.nodes.size()),
                                 Kind::node));
  default:
    return -1;
  }
}

int usage_item(const Object* use, int32_t item, const Out& out)
{
  const AdapterDesc& a = adapter_of(use);
  // A key missing from the adapter line reads as 0.
  auto number = [&](const char* key) { return out.number(atoi(a.key(key, "0").c_str())); };
  switch (item) {
  case QB_UsageProtocol:
    return out.text(a.null_proto ? nullptr : &a.proto);
  case QB_UsageMode:
    return out.text(a.null_mode ? nullptr : &a.mode);
  case QB_UsageAddress:
    return out.text(a.addr == "-" ? nullptr : &a.addr);
  // A missing vaddr gives a null text, while a missing device or driver below gives an empty one.
  case QB_UsageVaddr: {
    auto it = a.keys.find("vaddr");
    return out.text(it != a.keys.end() ? &it->second : nullptr);
  }
  case QB_UsageWindow:
    return number("window");
  case QB_UsageDevice:
  case QB_UsageDriver: {
    auto it = a.keys.find(item == QB_UsageDevice ? "device" : "driver");
    // Static because the caller keeps a pointer to its characters after this function returns.
    static const std::string empty;
    return out.text(it != a.keys.end() ? &it->second : &empty);
  }
  case QB_UsageDevtype:
    return number("devtype");
  case QB_UsagePort:
    return number("port");
  // This value is 64 bits wide, so it cannot go through out.number, which would write only 32 of
  // them.
  case QB_UsageNetworkId:
    *static_cast<int64_t*>(out.p) = atoll(a.key("netid", "0").c_str());
    return 0;
  case QB_UsageRdmaBlocks:
    return number("rdma");
  case QB_UsageTag:
    return number("tag");
  default:
    return -1;
  }
}

// Chooses by the kind of object first and by item second, so an item asked of the wrong kind of
// object gives -1 and the result is left unwritten.
int get_item(Object* o, int32_t item, const Out& out)
{
  const Fixture& f = fixture();
  switch (o->kind) {
  case Kind::mgmt:
    if (item == QB_JobClass)
      return out.text(f.null_class ? nullptr : &f.cls);
    if (item == QB_JobAccount)
      return out.text(f.has_account ? &f.account : nullptr);
    return -1;
  case Kind::job:
    return item == QB_JobFirstStep ? out.object(the_step(o)) : -1;
  case Kind::step:
    return step_item(o, item, out);
  case Kind::table:
    return item == QB_SwitchTableJobKey ? out.number(f.jobkey) : -1;
  case Kind::node: {
    const NodeDesc& n = f.nodes[static_cast<size_t>(o->node)];
    const int count = static_cast<int>(n.tasks.size());
    if (item == QB_NodeTaskCount)
      return out.number(count);
    if (item == QB_NodeFirstTask || item == QB_NodeNextTask)
      return out.object(walk_child(o, item == QB_NodeFirstTask, count, Kind::task));
    return -1;
  }
  case Kind::task: {
    const TaskDesc& t = f.nodes[static_cast<size_t>(o->node)].tasks[static_cast<size_t>(o->task)];
    const int count = static_cast<int>(t.instances.size());
    if (item == QB_TaskInstanceCount)
      return out.number(count);
    if (item == QB_TaskFirstInstance || item == QB_TaskNextInstance)
      return out.object(walk_child(o, item == QB_TaskFirstInstance, count, Kind::instance));
    return -1;
  }
  case Kind::instance: {
    const InstanceDesc& d = instance_of(o);
    const int count = static_cast<int>(d.adapters.size());
    switch (item) {
    case QB_InstanceTaskNumber:
      return out.number(d.task);
    case QB_InstanceMachine: {
      // The machine is an object of its own with the instance's indices copied in, since a later
      // read of its name looks the instance up again through them.
      Object* m = new_object(Kind::machine);
      m->node = o->node;
      m->task = o->task;
      m->instance = o->instance;
      return out.object(m);
    }
    case QB_InstanceHostName:
      return out.text(&d.host);
    case QB_InstanceAddress:
      return out.text(&d.addr);
    case QB_InstanceVaddr:
      return out.text(&d.vaddr);
    case QB_InstanceAdapterCount:
      return out.number(count);
    case QB_InstanceFirstAdapter:
    case QB_InstanceNextAdapter:
      return out.object(walk_child(o, item == QB_InstanceFirstAdapter, count, Kind::adapter));
    default:
      return -1;
    }
  }
  case Kind::adapter:
    if (item == QB_AdapterUsage) {
      Object* u = new_object(Kind::usage);
      *u = *o;
      // The copy above brings the adapter's indices along but also overwrites the kind, so the
      // kind has to be set again after it.
      u->kind = Kind::usage;
      return out.object(u);
    }
    return -1;
  case Kind::usage:
    return usage_item(o, item, out);
  case Kind::machine:
    return item == QB_MachineName ? out.text(&instance_of(o).machine) : -1;
  }
  // Every Kind above returns from its own case, so only a value outside the enum comes this far.
  return -1;
}

// A call that makes a job object: its scripted result, or 0 and the job.
int make_job(const char* entry, void** job, const std::string& args)
{
  // scripted() leaves rc alone when the fixture has no result for this call, so 0 stands. When it
  // has one, even 0, no job is made and *job is not written.
  int rc = 0;
  if (!scripted(entry, &rc) && job != nullptr)
    *job = new_object(Kind::job);
  log_call(entry, rc, "%s", args.c_str());
  return rc;
}

// An entry that only answers: its scripted result, else 0.
int plain(const char* entry, const std::string& args = "")
{
  int rc = 0;
  scripted(entry, &rc);
  log_call(entry, rc, "%s", args.c_str());
  return rc;
}

} // namespace

extern "C" {

int qb_fetch(void* obj, int32_t item, void* result)
{
  // The query is recognised only with both pointers null; any other fetch gives -1. A scripted
  // result replaces either answer.
  const bool query = item == QB_INTERFACE_QUERY && obj == nullptr && result == nullptr;
  int rc = query ? fixture().answer : -1;
  scripted("qb_fetch", &rc);
  log_call("qb_fetch", rc, "%d", item);
  return rc;
}

const char* qb_version()
{
  log_call("qb_version", 0, "%s", fixture().version.c_str());
  return fixture().version.c_str();
}

int qb_init_job(void** mgmt)
{
  int rc = 0;
  if (!scripted("qb_init_job", &rc))
    *mgmt = new_object(Kind::mgmt);
  log_call("qb_init_job", rc, "%s", "");
  return rc;
}

int qb_get_job(void* /*mgmt*/, void** job) { return make_job("qb_get_job", job, ""); }

int qb_get_data(void* obj, int32_t item, void* result)
{
  Object* o = as_object(obj);
  // A scripted failure is looked up before the object is checked, so it applies to any handle,
  // even a null one.
  auto f = fixture().failing.find(item);
  int rc;
  if (f != fixture().failing.end())
    rc = f->second;
  else if (o == nullptr || result == nullptr)
    rc = -1;
  else
    rc = get_item(o, item, Out{result});
  // Successful reads are left out of the log except for the step's state and reason, so a test can
  // see how often these two were polled.
  if (rc != 0 || item == QB_StepState || item == QB_StepReason)
    log_call("qb_get_data", rc, "%s", item_name(item));
  return rc;
}

int qb_set_data(void* obj, int32_t item, const void* value)
{
  // Nothing is stored: a set changes no later answer and shows only in the log.
  int rc = as_object(obj) != nullptr ? 0 : -1;
  scripted("qb_set_data", &rc);
  // The item tells what value points to: a C string for the host name, a stream compared by
  // address for the error stream, and a 32-bit number for the rest.
  std::string shown;
  if (item == QB_StepHostName)
    shown = static_cast<const char*>(value);
  else if (item == QB_ErrorStream)
    shown = value == stderr ? "stderr" : "?";
  else
    shown = std::to_string(*static_cast<const int32_t*>(value));
  log_call("qb_set_data", rc, "%s %s", item_name(item), shown.c_str());
  return rc;
}

int qb_parse_string(void* /*mgmt*/, const char* text, void** job, int mode, int flags, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  // The text is escaped so that a job command of several lines still takes one line in the log.
  return make_job("qb_parse_string", job,
                  std::to_string(mode) + " " + std::to_string(flags) + " " + escaped(text));
}

int qb_parse_file(void* /*mgmt*/, const char* path, void** job, int mode, int flags, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  struct stat st;
  // A missing file fails before scripted() is reached, so it is not counted: "qb_parse_file#1"
  // means the first call whose path exists.
  if (stat(path, &st) != 0) {
    log_call("qb_parse_file", -1, "%s", path);
    return -1;
  }
  return make_job("qb_parse_file", job,
                  std::to_string(mode) + " " + std::to_string(flags) + " " + path);
}

int qb_parse_verify(void* /*mgmt*/, void* /*job*/, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  return plain("qb_parse_verify");
}

int qb_request(void* /*mgmt*/, void* /*job*/) { return plain("qb_request"); }

int qb_event(void* /*mgmt*/, int flags, void** /*job*/, int* status)
{
  // The status is set to 0 even when the fixture makes the call itself fail.
  if (status != nullptr)
    *status = 0;
  return plain("qb_event", std::to_string(flags));
}

int qb_query() { return plain("qb_query"); }
int qb_set_request() { return plain("qb_set_request"); }
int qb_get_objs() { return plain("qb_get_objs"); }
int qb_free_objs() { return plain("qb_free_objs"); }
int qb_deallocate() { return plain("qb_deallocate"); }

// Closing frees nothing, as new_object owns the objects. The log word tells only whether the
// handle was one of them; the result does not depend on it.
int qb_close(void* mgmt) { return plain("qb_close", as_object(mgmt) != nullptr ? "job" : "none"); }

int qb_deallocate_job(void* mgmt)
{
  return plain("qb_deallocate_job", as_object(mgmt) != nullptr ? "job" : "none");
}

int qb_set_job_info(int version, void* /*mgmt*/, const char* path, void* job, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  int rc = 0;
  if (!scripted("qb_set_job_info", &rc)) {
    // O_EXCL makes the call fail when the path already exists, so an earlier job-information file
    // is never overwritten.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || as_object(job) == nullptr) {
      rc = -1;
    } else {
      // The first words are the mark qb_get_job_info looks for; with the default step the line is
      // "qb standin job step.1".
      const std::string text = "qb standin job " + fixture().stepid + "\n";
      // A short write counts as a failure too.
      rc = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -1;
    }
    if (fd >= 0)
      close(fd);
  }
  log_call("qb_set_job_info", rc, "%d %s", version, path);
  return rc;
}

#ifndef QB_STANDIN_NO_GET_JOB_INFO
int qb_get_job_info(int version, void* /*mgmt*/, const char* path, void** job, void** err)
{
  if (err != nullptr)
    *err = nullptr;
  int rc = 0;
  if (!scripted("qb_get_job_info", &rc)) {
    std::ifstream in(path != nullptr ? path : "");
    std::string first;
    // rfind from position 0 tests for the prefix only. The step name after it is not read back:
    // the new job answers from this process's own fixture.
    rc = std::getline(in, first) && first.rfind("qb standin job ", 0) == 0 ? 0 : -1;
    if (rc == 0)
      *job = new_object(Kind::job);
  }
  log_call("qb_get_job_info", rc, "%d %s", version, path != nullptr ? path : "(null)");
  return rc;
}
#endif

} // extern "C"
