// Stand-in for the checkpoint product's library, built for tests only and
// put at its fixed path inside a test's private mount namespace.
//
// snav_execute appends one line to the file named by SNAV_LIB_STANDIN_LOG:
//   snav_execute jobid=<id> physnet=<p> hosts=<h0,h1,...> count=<n> netmask=<m>
//     vaddrs=<v0,v1,...> zeros=<the seven zero arguments>
// then calls the init callback with the count and the virtual addresses it
// was given and, as its strings, the blank-separated words of
// SNAV_LIB_STANDIN_STRINGS, and the exec callback. When
// SNAV_LIB_STANDIN_ERROR is set it returns an error record with that text
// instead of calling them; otherwise null.
#include <cstdlib>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "pm_common_snav.h"
#include "standin_log.h"

namespace {

std::string joined(char** list, int n)
{
  std::string out;
  for (int i = 0; i < n; ++i)
    out += std::string(i > 0 ? "," : "") + (list[i] != nullptr ? list[i] : "(null)");
  return out;
}

} // namespace

extern "C" snav_error* snav_execute(const char* jobid, const char* physnet, int z1, int z2,
                                    char** hostnames, int count, const char* netmask,
                                    char** vaddrs, snav_initcb_t initcb, int z3,
                                    snav_execcb_t execcb, int z4, int z5, int z6)
{
  if (const char* log = getenv("SNAV_LIB_STANDIN_LOG"))
    standin::append_to_log(
        log, std::string("snav_execute jobid=") + jobid + " physnet=" + physnet +
                 " hosts=" + joined(hostnames, count) + " count=" + std::to_string(count) +
                 " netmask=" + netmask + " vaddrs=" + joined(vaddrs, count) + " zeros=" +
                 std::to_string(z1) + std::to_string(z2) + std::to_string(z3) +
                 std::to_string(z4) + std::to_string(z5) + std::to_string(z6) + "\n");
  if (const char* text = getenv("SNAV_LIB_STANDIN_ERROR")) {
    static std::string kept;
    static snav_error record;
    kept = text;
    record = {5, kept.c_str()};
    return &record;
  }
  std::vector<std::string> words;
  std::istringstream in(getenv("SNAV_LIB_STANDIN_STRINGS") != nullptr
                            ? getenv("SNAV_LIB_STANDIN_STRINGS")
                            : "");
  for (std::string w; in >> w;)
    words.push_back(w);
  std::vector<char*> strs;
  for (auto& w : words)
    strs.push_back(w.data());
  initcb(0, count, nullptr, nullptr, vaddrs, static_cast<int>(strs.size()), strs.data());
  execcb();
  return nullptr;
}

static_assert(std::is_same_v<decltype(&snav_execute), snav_execute_t>);
