/*
 * Passes the arguments and environment straight to rinq_main, whose exit sets the process's
 * status.
 */
#include "pm_rinq.h"

int main(int argc, char** argv, char** envp) { rinq_main(argc, argv, envp); }
