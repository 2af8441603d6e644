// The checkpoint control library of the checkpoint product, as the
// launcher uses it under the product: loaded when the partition-manager
// loop starts, its entries resolved once and kept for the run; and the
// launcher's answer to checkpoint requests and restarts.
#pragma once

#include "pm_common_plov.h"

extern void* plov_handle;
extern plov_init_t plov_init;
extern plov_ready_for_checkpoint_t plov_ready_for_checkpoint;
extern plov_getenv_t plov_getenv;

// Loads the library and resolves its entries in the order plov_init,
// plov_ready_for_checkpoint, plov_getenv; 0, or -1 after message 773 (not
// loadable) or 772 with the first missing name.
int get_plov_dlsyms();

// The loop's start under the product: the library loaded, plov_init (0,
// SIGVTALRM) and its debug line, then the answer to a checkpoint request
// that came before. 0, or -1 when the library cannot be used.
int pm_snav_step_start();

// The restart handler the library calls after a restart: entry j + 1 of
// node_names is the host on which daemon record j now runs. Restores the
// state file of a batch job, writes the marker of the restarted run, moves
// the task host records to their new hosts and rewrites the attach file;
// 0. A restart that cannot write its marker ends the launcher (255).
int pm_snav_rst_hdlr(char** node_names);
