// Stand-in for the error-text library of the cluster security library,
// built for tests only. An error object holds the reason of the security
// stand-in's last failure. Built without cu_rel_error_1 when
// ZUVA_STANDIN_NO_REL_ERROR is defined.
#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "pm_common_security.h"
#include "zuva_standin.h"

using namespace zuva_standin;

namespace {

constexpr uint32_t ERROR_MAGIC = 0x5A564552u;

struct Error {
  uint32_t magic;
  char* text;
};

} // namespace

extern "C" {

int cu_get_error_1(void** error)
{
  // Looked up at call time: the security library is loaded first, with
  // global symbols, but this library must load on its own as well.
  auto last = reinterpret_cast<const char* (*)()>(dlsym(RTLD_DEFAULT, "zuva_standin_last_error"));
  const char* reason = last != nullptr ? last() : "no security library loaded";
  *error = new Error{ERROR_MAGIC, strdup(reason)};
  log_call("cu_get_error_1", 0, "reason=%s", reason);
  return 0;
}

int cu_get_errmsg_1(void* error, char** text)
{
  auto* e = static_cast<Error*>(error);
  int rc = 0;
  if (e == nullptr || e->magic != ERROR_MAGIC) {
    *text = nullptr;
    rc = 3;
  } else {
    *text = strdup(e->text);
  }
  log_call("cu_get_errmsg_1", rc, "%s", "");
  return rc;
}

int cu_rel_errmsg_1(char* text)
{
  free(text);
  log_call("cu_rel_errmsg_1", 0, "%s", "");
  return 0;
}

#ifndef ZUVA_STANDIN_NO_REL_ERROR
int cu_rel_error_1(void* error)
{
  auto* e = static_cast<Error*>(error);
  int rc = 0;
  if (e == nullptr || e->magic != ERROR_MAGIC) {
    rc = 3;
  } else {
    e->magic = 0;
    free(e->text);
    delete e;
  }
  log_call("cu_rel_error_1", rc, "%s", "");
  return rc;
}
#endif

} // extern "C"

#ifndef ZUVA_STANDIN_NO_REL_ERROR
#define ZUVA_STANDIN_TYPE_CHECK(slot, name, result, params) \
  static_assert(std::is_same_v<decltype(&name), name##_t>, #name " has another type");
ZUVA_CU_ENTRIES(ZUVA_STANDIN_TYPE_CHECK)
#undef ZUVA_STANDIN_TYPE_CHECK
#endif
