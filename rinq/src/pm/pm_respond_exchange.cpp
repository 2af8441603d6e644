// Task address and information exchange.
//
// The global tables are built once per form on first request and kept for
// the run; the form sent follows the table's binary mark, which the first
// binary request sets for good. Deposits by instance and by handle are kept
// for the run too (a later step's deposits replace texts and add to the
// counts); the all-tasks answer is kept in one of 256 slots per kind once
// every task has deposited, and the slots are emptied every step. Request
// fields are checked before they index anything: a task number outside the
// job is answered as a task without a deposit, an id outside the ids is
// answered as unknown, a request without its two numbers is answered as one
// for a task without a deposit, and a malformed deposit is dropped with a
// debug line. A deposit that would make an all-tasks answer larger than a
// message can be is not kept either (the daemon would drop the connection).
#include "pm_respond_exchange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common.h"
#include "pm_contact.h"
#include "pm_manager.h"
#include "pm_respond.h"
#include "pm_respond_codes.h"
#include "pm_respond_output.h"
#include "pm_rinq_state.h"

namespace {

constexpr int CACHE_SLOTS = 256;
constexpr int MAX_DEPOSIT = 65535; // the answer's 16-bit length

struct GlobalTable {
  bool binary = false;
  bool built_text = false, built_binary = false;
  std::string text, bin;
};
GlobalTable mpi_table, klep_table;

// The deposits of one instance (addresses) or handle (information).
struct Exchange {
  int id;
  int expected; // live tasks when it was first seen
  int count;    // deposits received, repeats included
  int slot;     // cache slot, -1 beyond the 256
  std::vector<Deposit> deposits;
  size_t entries = 0; // bytes of the all-tasks answer behind its header
};
// Room for the all-tasks answer's header ("%d;%d;").
constexpr size_t ANSWER_HEADER_MAX = 32;
struct Kind {
  std::vector<Exchange> tables;
  std::string cache[CACHE_SLOTS];
  bool cached[CACHE_SLOTS] = {};
  Exchange* find(int id)
  {
    for (Exchange& e : tables)
      if (e.id == id)
        return &e;
    return nullptr;
  }
};
Kind udp, kav;

// Connection reports of the step.
std::vector<std::vector<int>> connect_lists;
std::vector<int> connect_counts;

int live_count(int n, const int32_t* mask)
{
  int k = 0;
  for (int i = 0; i < n; ++i)
    k += mask[i] != 0;
  return k;
}

const Adapter* adapter(const TaskHost& h, bool klep, int k)
{
  const int count = klep ? h.klep_count : h.mpi_count;
  const Adapter* list = klep ? h.klep : h.mpi;
  return (list != nullptr && k < count) ? &list[k] : nullptr;
}

int instances_of(const TaskHost* hosts, int n, bool klep)
{
  if (n <= 0)
    return 0;
  return klep ? hosts[0].klep_count : hosts[0].mpi_count;
}

// What one task's deposit adds to the all-tasks answer.
size_t entry_size(const Kind& kind, int task, size_t bytes)
{
  return &kind == &kav ? 4 + bytes : std::to_string(task).size() + 2 + bytes;
}

// Whether the deposit fits: the all-tasks answer stays within one message.
bool deposit_fits(Kind& kind, int id, int task, size_t bytes)
{
  const Exchange* e = kind.find(id);
  size_t entries = e != nullptr ? e->entries : 0;
  if (e != nullptr && static_cast<size_t>(task) < e->deposits.size() &&
      e->deposits[static_cast<size_t>(task)].present)
    entries -= entry_size(kind, task, e->deposits[static_cast<size_t>(task)].bytes.size());
  return ANSWER_HEADER_MAX + entries + entry_size(kind, task, bytes) <=
         static_cast<size_t>(SSM_MAX_PAYLOAD);
}

// Keeps one deposit: a new table for a new id (expected = the live tasks).
Exchange& deposit(Kind& kind, int id, int n, const int32_t* mask, int task, std::string bytes,
                  bool* is_new)
{
  Exchange* e = kind.find(id);
  *is_new = e == nullptr;
  if (e == nullptr) {
    const int slot = kind.tables.size() < CACHE_SLOTS ? static_cast<int>(kind.tables.size()) : -1;
    kind.tables.push_back({id, live_count(n, mask), 0, slot, {}});
    e = &kind.tables.back();
  }
  if (static_cast<int>(e->deposits.size()) < n)
    e->deposits.resize(static_cast<size_t>(n));
  ++e->count;
  Deposit& d = e->deposits[static_cast<size_t>(task)];
  if (d.present)
    e->entries -= entry_size(kind, task, d.bytes.size());
  e->entries += entry_size(kind, task, bytes.size());
  d = {true, std::move(bytes)};
  return *e;
}

// The all-tasks answer: cached once every task of the job has deposited.
template <class Build>
std::string all_tasks_answer(Kind& kind, Exchange* e, int n, const char* what, int requester,
                             Build build)
{
  if (e == nullptr || e->count != n || e->slot < 0)
    return build();
  const size_t s = static_cast<size_t>(e->slot);
  if (kind.cached[s]) {
    PM_DEBUG(1, "Sending saved string for %s %d to task %d", what, e->id, requester);
    return kind.cache[s];
  }
  kind.cache[s] = build();
  kind.cached[s] = true;
  return kind.cache[s];
}

// The answer to a request for id's deposits of one task or of all.
using AnswerFn = std::string (*)(int, bool, int, const std::vector<Deposit>&, int);
std::string answer_of(Kind& kind, int id, int task, int requester, int n, const char* what,
                      AnswerFn answer)
{
  static const std::vector<Deposit> none;
  Exchange* e = kind.find(id);
  const auto build = [&] {
    return answer(id, e != nullptr, e ? e->count : 0, e ? e->deposits : none, task);
  };
  return task == -1 ? all_tasks_answer(kind, e, n, what, requester, build) : build();
}

void us_info_time(const char* format, int task)
{
  if (getenv("MP_S_US_INFO_TIMES") == nullptr)
    return;
  char stamp[32], line[160];
  formTime(stamp, sizeof stamp);
  const int k = snprintf(line, sizeof line, format, stamp, task);
  pm_output_write(2, line, static_cast<size_t>(k));
}

// The adapter record k of task t, or null after a debug line when the task
// has fewer records than task 0 (it then counts as window 0 at 0.0.0.0 with
// network id 0).
const Adapter* table_adapter(const TaskHost* hosts, int t, bool klep, int k, bool* noted)
{
  const Adapter* a = adapter(hosts[t], klep, k);
  if (a == nullptr && !*noted) {
    PM_DEBUG(1, "Task %d has fewer %s adapter records than task 0; window 0 at 0.0.0.0 is used",
             t, klep ? "KLEP" : "MPI");
    *noted = true;
  }
  return a;
}

} // namespace

// ---- Answers -------------------------------------------------------------

std::string pm_global_table_text(const TaskHost* hosts, int n, bool klep)
{
  const int count = instances_of(hosts, n, klep);
  std::string out = std::to_string(count) + ";";
  for (int t = 0; t < n; ++t) {
    bool noted = false;
    for (int k = 0; k < count; ++k) {
      const Adapter* a = table_adapter(hosts, t, klep, k, &noted);
      char item[128];
      snprintf(item, sizeof item, "%d,%s,%lld%c", a ? a->window : 0, a ? a->addr : "0.0.0.0",
               static_cast<long long>(a ? a->netid : 0), k + 1 < count ? ':' : ';');
      out += item;
    }
  }
  out += '\0';
  return out;
}

std::string pm_global_table_binary(const TaskHost* hosts, int n, bool klep)
{
  const int count = instances_of(hosts, n, klep);
  std::string out(1, static_cast<char>(count & 0xff));
  for (int t = 0; t < n; ++t) {
    bool noted = false;
    for (int k = 0; k < count; ++k) {
      const Adapter* a = table_adapter(hosts, t, klep, k, &noted);
      out += static_cast<char>((a ? a->window : 0) & 0xff);
      const uint32_t ip = a ? inet_addr(a->addr) : 0; // network byte order in memory
      out.append(reinterpret_cast<const char*>(&ip), 4);
      const int64_t id = a ? a->netid : 0;
      // The magnitude in unsigned arithmetic: INT64_MIN has no negation.
      const uint64_t magnitude = id >= 0 ? static_cast<uint64_t>(id) : 0 - static_cast<uint64_t>(id);
      out += static_cast<char>(id >= 0 ? (magnitude & 0xff) : ((magnitude & 0xff) | 0x80));
    }
  }
  return out;
}

std::string pm_address_answer(int instance, bool known, int count,
                              const std::vector<Deposit>& deposits, int task)
{
  const std::string head = std::to_string(instance) + ";";
  const auto has = [&](int t) {
    return t >= 0 && static_cast<size_t>(t) < deposits.size() && deposits[static_cast<size_t>(t)].present;
  };
  if (!known)
    return head + "0;";
  if (task != -1) {
    if (!has(task))
      return head + "0;";
    return head + "1;" + std::to_string(task) + ":" + deposits[static_cast<size_t>(task)].bytes + ";";
  }
  std::string out = head + std::to_string(count) + ";";
  for (size_t t = 0; t < deposits.size(); ++t)
    if (deposits[t].present)
      out += std::to_string(t) + ":" + deposits[t].bytes + ";";
  return out;
}

static void info_entry(std::string& out, int task, const std::string& bytes)
{
  const uint16_t t = static_cast<uint16_t>(task);
  const uint16_t len = static_cast<uint16_t>(bytes.size());
  out.append(reinterpret_cast<const char*>(&t), 2);
  out.append(reinterpret_cast<const char*>(&len), 2);
  out += bytes;
}

std::string pm_info_answer(int handle, bool known, int count, const std::vector<Deposit>& deposits,
                           int task)
{
  char head[32];
  const auto has = [&](int t) {
    return t >= 0 && static_cast<size_t>(t) < deposits.size() && deposits[static_cast<size_t>(t)].present;
  };
  if (!known || (task != -1 && !has(task))) {
    snprintf(head, sizeof head, "%d;%d;", handle, 0);
    return head;
  }
  if (task != -1) {
    snprintf(head, sizeof head, "%d;%d;", handle, 1);
    std::string out = head;
    info_entry(out, task, deposits[static_cast<size_t>(task)].bytes);
    return out;
  }
  snprintf(head, sizeof head, "%d;%d;", handle, count);
  std::string out = head;
  for (size_t t = 0; t < deposits.size(); ++t)
    if (deposits[t].present)
      info_entry(out, static_cast<int>(t), deposits[t].bytes);
  return out;
}

// ---- Handlers --------------------------------------------------------------

void pm_exchange_step_start()
{
  for (Kind* k : {&udp, &kav})
    for (int s = 0; s < CACHE_SLOTS; ++s) {
      k->cached[s] = false;
      k->cache[s].clear();
    }
}

void pm_connect_release()
{
  connect_lists.clear();
  connect_counts.clear();
}

int pm_global_info(int n, int daemon, int type, int task)
{
  const bool klep = type == SSM_KLEP_GLOBAL_INFO || type == SSM_KLEP_GLOBAL_INFO_BIN;
  GlobalTable& g = klep ? klep_table : mpi_table;
  us_info_time(klep ? "%s: RINQ received klep US_INFO request from task %d\n"
                    : "%s: RINQ received mpi US_INFO request from task %d\n",
               task);
  if (type == SSM_MPI_GLOBAL_INFO_BIN || type == SSM_KLEP_GLOBAL_INFO_BIN)
    g.binary = true;
  if (g.binary && !g.built_binary) {
    g.bin = pm_global_table_binary(nodes, n, klep);
    g.built_binary = true;
  } else if (!g.binary && !g.built_text) {
    g.text = pm_global_table_text(nodes, n, klep);
    g.built_text = true;
  }
  us_info_time(klep ? "%s: RINQ sending klep US_INFO response to task %d\n"
                    : "%s: RINQ sending mpi US_INFO response to task %d\n",
               task);
  const int answer = g.binary ? (klep ? SSM_KLEP_GLOBAL_INFO_BIN : SSM_MPI_GLOBAL_INFO_BIN)
                              : (klep ? SSM_KLEP_GLOBAL_INFO : SSM_MPI_GLOBAL_INFO);
  const std::string& body = g.binary ? g.bin : g.text;
  const MasterInfo& m = master_info[daemon];
  const int rc = pm_SSM_write(m.sockfd, body.data(), static_cast<int>(body.size()), answer, SSM_HOME,
                              task);
  if (rc != 0) {
    pm_respond_cleanup(n);
    PM_SAY(2, 164, ssm_type_name(answer), nodes[m.first_task].host, rc);
    return 1;
  }
  return 0;
}

int pm_init_response(int n, int32_t* mask, int task, const char* payload, int length)
{
  if (task < 0 || task >= n || mask[task] == 0)
    return -1;
  const char* colon = static_cast<const char*>(memchr(payload, ':', static_cast<size_t>(length)));
  if (colon == nullptr) {
    PM_DEBUG(1, "Address deposit of task %d without an instance number, dropped", task);
    return 0;
  }
  const std::vector<long> id = pm_payload_numbers(payload, static_cast<int>(colon - payload), 1);
  if (id.empty() || id[0] < INT_MIN || id[0] > INT_MAX) {
    PM_DEBUG(1, "Address deposit of task %d without a valid instance number, dropped", task);
    return 0;
  }
  const int instance = static_cast<int>(id[0]);
  std::string text(colon + 1, static_cast<size_t>(payload + length - colon - 1));
  text = text.c_str(); // kept as a NUL-terminated text
  if (!deposit_fits(udp, instance, task, text.size())) {
    PM_DEBUG(1, "Address deposit of task %d for instance %d would make the answer too large, dropped",
             task, instance);
    return 0;
  }
  bool is_new;
  Exchange& e = deposit(udp, instance, n, mask, task, text, &is_new);
  PM_DEBUG(1, "init_data for instance number %d, task %d: <%s>", instance, task,
           e.deposits[static_cast<size_t>(task)].bytes.c_str());
  return 0;
}

int pm_address(int instance, int task, int requester, int daemon, int n)
{
  const std::string answer =
      answer_of(udp, instance, task, requester, n, "instance", pm_address_answer);
  PM_DEBUG(1, "About to send SSM_UDP_INFO for instance number %d, task %d, to task:%d: <%s>",
           instance, task, requester, answer.c_str());
  const int rc = pm_SSM_write(master_info[daemon].sockfd, answer.data(),
                              static_cast<int>(answer.size()), SSM_UDP_INFO, SSM_HOME, requester);
  return rc != 0 ? 1 : 0;
}

int pm_info_response(int n, int32_t* mask, int task, const char* payload, int length)
{
  if (task < 0 || task >= n || mask[task] == 0)
    return -1;
  const char* end = payload + length;
  const char* c1 = static_cast<const char*>(memchr(payload, ':', static_cast<size_t>(length)));
  const char* c2 = c1 ? static_cast<const char*>(memchr(c1 + 1, ':', static_cast<size_t>(end - c1 - 1)))
                      : nullptr;
  const std::vector<long> id = pm_payload_numbers(payload, c1 ? static_cast<int>(c1 - payload) : 0, 1);
  const std::vector<long> size =
      c2 ? pm_payload_numbers(c1 + 1, static_cast<int>(c2 - c1 - 1), 1) : std::vector<long>{};
  const long len = size.empty() ? -1 : size[0];
  if (c2 == nullptr || id.empty() || id[0] < INT_MIN || id[0] > INT_MAX || len < 0 ||
      len > MAX_DEPOSIT || len > end - c2 - 1) {
    PM_DEBUG(1, "Information deposit of task %d is malformed, dropped", task);
    return 0;
  }
  const int handle = static_cast<int>(id[0]);
  if (!deposit_fits(kav, handle, task, static_cast<size_t>(len))) {
    PM_DEBUG(1, "Information deposit of task %d for handle %d would make the answer too large, dropped",
             task, handle);
    return 0;
  }
  bool is_new;
  Exchange& e = deposit(kav, handle, n, mask, task, std::string(c2 + 1, static_cast<size_t>(len)),
                        &is_new);
  const unsigned where = static_cast<unsigned>(
      reinterpret_cast<uintptr_t>(e.deposits[static_cast<size_t>(task)].bytes.data()));
  if (is_new)
    PM_DEBUG(1, "kav_init_data for instance handle number: %d, task: %d, length: %d, data<%8x>",
             handle, task, static_cast<int>(len), where);
  else
    PM_DEBUG(1, "kav_init_data for instance handle number: %d, task: %d, length: %d, data %8x",
             handle, task, static_cast<int>(len), where);
  return 0;
}

int pm_info_request(int handle, int task, int requester, int daemon, int n)
{
  const std::string answer = answer_of(kav, handle, task, requester, n, "handle", pm_info_answer);
  const size_t head = answer.find(';', answer.find(';') + 1) + 1;
  const int total = static_cast<int>(answer.size());
  if (answer.size() == head)
    PM_DEBUG(1, "About to send empty SSM_KAV_INFO for handle %d, to task: %d", handle, requester);
  else if (task != -1)
    PM_DEBUG(1, "About to send SSM_KAV_INFO for handle %d for task %d, total number of bytes being sent: %d",
             handle, task, total);
  else
    PM_DEBUG(1, "About to send SSM_KAV_INFO with data for handle %d for all tasks, total number of bytes being sent:%d ",
             handle, total);
  const int rc = pm_SSM_write(master_info[daemon].sockfd, answer.data(), total, SSM_KAV_INFO,
                              SSM_HOME, requester);
  return rc != 0 ? 1 : 0;
}

int pm_connect_response(int n, int32_t* mask, int task, const char* payload, int length)
{
  const int rc = pm_collective(&connect_r, n, mask, task);
  if (rc == -1)
    return -1;
  if (static_cast<int>(connect_lists.size()) < n) {
    connect_lists.resize(static_cast<size_t>(n));
    connect_counts.resize(static_cast<size_t>(n), 0);
  }
  const std::vector<long> v = pm_payload_numbers(payload, length, static_cast<size_t>(n) + 1);
  connect_counts[static_cast<size_t>(task)] = v.empty() ? 0 : static_cast<int>(v[0]);
  std::vector<int>& list = connect_lists[static_cast<size_t>(task)];
  list.clear();
  const long want = v.empty() ? 0 : v[0];
  for (size_t i = 1; i < v.size() && static_cast<long>(i) <= want; ++i)
    list.push_back(static_cast<int>(v[i]));
  return rc;
}

void analyze_connect_data()
{
  const int n = static_cast<int>(connect_lists.size());
  PM_SAY(0, 426);
  PM_DEBUG(2, "<C O N N E C T   D A T A>");
  PM_DEBUG(2, "Task\tDown Count\tNodes");
  PM_DEBUG(2, "====\t==========\t=====");
  std::vector<int> mentions(static_cast<size_t>(n), 0);
  bool reported = false;
  for (int t = 0; t < n; ++t) {
    std::string peers;
    for (int p : connect_lists[static_cast<size_t>(t)]) {
      peers += std::to_string(p) + " ";
      if (p >= 0 && p < n)
        ++mentions[static_cast<size_t>(p)];
      reported = true;
    }
    PM_DEBUG(2, "%d\t%d\t\t%s", t, connect_counts[static_cast<size_t>(t)], peers.c_str());
  }
  PM_DEBUG(2, "<E N D   O F   C O N N E C T   D A T A>");
  if (!reported)
    return;
  PM_SAY(2, 139);
  int most = 0;
  for (int m : mentions)
    most = std::max(most, m);
  for (int t = 0; most > 0 && t < n; ++t)
    if (mentions[static_cast<size_t>(t)] == most)
      PM_SAY(4, 555, t, nodes[t].host);
}

// ---- The loop's handlers -----------------------------------------------------

namespace {

bool fits_int(long v) { return v >= INT_MIN && v <= INT_MAX; }

// A request "id task" answered by `answer` (timed in debug lines). The task
// waits for an answer whatever it sent: a task outside the job is asked for
// as one without a deposit (the answer builders give that for any number
// outside 0..n-1 but -1), a request without its two numbers as one for a
// task without a deposit (id: the first number, else 0), and an id outside
// the ids gets the answer for an unknown one.
template <int Failure, int AnswerType>
int answer_request(int n, int daemon, int task, const char* payload, int length, const char* kind,
                   const char* call, int (*answer)(int, int, int, int, int))
{
  std::vector<long> v = pm_payload_numbers(payload, length, 2);
  if (v.size() != 2) {
    PM_DEBUG(1, "%s request of task %d is malformed; answered as one for a task without a deposit",
             kind, task);
    v = {v.empty() ? 0 : v[0], n};
  }
  const int asked = fits_int(v[1]) ? static_cast<int>(v[1]) : n;
  PM_DEBUG(2, "About to call %s", call);
  const time_t start = time(nullptr);
  int rc = 0;
  if (fits_int(v[0])) {
    rc = answer(static_cast<int>(v[0]), asked, task, daemon, n);
  } else {
    const std::string unknown = std::to_string(v[0]) + ";0;";
    PM_DEBUG(1, "%s request of task %d names %ld, which is no id; answered as unknown", kind, task,
             v[0]);
    rc = pm_SSM_write(master_info[daemon].sockfd, unknown.data(),
                      static_cast<int>(unknown.size()), AnswerType, SSM_HOME, task) != 0;
  }
  PM_DEBUG(2, "Elapsed time for %s: %d seconds", call, static_cast<int>(time(nullptr) - start));
  if (rc != 0) {
    pm_respond_cleanup(n);
    PM_SAY(2, Failure);
    return 1;
  }
  return 0;
}

} // namespace

int pm_udp_init(int n, int task, const char* payload, int length)
{
  return pm_init_response(n, state_mask, task, payload, length) == -1 ? -1 : 0;
}

int pm_kav_init(int n, int task, const char* payload, int length)
{
  return pm_info_response(n, state_mask, task, payload, length) == -1 ? -1 : 0;
}

int pm_udp_request(int n, int daemon, int task, const char* payload, int length)
{
  return answer_request<589, SSM_UDP_INFO>(n, daemon, task, payload, length, "Address",
                                           "pm_address", pm_address);
}

int pm_kav_request(int n, int daemon, int task, const char* payload, int length)
{
  return answer_request<616, SSM_KAV_INFO>(n, daemon, task, payload, length, "Information",
                                           "pm_info_request", pm_info_request);
}

int pm_connect_data(int n, int task, const char* payload, int length)
{
  if (pm_connect_response(n, state_mask, task, payload, length) != 0)
    return 0;
  analyze_connect_data();
  if (pm_broadcast(state_mask, nullptr, 0, SSM_ACK) != 0) {
    pm_respond_cleanup(n);
    PM_SAY(2, 138, "connect");
    return 1;
  }
  pm_connect_release();
  return 0;
}
