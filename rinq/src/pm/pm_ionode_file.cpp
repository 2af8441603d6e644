// The I/O task list: the tasks of the job that run on the hosts of the I/O
// node file (MP_IONODEFILE), which task 0 receives as MP_IOTASKLIST in its
// per-task environment.
//
// The file's hosts are resolved to their first address, sorted in the
// order of the grouping table and walked against it with one search
// position, so the tasks come out grouped by I/O host in the table's order
// and ascending within a host.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_contact_internal.h"

namespace {

constexpr int IONODE_PIECE = 63;  // characters read at a time; a longer line gives several pieces
constexpr int ADDRESS_GROWTH = 512;
constexpr const char MODULE[] = "pm_ionode_file"; // as the out-of-memory message names it

int kav_compare(const void* a, const void* b)
{
  const uint32_t x = pm_addr_order(*static_cast<const uint32_t*>(a));
  const uint32_t y = pm_addr_order(*static_cast<const uint32_t*>(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// The first address of a host name or dotted address (as inet_addr gives
// it); false when it is unknown.
bool first_address(const char* word, uint32_t* addr)
{
  in_addr a;
  if (inet_pton(AF_INET, word, &a) == 1) {
    *addr = a.s_addr;
    return true;
  }
  char official[64], dotted[16];
  if (!pm_resolve_host(word, false, official, dotted) || inet_pton(AF_INET, dotted, &a) != 1)
    return false;
  *addr = a.s_addr;
  return true;
}

// The host's name for a message: its name, else the dotted address.
std::string host_name(uint32_t addr)
{
  in_addr a{addr};
  char dotted[16], official[64], found[16];
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  if (pm_resolve_host(dotted, true, official, found))
    return official;
  return dotted;
}

} // namespace

int parse_ionode_file(int nprocs, char** list)
{
  const char* path = mp_ionodefile != nullptr ? mp_ionodefile : getenv("MP_IONODEFILE");
  if (path == nullptr)
    path = "";
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    sayMessage(2, rinq_cat, 511, path);
    return -1;
  }
  uint32_t* addrs = nullptr;
  int count = 0, capacity = 0;
  char piece[IONODE_PIECE + 1];
  while (fgets(piece, sizeof piece, f) != nullptr) {
    char* word = piece + strspn(piece, " \t\n");
    word[strcspn(word, " \t\n")] = '\0';
    // Comment lines, as in the node's other files.
    if (*word == '\0' || *word == '#' || *word == '!')
      continue;
    uint32_t addr = 0;
    if (!first_address(word, &addr)) {
      sayMessage(1, rinq_cat, 512, word);
      continue;
    }
    if (count == capacity) {
      capacity += ADDRESS_GROWTH;
      addrs = static_cast<uint32_t*>(
          pm_realloc_at(addrs, static_cast<size_t>(capacity) * sizeof *addrs, MODULE, __LINE__));
    }
    addrs[count++] = addr;
  }
  fclose(f);
  if (count == 0) {
    sayMessage(2, rinq_cat, 513, path);
    return -1;
  }
  qsort(addrs, static_cast<size_t>(count), sizeof *addrs, kav_compare);

  std::string items;
  int found = 0, p = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && addrs[i] == addrs[i - 1]) {
      sayMessage(1, rinq_cat, 516, host_name(addrs[i]));
      continue;
    }
    int at = p;
    while (at < nprocs && master_tbl[at].addr != addrs[i])
      ++at;
    if (at == nprocs) {
      sayMessage(1, rinq_cat, 515, host_name(addrs[i]));
      p = 0;
      continue;
    }
    for (; at < nprocs && master_tbl[at].addr == addrs[i]; ++at, ++found)
      items += ":" + std::to_string(master_tbl[at].task);
    p = at;
  }
  free(addrs);
  if (found == 0) {
    sayMessage(2, rinq_cat, 514, path);
    return -1;
  }
  *list = pm_strdup_at((std::to_string(found) + items).c_str(), MODULE, __LINE__);
  return 0;
}
