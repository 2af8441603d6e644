// Stand-in for the checkpoint product's checkpoint control library, built
// for tests only and put at its fixed path inside a test's private mount
// namespace. It serves the daemon and the launcher.
//
// Every call appends to the file named by PLOV_STANDIN_LOG:
//   plov_init port=<port> signal=<signal> SNAV_PLOV_PORT=<value or unset>
//   plov_ready_for_checkpoint flags=<f> reserved=<r> handler=<rc or none>
//   plov_getenv <name>=<value or unset>
// Scripted through the environment of the process that loads it:
//   PLOV_STANDIN_RAISE     a program name: plov_init in a process of that
//                          program asks for a checkpoint at once, raising
//                          the signal it was given (as the product does
//                          when a checkpoint is taken)
//   PLOV_STANDIN_RESTART   unset: plov_ready_for_checkpoint calls the
//                          restart handler with no node names (a daemon's
//                          restart); "-": it calls no handler; otherwise
//                          the blank-separated node names of a restart,
//                          given to the handler once, at the first call, as
//                          its node array (entry 0 the launcher's node);
//                          later calls call no handler. Logged before the
//                          call as
//                            plov_ready_for_checkpoint flags=<f> reserved=<r> restart=<names>
//                          and its result after it as
//                            restart handler=<rc>
//   PLOV_STANDIN_ENV       a file of NAME=VALUE lines: the restarted
//                          environment plov_getenv answers from (a line
//                          NAME alone: the process's own value; unset:
//                          every name is unset)
// Built without plov_ready_for_checkpoint when PLOV_STANDIN_NO_READY is
// defined.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "pm_common_plov.h"
#include "standin_log.h"

namespace {

void record(const std::string& line)
{
  const char* path = getenv("PLOV_STANDIN_LOG");
  if (path == nullptr || path[0] == '\0')
    return;
  standin::append_to_log(path, line + "\n");
}

#ifndef PLOV_STANDIN_NO_READY
std::vector<std::string> words(const char* text)
{
  std::vector<std::string> out;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}
#endif

// The fixture environment, read once.
const std::map<std::string, std::string>& fixture()
{
  static std::map<std::string, std::string> env = [] {
    std::map<std::string, std::string> m;
    if (const char* path = getenv("PLOV_STANDIN_ENV")) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
          m[line.substr(0, eq)] = line.substr(eq + 1);
        else if (const char* own = getenv(line.c_str()))
          m[line] = own;
      }
    }
    return m;
  }();
  return env;
}

} // namespace

extern "C" {

int plov_init(int port, int signal)
{
  const char* v = getenv("SNAV_PLOV_PORT");
  record("plov_init port=" + std::to_string(port) + " signal=" + std::to_string(signal) +
         " SNAV_PLOV_PORT=" + (v != nullptr ? v : "unset"));
  const char* raiser = getenv("PLOV_STANDIN_RAISE");
  if (raiser != nullptr && std::string(raiser) == program_invocation_short_name)
    raise(signal);
  return 7;
}

char* plov_getenv(const char* name)
{
  const auto& env = fixture();
  const auto it = env.find(name != nullptr ? name : "");
  record(std::string("plov_getenv ") + (name != nullptr ? name : "(null)") + "=" +
         (it != env.end() ? it->second : "unset"));
  return it != env.end() ? const_cast<char*>(it->second.c_str()) : nullptr;
}

#ifndef PLOV_STANDIN_NO_READY
int plov_ready_for_checkpoint(int flags, plov_rst_hdlr_t handler, int reserved)
{
  const std::string call =
      "plov_ready_for_checkpoint flags=" + std::to_string(flags) + " reserved=" + std::to_string(reserved);
  if (const char* restart = getenv("PLOV_STANDIN_RESTART")) {
    // The scripted restart happens once: an answer the handler gives
    // (status 1 after a failed restore) does not restart again.
    static bool restart_done = false;
    if (std::string(restart) == "-" || restart_done) {
      record(call + " handler=none");
      return 0;
    }
    // Written before the call: the handler may end the process.
    record(call + " restart=" + restart);
    restart_done = true;
    std::vector<std::string> names = words(restart);
    std::vector<char*> array;
    for (auto& n : names)
      array.push_back(n.data());
    array.push_back(nullptr);
    const int rc = handler != nullptr ? handler(array.data()) : -1;
    record("restart handler=" + std::to_string(rc));
    return 0;
  }
  std::string rc = handler != nullptr ? std::to_string(handler(nullptr)) : "none";
  record(call + " handler=" + rc);
  return 0;
}
#endif

} // extern "C"

static_assert(std::is_same_v<decltype(&plov_init), plov_init_t>);
static_assert(std::is_same_v<decltype(&plov_getenv), plov_getenv_t>);
#ifndef PLOV_STANDIN_NO_READY
static_assert(std::is_same_v<decltype(&plov_ready_for_checkpoint), plov_ready_for_checkpoint_t>);
#endif
