// Authentication-method file and loading of the cluster security library
// (see pm_common_security.h).
#include "pm_common_security.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "pm_common.h"
#include "pm_common_paths.h"

// Turns the entry lists of the header into name tables, reads the node's authentication method
// from its file, and loads the security and error-text libraries. The same lists generate the
// names here and the typed accessors in the header, so a slot number ties a name to its looked-up
// address. pm_sec_meth only tests that the library files exist; loading them is a separate call,
// which must return 0 before an accessor is used, since accessors index the tables unchecked.
#define ZUVA_ENTRY_NAME(slot, name, result, params) #name,
constexpr const char* const sec_dlsym_names[SEC_DLSYMS] = {ZUVA_SEC_ENTRIES(ZUVA_ENTRY_NAME)};
constexpr const char* const cu_dlsym_names[CU_DLSYMS] = {ZUVA_CU_ENTRIES(ZUVA_ENTRY_NAME)};
#undef ZUVA_ENTRY_NAME

// The slot numbers written in the entry lists are their positions.
#define ZUVA_SLOT_CHECK(table, slot, name) \
  static_assert(std::string_view(table[slot]) == #name, #name " is not in slot " #slot);
// Reordering or inserting an entry without renumbering stops the build; otherwise an accessor
// would call a different function through the wrong type.
#define ZUVA_SEC_SLOT_CHECK(slot, name, result, params) ZUVA_SLOT_CHECK(sec_dlsym_names, slot, name)
#define ZUVA_CU_SLOT_CHECK(slot, name, result, params) ZUVA_SLOT_CHECK(cu_dlsym_names, slot, name)
ZUVA_SEC_ENTRIES(ZUVA_SEC_SLOT_CHECK)
ZUVA_CU_ENTRIES(ZUVA_CU_SLOT_CHECK)
#undef ZUVA_SEC_SLOT_CHECK
#undef ZUVA_CU_SLOT_CHECK
#undef ZUVA_SLOT_CHECK

void* zuva_sec = nullptr;
void* zuva_cu = nullptr;
void** sec_dlsyms = nullptr;
void** cu_dlsyms = nullptr;

namespace {

bool file_exists(const char* path)
{
  struct stat st;
  // Any stat failure counts as absent, and success does not prove that the file can be loaded.
  return stat(path, &st) == 0;
}

} // namespace

int pm_sec_meth()
{
  FILE* f = fopen(PM_SECURITY_FILE, "re");
  if (f == nullptr)
    return SEC_METH_NO_FILE;
  // Stands when the file holds only comments and empty lines.
  int result = SEC_METH_BAD_LINE;
  bool seen = false;
  // Pieces of at most 78 characters: a longer line counts as several.
  char piece[79];
  // A line of exactly 78 characters leaves its newline for the next read, which becomes an empty
  // piece and is skipped.
  while (fgets(piece, sizeof piece, f) != nullptr) {
    size_t n = strlen(piece);
    if (n > 0 && piece[n - 1] == '\n')
      piece[--n] = '\0';
    if (piece[0] == '#' || piece[0] == '!' || piece[0] == '\0')
      continue;
    // Blanks count: " COMPAT" or "COMPAT\r" is no method.
    bool zvsec = strcasecmp(piece, "ZVSEC") == 0;
    if (!zvsec && strcasecmp(piece, "COMPAT") != 0) {
      result = SEC_METH_BAD_LINE;
      break;
    }
    // Repeating the same method is refused too.
    if (seen) {
      result = SEC_METH_TWICE;
      break;
    }
    seen = true;
    // Missing libraries do not end the scan, so a later bad or second method line replaces this
    // result.
    if (zvsec)
      result = file_exists(PM_ZUVA_SEC_LIB) && file_exists(PM_ZUVA_CU_LIB) ? SEC_METH_ZVSEC
                                                                         : SEC_METH_NO_LIBS;
    else
      result = SEC_METH_COMPAT;
  }
  fclose(f);
  return result;
}

void pm_sec_meth_report(MsgCatalog* cat, int result, const char* host)
{
  switch (result) {
  case SEC_METH_BAD_LINE:
    sayMessage(2, cat, 440, host);
    break;
  case SEC_METH_TWICE:
    sayMessage(2, cat, 443, host);
    break;
  case SEC_METH_NO_FILE:
    sayMessage(2, cat, 453, host);
    break;
  case SEC_METH_NO_LIBS:
    sayMessage(2, cat, 441, host);
    break;
  default:
    break;
  }
}

int dlopen_and_get_zuva_syms(MsgCatalog* cat)
{
  zuva_sec = dlopen(PM_ZUVA_SEC_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (zuva_sec == nullptr)
    return 1;
  zuva_cu = dlopen(PM_ZUVA_CU_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (zuva_cu == nullptr)
    return 1;
  sec_dlsyms = static_cast<void**>(pm_calloc(SEC_DLSYMS, sizeof(void*)));
  cu_dlsyms = static_cast<void**>(pm_calloc(CU_DLSYMS, sizeof(void*)));
  // Stops at the first missing name, leaving both tables allocated but incomplete.
  for (int i = 0; i < SEC_DLSYMS; ++i) {
    sec_dlsyms[i] = dlsym(zuva_sec, sec_dlsym_names[i]);
    if (sec_dlsyms[i] == nullptr) {
      sayMessage(2, cat, 11, sec_dlsym_names[i]);
      return -1;
    }
  }
  for (int i = 0; i < CU_DLSYMS; ++i) {
    cu_dlsyms[i] = dlsym(zuva_cu, cu_dlsym_names[i]);
    if (cu_dlsyms[i] == nullptr) {
      sayMessage(2, cat, 11, cu_dlsym_names[i]);
      return -1;
    }
  }
  return 0;
}
