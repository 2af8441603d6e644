// Stand-in for the checkpoint product's checkpoint control library, built
// for tests only and put at its fixed path inside a test's private mount
// namespace.
//
// Every call appends one line to the file named by PLOV_STANDIN_LOG:
//   plov_init port=<port> signal=<signal> SNAV_PLOV_PORT=<value or unset>
//   plov_ready_for_checkpoint flags=<f> reserved=<r> handler=<rc or none>
// plov_ready_for_checkpoint calls the restart handler it is given (with no
// node names), as the product does after a restart, and records its
// result. Built without plov_ready_for_checkpoint when
// PLOV_STANDIN_NO_READY is defined.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>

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

} // namespace

extern "C" {

int plov_init(int port, int signal)
{
  const char* v = getenv("SNAV_PLOV_PORT");
  record("plov_init port=" + std::to_string(port) + " signal=" + std::to_string(signal) +
         " SNAV_PLOV_PORT=" + (v != nullptr ? v : "unset"));
  return 7;
}

#ifndef PLOV_STANDIN_NO_READY
int plov_ready_for_checkpoint(int flags, plov_rst_hdlr_t handler, int reserved)
{
  std::string rc = handler != nullptr ? std::to_string(handler(nullptr)) : "none";
  record("plov_ready_for_checkpoint flags=" + std::to_string(flags) +
         " reserved=" + std::to_string(reserved) + " handler=" + rc);
  return 0;
}
#endif

} // extern "C"

static_assert(std::is_same_v<decltype(&plov_init), plov_init_t>);
#ifndef PLOV_STANDIN_NO_READY
static_assert(std::is_same_v<decltype(&plov_ready_for_checkpoint), plov_ready_for_checkpoint_t>);
#endif
