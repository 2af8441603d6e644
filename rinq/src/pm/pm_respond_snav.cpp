// The checkpoint control library of the checkpoint product (see
// pm_respond_snav.h).
#include "pm_respond_snav.h"

#include <dlfcn.h>

#include "pm_common_paths.h"
#include "pm_respond_output.h"
#include "pm_rinq_state.h"

void* plov_handle = nullptr;
plov_init_t plov_init = nullptr;
plov_ready_for_checkpoint_t plov_ready_for_checkpoint = nullptr;
plov_getenv_t plov_getenv = nullptr;

int get_plov_dlsyms()
{
  if (plov_handle == nullptr)
    plov_handle = dlopen(PM_PLOV_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (plov_handle == nullptr) {
    PM_SAY(2, 773);
    return -1;
  }
  plov_init = reinterpret_cast<plov_init_t>(dlsym(plov_handle, "plov_init"));
  plov_ready_for_checkpoint =
      reinterpret_cast<plov_ready_for_checkpoint_t>(dlsym(plov_handle, "plov_ready_for_checkpoint"));
  plov_getenv = reinterpret_cast<plov_getenv_t>(dlsym(plov_handle, "plov_getenv"));
  const char* missing = plov_init == nullptr                   ? "plov_init"
                        : plov_ready_for_checkpoint == nullptr ? "plov_ready_for_checkpoint"
                        : plov_getenv == nullptr               ? "plov_getenv"
                                                               : nullptr;
  if (missing != nullptr) {
    PM_SAY(2, 772, missing);
    return -1;
  }
  return 0;
}
