// What the files of the scheduler library's stand-in share: its fixture,
// its objects, the scripted results and the call log.
//
// Fixture: the text file named by QB_STANDIN, read once per process. One
// statement a line, words separated by blanks, "#" begins a comment:
//   version TEXT         what qb_version returns (default "340" when
//                        MP_RMLIB is set, else "3.3.0")
//   answer N             what qb_fetch answers the interface query
//   result ENTRY CODE    every call of ENTRY returns CODE and does nothing
//   result ENTRY#K CODE  only its K-th call (from 1) does
//   fail ITEM CODE       get_data of ITEM (its QB_ name) fails with CODE
//   states S1 S2 ...     the step state of each read in turn; the last
//                        repeats (default 3, allocated)
//   reason N             the step's reason value
//   stepid TEXT          the step's identifier (default "step.1")
//   class TEXT           the job's class (default "small"); "class -" null
//   account TEXT         the job's account (default: none, a null text)
//   checkpoint N         whether the job command file asks for checkpointing
//   tasks N              the step's task-instance count (default: the
//                        number of instances below)
//   jobkey N             the step has a switch table with this job key
//   bulk N | rdma N      the step's bulk-transfer flag and RDMA blocks
//   ckpt JOBID VIP NETMASK PHYSNET CKPTDIR   the step's checkpoint data
//   node                 a node of the allocation begins
//   task                 a task of the current node begins
//   instance TASK HOST ADDR [vaddr=V] [machine=NAME]
//                        a task instance of the current task
//   adapter PROTO MODE ADDR [KEY=VALUE ...]
//                        an adapter of the current instance; keys vaddr,
//                        window, device, driver, devtype, port, netid, rdma,
//                        tag ("-" as PROTO or MODE: a null text)
// Call log: when QB_STANDIN_LOG names a file, every call but get_data
// appends "entry arguments -> result" (a failing get_data appends one too).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#define QB_STANDIN
#include "pm_alloc_qb.h"
#include "standin_log.h"

namespace qb_standin {

struct AdapterDesc {
  std::string proto, mode, addr;
  bool null_proto = false, null_mode = false;
  std::map<std::string, std::string> keys;
  std::string key(const std::string& k, const std::string& fallback = "") const
  {
    auto it = keys.find(k);
    return it != keys.end() ? it->second : fallback;
  }
};
struct InstanceDesc {
  int task = 0;
  std::string host, addr, vaddr, machine;
  std::vector<AdapterDesc> adapters;
};
struct TaskDesc {
  std::vector<InstanceDesc> instances;
};
struct NodeDesc {
  std::vector<TaskDesc> tasks;
};

struct Fixture {
  std::string version = "3.3.0";
  int answer = QB_INTERFACE_ANSWER;
  std::map<std::string, int> results; // "entry" or "entry#k"
  std::map<int32_t, int> failing;     // get_data items
  std::vector<int> states{QB_STATE_ALLOCATED};
  int reason = 0;
  std::string stepid = "step.1";
  std::string cls = "small";
  bool null_class = false;
  std::string account;
  bool has_account = false;
  int checkpoint = 0;
  int tasks = -1;
  bool has_jobkey = false;
  int jobkey = 0;
  int bulk = 0, rdma = 0;
  int ckpt_jobid = 0;
  std::string vip, netmask, physnet, ckptdir;
  std::vector<NodeDesc> nodes;
};

enum class Kind { mgmt, job, step, table, node, task, instance, adapter, usage, machine };

// An object handed out: what it stands for and where its walk is.
struct Object {
  uint32_t magic = 0x51424f42u;
  Kind kind;
  int node = 0, task = 0, instance = 0, adapter = 0;
  int cursor = -1; // the child the last first/next read returned
  Object* step = nullptr; // a job's one step
};

inline int32_t item_number(const std::string& name)
{
#define QB_STANDIN_ITEM(n, number) \
  if (name == #n)                  \
    return number;
  QB_ITEMS(QB_STANDIN_ITEM)
#undef QB_STANDIN_ITEM
  return atoi(name.c_str());
}

inline const char* item_name(int32_t item)
{
#define QB_STANDIN_ITEM_NAME(n, number) \
  if (item == number)                   \
    return #n;
  QB_ITEMS(QB_STANDIN_ITEM_NAME)
#undef QB_STANDIN_ITEM_NAME
  return "QB_?";
}

inline Fixture parse_fixture(const char* path)
{
  Fixture f;
  const char* rmlib = getenv("MP_RMLIB");
  if (rmlib != nullptr && rmlib[0] != '\0')
    f.version = QB_RMLIB_VERSION;
  if (path == nullptr)
    return f;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos && line.rfind("result", 0) != 0)
      line.erase(hash);
    std::istringstream words(line);
    std::string w;
    if (!(words >> w))
      continue;
    auto rest = [&] {
      std::vector<std::string> v;
      std::string x;
      while (words >> x)
        v.push_back(x);
      return v;
    };
    std::vector<std::string> a = rest();
    auto at = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    auto num = [&](size_t i) { return atoi(at(i).c_str()); };
    if (w == "version")
      f.version = at(0);
    else if (w == "answer")
      f.answer = num(0);
    else if (w == "result")
      f.results[at(0)] = num(1);
    else if (w == "fail")
      f.failing[item_number(at(0))] = num(1);
    else if (w == "states") {
      f.states.clear();
      for (size_t i = 0; i < a.size(); ++i)
        f.states.push_back(num(i));
    } else if (w == "reason")
      f.reason = num(0);
    else if (w == "stepid")
      f.stepid = at(0);
    else if (w == "class") {
      f.cls = at(0);
      f.null_class = f.cls == "-";
    } else if (w == "account") {
      f.account = at(0);
      f.has_account = true;
    } else if (w == "checkpoint")
      f.checkpoint = num(0);
    else if (w == "tasks")
      f.tasks = num(0);
    else if (w == "jobkey") {
      f.has_jobkey = true;
      f.jobkey = num(0);
    } else if (w == "bulk")
      f.bulk = num(0);
    else if (w == "rdma")
      f.rdma = num(0);
    else if (w == "ckpt") {
      f.ckpt_jobid = num(0);
      f.vip = at(1);
      f.netmask = at(2);
      f.physnet = at(3);
      f.ckptdir = at(4);
    } else if (w == "node")
      f.nodes.emplace_back();
    else if (w == "task" && !f.nodes.empty())
      f.nodes.back().tasks.emplace_back();
    else if (w == "instance" && !f.nodes.empty() && !f.nodes.back().tasks.empty()) {
      InstanceDesc d;
      d.task = num(0);
      d.host = at(1);
      d.addr = at(2);
      for (size_t i = 3; i < a.size(); ++i) {
        const size_t eq = a[i].find('=');
        const std::string k = a[i].substr(0, eq);
        const std::string v = eq == std::string::npos ? "" : a[i].substr(eq + 1);
        if (k == "vaddr")
          d.vaddr = v;
        else if (k == "machine")
          d.machine = v;
      }
      if (d.machine.empty())
        d.machine = d.host;
      f.nodes.back().tasks.back().instances.push_back(d);
    } else if (w == "adapter" && !f.nodes.empty() && !f.nodes.back().tasks.empty() &&
               !f.nodes.back().tasks.back().instances.empty()) {
      AdapterDesc d;
      d.proto = at(0);
      d.mode = at(1);
      d.addr = at(2);
      d.null_proto = d.proto == "-";
      d.null_mode = d.mode == "-";
      // "not specified" is two words.
      size_t from = 3;
      if (d.proto == "not" && at(1) == "specified") {
        d.proto = "not specified";
        d.mode = at(2);
        d.addr = at(3);
        from = 4;
      }
      for (size_t i = from; i < a.size(); ++i) {
        const size_t eq = a[i].find('=');
        if (eq != std::string::npos)
          d.keys[a[i].substr(0, eq)] = a[i].substr(eq + 1);
      }
      f.nodes.back().tasks.back().instances.back().adapters.push_back(d);
    }
  }
  return f;
}

inline Fixture& fixture()
{
  static Fixture f = parse_fixture(getenv("QB_STANDIN"));
  return f;
}

inline void log_call(const char* entry, int rc, const char* format, ...)
  __attribute__((format(printf, 3, 4)));
inline void log_call(const char* entry, int rc, const char* format, ...)
{
  const char* path = getenv("QB_STANDIN_LOG");
  if (path == nullptr || path[0] == '\0')
    return;
  char args[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(args, sizeof args, format, ap);
  va_end(ap);
  standin::append_to_log(path, std::string(entry) + (args[0] != '\0' ? " " : "") + args + " -> " +
                                   std::to_string(rc) + "\n");
}

// The scripted result of this call of entry; false when it has none.
inline bool scripted(const char* entry, int* rc)
{
  static std::map<std::string, int> calls;
  const int call = ++calls[entry];
  const Fixture& f = fixture();
  auto it = f.results.find(std::string(entry) + "#" + std::to_string(call));
  if (it == f.results.end())
    it = f.results.find(entry);
  if (it == f.results.end())
    return false;
  *rc = it->second;
  return true;
}

// Every object lives until the library is unloaded.
inline Object* new_object(Kind kind)
{
  static std::vector<std::unique_ptr<Object>> objects;
  objects.push_back(std::make_unique<Object>());
  objects.back()->kind = kind;
  return objects.back().get();
}

inline Object* as_object(void* p)
{
  Object* o = static_cast<Object*>(p);
  return o != nullptr && o->magic == 0x51424f42u ? o : nullptr;
}

// Bytes as one log word: newlines and backslashes escaped.
inline std::string escaped(const char* text)
{
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\n')
      out += "\\n";
    else if (*p == '\\')
      out += "\\\\";
    else
      out += *p;
  }
  return out;
}

} // namespace qb_standin
