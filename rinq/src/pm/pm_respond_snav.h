// The checkpoint control library of the checkpoint product, as the
// launcher uses it under the product: loaded when the partition-manager
// loop starts, its entries resolved once and kept for the run.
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
