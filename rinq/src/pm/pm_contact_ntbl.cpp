// The launcher's side of the network-table exchange: every daemon reports
// the adapter windows it reserved for its tasks (SSM_NTBL_INFO), the
// launcher keeps them in the host records and sends every daemon the
// job's whole table (SSM_GLOBAL_NTBL). It runs inside contact, after the
// last acknowledgement pass, under contact's time budget: what the earlier
// waits left is all this wait may use.
//
// A report is checked whole before anything of it is kept: a malformed one
// (wrong word count, a number that is not one or out of its range) is
// refused like any other unexpected message and the launcher goes on
// waiting for that daemon.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pm_b2b_types.h"
#include "pm_contact_internal.h"

namespace {

// Device names are kept in the adapter name field and sent behind an 8-bit
// length.
constexpr size_t DEVICE_MAX = sizeof(Adapter::name) - 1;

std::vector<std::string> words_of(const char* text, size_t length)
{
  std::vector<std::string> words;
  std::string w;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == ' ') {
      if (!w.empty())
        words.push_back(w);
      w.clear();
    } else {
      w += text[i];
    }
  }
  if (!w.empty())
    words.push_back(w);
  return words;
}

bool number_of(const std::string& w, long long lo, long long hi, long long* out)
{
  if (w.empty())
    return false;
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(w.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

// One interface's part of a report, checked.
struct Part {
  std::string device;
  int64_t netid = 0;
  std::vector<int> windows; // instance by instance, task by task
};

// The records of an interface's first adapter and windows.
Adapter* adapters_of(TaskHost& h, bool mpi) { return mpi ? h.mpi : h.klep; }
int count_of(const TaskHost& h, bool mpi) { return mpi ? h.mpi_count : h.klep_count; }

std::string windows_text(const std::vector<int>& windows)
{
  std::string s;
  for (int w : windows)
    s += std::to_string(w) + " ";
  return s;
}

void put16(std::string& s, uint16_t v)
{
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}

} // namespace

int pm_ntbl_take_info(int d, const char* text, int length, TaskHost* hosts, NtblNetids& first)
{
  const MasterInfo& m = master_info[d];
  const int counts[2] = {hosts[0].mpi_count, hosts[0].klep_count};
  const auto words = words_of(text, text != nullptr ? strnlen(text, static_cast<size_t>(length)) : 0);
  size_t want = 1;
  for (int c : counts)
    if (c > 0)
      want += 2 + static_cast<size_t>(c) * static_cast<size_t>(m.task_count);
  if (words.size() != want)
    return 1;
  long long node = 0;
  if (!number_of(words[0], INT32_MIN, INT32_MAX, &node))
    return 1;
  Part parts[2];
  size_t at = 1;
  for (int kind = 0; kind < 2; ++kind) {
    if (counts[kind] <= 0)
      continue;
    Part& p = parts[kind];
    p.device = words[at++].substr(0, DEVICE_MAX);
    long long v = 0;
    if (!number_of(words[at++], INT64_MIN, INT64_MAX, &v))
      return 1;
    p.netid = v;
    for (int k = 0; k < counts[kind] * m.task_count; ++k) {
      if (!number_of(words[at++], 0, 65535, &v))
        return 1;
      p.windows.push_back(static_cast<int>(v));
    }
  }
  for (int kind = 0; kind < 2; ++kind) {
    if (counts[kind] <= 0)
      continue;
    bool& known = kind == 0 ? first.mpi_known : first.klep_known;
    int64_t& id = kind == 0 ? first.mpi : first.klep;
    if (known && id != parts[kind].netid)
      return -1;
  }

  TaskHost& h = hosts[m.first_task];
  h.node = static_cast<int>(node);
  std::string debug[2];
  for (int kind = 0; kind < 2; ++kind) {
    if (counts[kind] <= 0)
      continue;
    const bool mpi = kind == 0;
    const Part& p = parts[kind];
    (mpi ? first.mpi_known : first.klep_known) = true;
    (mpi ? first.mpi : first.klep) = p.netid;
    if (count_of(h, mpi) > 0) {
      Adapter& a = adapters_of(h, mpi)[0];
      snprintf(a.name, sizeof a.name, "%s", p.device.c_str());
      a.netid = p.netid;
    }
    for (int k = 0; k < counts[kind]; ++k)
      for (int i = 0; i < m.task_count; ++i) {
        TaskHost& t = hosts[m.tasks[i]];
        if (k < count_of(t, mpi))
          adapters_of(t, mpi)[k].window = p.windows[static_cast<size_t>(k * m.task_count + i)];
      }
    char head[160];
    snprintf(head, sizeof head, " %s device=%s, %s netid=%lld, %s windows=", mpi ? "MPI" : "KLEP",
             p.device.c_str(), mpi ? "MPI" : "KLEP", static_cast<long long>(p.netid),
             mpi ? "MPI" : "KLEP");
    debug[kind] = head + windows_text(p.windows);
  }
  if (getenv("MP_S_NTBL_DEBUG") != nullptr)
    _sayDebug_noX(1, "NTBL info from %s: nodenum=%d,%s%s", h.host, h.node, debug[0].c_str(),
                  debug[1].c_str());
  return 0;
}

std::string pm_ntbl_global_table(const TaskHost* hosts)
{
  const int counts[2] = {hosts[0].mpi_count, hosts[0].klep_count};
  std::string table;
  for (int d = 0; d < num_masters; ++d) {
    const MasterInfo& m = master_info[d];
    const TaskHost& h = hosts[m.first_task];
    const auto node = static_cast<uint32_t>(h.node);
    for (int i = 0; i < 4; ++i)
      table += static_cast<char>((node >> (8 * i)) & 0xff);
    for (int kind = 0; kind < 2; ++kind) {
      if (counts[kind] <= 0)
        continue;
      const bool mpi = kind == 0;
      const char* name = count_of(h, mpi) > 0 ? (mpi ? h.mpi : h.klep)[0].name : "";
      const size_t n = strnlen(name, DEVICE_MAX);
      table += static_cast<char>(n);
      table.append(name, n);
    }
    put16(table, static_cast<uint16_t>(m.task_count));
    for (int i = 0; i < m.task_count; ++i) {
      const TaskHost& t = hosts[m.tasks[i]];
      put16(table, static_cast<uint16_t>(m.tasks[i]));
      for (int kind = 0; kind < 2; ++kind) {
        const bool mpi = kind == 0;
        for (int k = 0; k < counts[kind]; ++k)
          put16(table, static_cast<uint16_t>(
                           k < count_of(t, mpi) ? (mpi ? t.mpi : t.klep)[k].window : 0));
      }
    }
  }
  return table;
}

namespace {

// One message read from daemon d while waiting for its report. -1 ends
// contact.
int take_ntbl_message(ContactState& cs, int d, NtblNetids& first)
{
  const MasterInfo& m = master_info[d];
  ContactMessage msg;
  const int read = contact_read(cs, d, msg);
  if (read != 0)
    return read < 0 ? -1 : 0;
  if (pm_contact_plain_text(msg.type, msg.source, msg.dest, msg.payload, msg.length))
    return 0;
  int taken = 1;
  if (msg.type == SSM_NTBL_INFO && msg.length > 0 && msg.source == m.first_task)
    taken = pm_ntbl_take_info(d, msg.text(), msg.length, cs.hosts, first);
  if (taken == -1) {
    sayMessage(2, rinq_cat, 148);
    return -1;
  }
  if (taken != 0) {
    sayMessage(2, rinq_cat, 554, msg.source, msg.type, msg.text());
    cs.raise(1);
    return 0;
  }
  active[d] = 1;
  return 0;
}

} // namespace

int network_table_exchange(ContactState& cs, const Budget& budget)
{
  NtblNetids first;
  if (contact_wait_each(cs, budget, [&](int d) { return take_ntbl_message(cs, d, first); }) != 0)
    return -1;
  const std::string table = pm_ntbl_global_table(cs.hosts);
  if (pm_broadcast_active(active, table.data(), static_cast<int>(table.size()), SSM_GLOBAL_NTBL) !=
      0) {
    sayMessage(2, rinq_cat, 138, "global ntbl");
    return -1;
  }
  return 0;
}
