// Partition manager set-up, signals and shutdown.
#pragma once

#include <csignal>

// Set by the signal handlers when a terminating signal arrived.
extern volatile sig_atomic_t pm_terminate;

int pm_mgr_init(int* argc, char** argv, char** envp);

// The one exit of the launcher after flag parsing: removes temporary files,
// shuts the daemons down and exits with the status's low 8 bits.
[[noreturn]] void pm_exit(int status);
