// The io commands a task's message-passing library sends: output mode
// changes, the flush and sync collectives, stop-all and the mode query.
// The command text is read from a bounded copy; a number that is missing
// counts as a wrong one for that command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_manager.h"
#include "pm_respond.h"
#include "pm_respond_codes.h"
#include "pm_respond_output.h"
#include "pm_rinq_state.h"

namespace {

// A mode change writes out what the standard-output buffers hold first.
void set_stdout_mode(int* modes, int mode)
{
  if (modes[1] == mode)
    return;
  pm_iobufs.flush_stream(1);
  modes[1] = mode;
}

int stop_all(int asking_task, int n, int code)
{
  PM_DEBUG(1, "STOPALL: value = %d", code);
  if (mp_stopall_flag) {
    PM_DEBUG(1, "Second STOPALL ignored");
    return 0;
  }
  if (getenv("MP_S_CONFIRM_EXIT") != nullptr) {
    char text[96];
    const int k = snprintf(text, sizeof text, "\n\ntask %d sent STOPALL with code %d\n",
                           asking_task, code);
    pm_output_write(1, text, static_cast<size_t>(k));
    pm_confirm("CONTINUE");
  }
  if (step_errcode != 255) // a lost daemon decides the step before any stop-all code
    step_errcode = code;
  mp_stopall_flag = 1;
  shutdown_sent = 1;
  pm_shutdown_job(n);
  return 0;
}

} // namespace

int pm_io_command(int* modes, int asking_task, int n, const char* text, int length, int source)
{
  const std::string copy(text != nullptr ? text : "",
                         text != nullptr ? static_cast<size_t>(length) : 0);
  PM_DEBUG(1, "pm_io_command: who=%d, buf=%s, source=%d", asking_task, copy.c_str(), source);
  const std::vector<long> v = pm_payload_numbers(text, length, 3);
  const long cmd = v.empty() ? -1 : v[0];
  switch (cmd) {
  case 0:
    if (v.size() < 2 || v[1] != 1) {
      PM_SAY(2, 597);
      return 1;
    }
    if (v.size() < 3 || v[2] < 0 || v[2] >= n) {
      PM_SAY(2, 598);
      return 1;
    }
    set_stdout_mode(modes, static_cast<int>(v[2]));
    return 0;
  case 1:
    set_stdout_mode(modes, PM_IO_ORDERED);
    return 0;
  case 2:
    if (v.size() < 2 || v[1] != 1) {
      PM_SAY(2, 599);
      return 1;
    }
    set_stdout_mode(modes, PM_IO_UNORDERED);
    return 0;
  case 3:
    if (pm_flush_response(&flush_r, n, state_mask, source, nullptr, 0) == 0) {
      char go[SSM_IO_COMMAND_ALL_SIZE] = {};
      snprintf(go, sizeof go, "%d\n", 5);
      pm_broadcast(state_mask, go, sizeof go, SSM_IO_COMMAND); // a failure is not reported
      pm_iobufs.flush_stream(1);
    }
    return 0;
  case 4:
    if (pm_sync_response(&sync_r, n, state_mask, source, nullptr, 0) == 0) {
      char go[8];
      const int k = snprintf(go, sizeof go, "%d\n", 5);
      if (pm_broadcast(state_mask, go, k, SSM_ACK) != 0) {
        PM_SAY(2, 601);
        return 1;
      }
    }
    return 0;
  case 7:
    if (v.size() < 2) {
      PM_SAY(2, 165);
      return 1;
    }
    return stop_all(asking_task, n, static_cast<int>(v[1]));
  case 12: {
    if (v.size() < 2 || v[1] < 0 || v[1] > 2) {
      PM_SAY(2, 165);
      return 1;
    }
    char answer[SSM_IO_COMMAND_MODE_SIZE] = {};
    snprintf(answer, sizeof answer, "%d\n%d", 13, modes[v[1]]);
    if (pm_SSM_write(sockfd[asking_task], answer, sizeof answer, SSM_IO_COMMAND, SSM_HOME,
                     asking_task) != 0) {
      PM_SAY(2, 600);
      return 1;
    }
    return 0;
  }
  case 5:
  case 6:
  case 8:
  case 9:
  case 10:
  case 11:
  case 13:
    PM_SAY(1, 172);
    return 0;
  default:
    PM_SAY(2, 165);
    return 1;
  }
}
