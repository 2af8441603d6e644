// The entry points of the checkpoint product's checkpoint control library,
// as the launcher and the daemon call them (and the tests' stand-in
// defines them). The library is loaded at run time; these are our own
// function types for what is resolved.
#pragma once

// The restart handler the library calls after a restart: entry j + 1 of
// node_names names the host on which daemon record j of the launcher now
// runs. The daemon's handler takes the same argument and ignores it.
using plov_rst_hdlr_t = int (*)(char** node_names);
// Checkpoint requests are to come as signal (SIGVTALRM).
using plov_init_t = int (*)(int port, int signal);
// The answer to a checkpoint request: status 0 ready, 1 refused.
using plov_ready_for_checkpoint_t = int (*)(int status, plov_rst_hdlr_t handler, int reserved);
// A variable of the restarted environment, or null.
using plov_getenv_t = char* (*)(const char* name);
