// The host list file and the saved host list.
//
// A host list has one record line per task, in task order: a host line
// ("host[:node] [usage [usage]]") or a pool line ("@pool"); empty lines and
// lines whose first other character is "!" or "*" are comments. A list
// either names hosts or names pools, never both. Lines are read into a
// 1024-byte buffer, so the rest of a longer line is read as the next line.
// The saved host list writes every added line behind "!", so it reads back
// as a host list without pools.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_args.h"

PmResolver pm_resolve_host = pm_resolve_host_system;

namespace {

bool word_end(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n'; }

// The next word at *p (blanks and tabs before it skipped); *p moves past it.
std::string next_word(const char*& p)
{
  while (*p == ' ' || *p == '\t')
    ++p;
  const char* start = p;
  while (!word_end(*p))
    ++p;
  return std::string(start, static_cast<size_t>(p - start));
}

bool all_digits(const std::string& s)
{
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// Usage words of one host line, judged by their first letter. Of two
// words of one kind that disagree, shared (adapter) and multiple (cpu)
// win, whichever came first.
void read_usage_words(const char*& p, int task, int& adapter, int& cpu)
{
  static const struct {
    char letter;
    bool is_cpu;
    int value;
  } words[] = {{'D', false, PM_ADAPTER_DEDICATED},
               {'S', false, PM_ADAPTER_SHARED},
               {'U', true, PM_CPU_UNIQUE},
               {'M', true, PM_CPU_MULTIPLE}};
  for (int i = 0; i < 2; ++i) {
    const std::string w = next_word(p);
    if (w.empty())
      return;
    const char letter = static_cast<char>(toupper(static_cast<unsigned char>(w[0])));
    bool known = false;
    for (const auto& u : words) {
      if (u.letter != letter)
        continue;
      known = true;
      int& field = u.is_cpu ? cpu : adapter;
      if (field != 0 && field != u.value) {
        sayMessage(1, rinq_cat, 406, u.is_cpu ? "cpu" : "adapter", task,
                   u.is_cpu ? "multiple" : "shared");
        field = u.is_cpu ? PM_CPU_MULTIPLE : PM_ADAPTER_SHARED;
      } else {
        field = u.value;
      }
    }
    if (!known)
      sayMessage(1, rinq_cat, 540, task, w);
  }
}

// The usage of a record whose words are not read: the settings, with the
// defaults of a list with or without pools.
int usage_from_settings(bool pools)
{
  const int adapter =
      mp_adapter_use != 0 ? mp_adapter_use : (pools ? PM_ADAPTER_DEDICATED : PM_ADAPTER_SHARED);
  const int cpu = mp_cpu_use != 0 ? mp_cpu_use : (pools ? PM_CPU_UNIQUE : PM_CPU_MULTIPLE);
  return adapter | cpu;
}

void clear_record(TaskHost& h)
{
  h.host[0] = h.addr[0] = h.vaddr[0] = h.pool[0] = '\0';
  h.node = -1;
  h.usage = 0;
}

} // namespace

bool pm_resolve_host_system(const char* host, bool by_address, char official[64], char addr[16])
{
  hostent* he = nullptr;
  if (by_address) {
    in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1)
      return false;
    he = gethostbyaddr(&a, sizeof a, AF_INET);
  } else {
    he = gethostbyname(host);
  }
  if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr)
    return false;
  snprintf(official, 64, "%s", he->h_name);
  if (inet_ntop(AF_INET, he->h_addr_list[0], addr, 16) == nullptr)
    return false;
  return true;
}

int pm_read_hostfile(FILE* f, int nprocs)
{
  int count = 0;
  bool host_lines = false;
  bool ignored_words_told = false;
  std::unordered_map<std::string, std::pair<std::string, std::string>> resolved;
  char line[PM_HOSTFILE_LINE];
  // In mode 2 and in a list with pools the usage words are not read.
  auto ignore_words = [&](const char* rest) {
    const char* q = rest;
    if (!ignored_words_told && !next_word(q).empty()) {
      sayMessage(1, rinq_cat, 153);
      ignored_words_told = true;
    }
  };

  while (count < nprocs && fgets(line, sizeof line, f) != nullptr) {
    const char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
      ++p;
    if (*p == '\0' || *p == '!' || *p == '*')
      continue;
    TaskHost& h = nodes[count];

    if (*p == '@') {
      ++p;
      if (host_lines) {
        sayMessage(2, rinq_cat, 539);
        return -1;
      }
      if (mp_qbfile != nullptr) {
        sayMessage(2, rinq_cat, 396);
        return -1;
      }
      const std::string pool = next_word(p);
      char cut[sizeof h.pool];
      snprintf(cut, sizeof cut, "%s", pool.c_str());
      if (count > 0 && strcmp(cut, nodes[count - 1].pool) != 0) {
        sayMessage(2, rinq_cat, 152, count);
        return -1;
      }
      clear_record(h);
      memcpy(h.pool, cut, sizeof h.pool);
      hostfile_had_pools = 1;
      ignore_words(p);
      h.usage = usage_from_settings(true);
      _sayDebug_noX(1, "task %d %d %s", count, h.usage, h.pool);
      ++count;
      continue;
    }

    if (hostfile_had_pools) {
      sayMessage(2, rinq_cat, 539);
      return -1;
    }
    host_lines = true;
    std::string host = next_word(p);
    int node = -1;
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
      const std::string digits = host.substr(colon + 1);
      char* end = nullptr;
      errno = 0;
      const long v = all_digits(digits) ? strtol(digits.c_str(), &end, 10) : -1;
      if (v < 0 || errno == ERANGE || v > INT32_MAX) {
        sayMessage(2, rinq_cat, 536);
        return count;
      }
      node = static_cast<int>(v);
      host.resize(colon);
    }
    clear_record(h);
    in_addr dotted;
    const bool by_address = inet_pton(AF_INET, host.c_str(), &dotted) == 1;
    if (!by_address && alloc_mode == 2) {
      snprintf(h.host, sizeof h.host, "%s", host.c_str());
    } else if (auto seen = resolved.find(host); seen != resolved.end()) {
      // A host on many lines is looked up once (a name lookup reads the
      // hosts file or asks a server each time).
      snprintf(h.host, sizeof h.host, "%s", seen->second.first.c_str());
      snprintf(h.addr, sizeof h.addr, "%s", seen->second.second.c_str());
    } else if (!pm_resolve_host(host.c_str(), by_address, h.host, h.addr)) {
      sayMessage(2, rinq_cat, 19, host);
      return -1;
    } else {
      resolved.emplace(host, std::make_pair(std::string(h.host), std::string(h.addr)));
    }
    h.node = node;
    if (alloc_mode == 2) {
      ignore_words(p);
      h.usage = usage_from_settings(false);
    } else {
      int adapter = 0, cpu = 0;
      read_usage_words(p, count, adapter, cpu);
      h.usage = (adapter != 0 ? adapter : PM_ADAPTER_SHARED) | (cpu != 0 ? cpu : PM_CPU_MULTIPLE);
    }
    char stamp[32];
    _sayDebug_noX(1, "%s task %d %s %s %d", formTime(stamp, sizeof stamp), count, h.host, h.addr,
                  h.usage);
    ++count;
  }

  if (count < nprocs) {
    if (hostfile_had_pools && count > 0) {
      for (int t = count; t < nprocs; ++t) {
        clear_record(nodes[t]);
        nodes[t].usage = nodes[t - 1].usage;
        memcpy(nodes[t].pool, nodes[t - 1].pool, sizeof nodes[t].pool);
        _sayDebug_noX(1, "extended %d %d %s", t, nodes[t].usage, nodes[t].pool);
      }
      return nprocs;
    }
    _sayDebug_noX(1, "Unexpected EOF on allocation file for task %d", count);
  }
  return count;
}

int pm_save_hostfile(const char* path, int nprocs)
{
  if (path == nullptr || path[0] == '\0')
    return 0;
  FILE* f = fopen(path, "we");
  if (f == nullptr) {
    sayMessage(2, rinq_cat, 541, path);
    return 1;
  }
  static const struct {
    int flag;
    const char* word;
  } words[] = {{PM_ADAPTER_SHARED, "shared"},
               {PM_ADAPTER_DEDICATED, "dedicated"},
               {PM_CPU_UNIQUE, "unique"},
               {PM_CPU_MULTIPLE, "multiple"}};
  fprintf(f, "%c %s: allocation file %d tasks\n", '!', path, nprocs);
  for (int t = 0; t < nprocs; ++t) {
    const TaskHost& h = nodes[t];
    fprintf(f, "  %s ", h.host);
    if (!interactive_qb)
      for (const auto& w : words)
        if ((h.usage & w.flag) != 0)
          fprintf(f, " %s ", w.word);
    fputc('\n', f);
    // A task without the adapter record of a kind that MP_MSG_API names
    // has no address to give for it: its line is left out.
    const bool mpi_line = mp_msg_api == 1 || mp_msg_api == 3;
    const bool klep_line = mp_msg_api == 2 || mp_msg_api == 3 || mp_msg_api == 4;
    if (mpi_line && h.mpi_count > 0 && h.mpi != nullptr)
      fprintf(f, "%c external_IP %s  QRX_IP %s\n", '!', h.addr, h.mpi[0].addr);
    if (klep_line && h.klep_count > 0 && h.klep != nullptr)
      fprintf(f, "%c external_IP %s  KLEP_IP %s\n", '!', h.addr, h.klep[0].addr);
    if (h.pool[0] != '\0')
      fprintf(f, "%c %c%s\n", '!', '@', h.pool);
  }
  if (fclose(f) != 0) {
    sayMessage(2, rinq_cat, 541, path);
    return 1;
  }
  return 0;
}
