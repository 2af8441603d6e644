// The launcher's start-up and job-step loop, and the debugger attach file.
// Only pm_rinq.cpp and pm_rinq_main.cpp include this header; the state
// they share with the other modules is in pm_rinq_state.h.
#pragma once

#include <string>

#include "pm_rinq_state.h"

constexpr const char RINQ_ATTACH_FILE[] = "/tmp/.orv.%d.attach.cfg";
constexpr const char RINQ_SAVED_ENV_FILE[] = "/tmp/.rinq.%d.env";

// The launcher's main; never returns.
[[noreturn]] void rinq_main(int argc, char** argv, char** envp);

// Builds the attach file of the current step from the tasks' start-up
// reports: 0 when every task reported, else -1 or a failed read's result.
int pm_collect();
// After the step that followed an incomplete pm_collect: a task whose
// start-up report did not arrive has not reported its end either.
bool pm_collect_missed_a_task_that_never_ran();

// Writes the saved-environment script; 0 or the errno value.
int pm_write_saved_env(const char* path, char** env);
