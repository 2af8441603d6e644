// The debugger attach file's lines (see pm_respond_attach.h).
//
// Every field of a line is cut to the width of its slot in the debugger's
// record (task 8, node 8, address 16, host 64, pid 11, virtual pid 11,
// command 24576, end 4, each with its NUL), so a long value never shifts
// the fields behind it.
#include "pm_respond_attach.h"

#include <cstring>
#include <vector>

#include "pm_alloc.h"
#include "pm_rinq_state.h"

namespace {

constexpr size_t SLOT_TASK = 8, SLOT_NODE = 8, SLOT_ADDR = 16, SLOT_HOST = 64, SLOT_PID = 11,
                 SLOT_VPID = 11, SLOT_CMD = 24576;

// A value as its slot holds it: at most N - 1 bytes.
template <size_t N>
std::string slot(const char* v)
{
  return std::string(v, strnlen(v, N - 1));
}

struct Report {
  bool kept = false;
  std::string pid, vpid, cmd;
};
std::vector<Report> reports;

} // namespace

void pm_attach_reset(int n) { reports.assign(static_cast<size_t>(n > 0 ? n : 0), Report{}); }

void pm_attach_keep(int t, const char* pid, const char* vpid, const char* cmd)
{
  if (t < 0 || static_cast<size_t>(t) >= reports.size())
    return;
  reports[static_cast<size_t>(t)] = {true, slot<SLOT_PID>(pid), slot<SLOT_VPID>(vpid),
                                     slot<SLOT_CMD>(cmd)};
}

std::string pm_attach_text(int n, int count)
{
  char line[64];
  snprintf(line, sizeof line, "%d %s", RINQ_VERSION, ";\n");
  std::string out = line;
  snprintf(line, sizeof line, "%d %s", count, ";\n");
  out += line;
  for (int t = 0; t < n && static_cast<size_t>(t) < reports.size(); ++t) {
    const Report& r = reports[static_cast<size_t>(t)];
    if (!r.kept)
      continue;
    const TaskHost& h = nodes[t];
    out += slot<SLOT_TASK>(std::to_string(t).c_str()) + " " +
           slot<SLOT_NODE>(std::to_string(h.daemon + 1).c_str()) + " " + slot<SLOT_ADDR>(h.addr) +
           " " + slot<SLOT_HOST>(h.host) + " " + r.pid + " " + r.vpid + " " + r.cmd + " ;\n";
  }
  return out;
}

int pm_attach_rewrite(const std::string& name, int n)
{
  return pm_write_fixed_file(name.c_str(), 0444, pm_attach_text(n, n));
}
