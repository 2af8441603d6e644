// Authentication method of the node and the cluster security library.
//
// The file "/etc/rinq.security" says how a daemon running as root trusts
// the launcher's user: remote user equivalence ("COMPAT") or the cluster
// security library ("ZVSEC"). pm_sec_meth reads it; the launcher reads it
// for jobs outside the batch scheduler, the daemon when it runs as root.
//
// The security library and its error-text library are outside products,
// loaded at run time from their fixed paths (pm_common_paths.h) by
// dlopen_and_get_zuva_syms into two tables of entry points, which stay
// loaded for the life of the process. The prototypes below are this
// system's own: what the launcher and the daemon pass and rely on at their
// call sites. Status blocks, tokens and filled buffers belong to the
// library; the callers only carry them.
#pragma once

#include <cstdint>

#include "sayMessage.h"

// Result of pm_sec_meth.
enum : int {
  SEC_METH_ZVSEC = 1,     // "ZVSEC", and both library files exist
  SEC_METH_COMPAT = 2,    // "COMPAT"
  SEC_METH_BAD_LINE = -1, // a line that is neither method, or no method line
  SEC_METH_TWICE = -2,    // a second method line
  SEC_METH_NO_FILE = -3,  // the file cannot be opened
  SEC_METH_NO_LIBS = -4,  // "ZVSEC" but a library file is missing
};

// Reads "/etc/rinq.security"; one of the values above.
int pm_sec_meth();

// Reports a negative result of pm_sec_meth the way both callers do (message
// 440, 443, 453 or 441, severity 2, with the node's host name); nothing for
// other results.
void pm_sec_meth_report(MsgCatalog* cat, int result, const char* host);

// ---- The cluster security library ----

// Filled by the library on every call; its layout is the library's.
struct sec_status_t {
  int32_t word[16];
};
// A token the library hands out (security, context or identity token).
typedef void* sec_token_t;
// A buffer descriptor: a 32-bit length and the bytes.
struct sec_buffer_t {
  uint32_t length;
  void* value;
};

// The 13 security entry points in slot order: slot, name, result,
// parameters. What the callers rely on: 0 means done; 3 means the
// error-text library describes the failure; sec_start_sec_context fails
// above 2; sec_receive_sec_context and sec_complete_sec_context give 0 when
// the context is complete, 1 when another token is to travel, and fail
// above 1 (sec_complete_sec_context leaves its answer in the received
// descriptor). Filled buffers are given back with sec_release_buffer.
#define ZUVA_SEC_ENTRIES(X)                                                                    \
  X(0, sec_complete_sec_context, int,                                                          \
    (sec_status_t* status, sec_buffer_t* received, sec_token_t* context, sec_buffer_t* second)) \
  X(1, sec_create_id_context, int,                                                             \
    (sec_status_t* status, sec_token_t token, int kind, sec_token_t context,                   \
     sec_token_t* identity))                                                                   \
  X(2, sec_end, int, (sec_status_t* status, unsigned flags, sec_token_t token))                \
  X(3, sec_end_context, int, (sec_status_t* status, sec_token_t* context))                     \
  X(4, sec_get_auth_methods, int, (sec_buffer_t* mechanisms, int* count))                      \
  X(5, sec_login_as_service, int, (sec_status_t* status, const char* service, sec_token_t token)) \
  X(6, sec_receive_sec_context, int,                                                           \
    (sec_status_t* status, sec_token_t token, sec_buffer_t* incoming, sec_token_t context,     \
     sec_buffer_t* outgoing))                                                                  \
  X(7, sec_reconcile_auth_methods, int, (sec_buffer_t* theirs, sec_buffer_t* reconciled))      \
  X(8, sec_release_buffer, int, (sec_buffer_t* buffer))                                        \
  X(9, sec_setup_socket, int,                                                                  \
    (sec_token_t token, int fd, unsigned flags, int reserved, sec_token_t* context))           \
  X(10, sec_start, int, (sec_status_t* status, unsigned flags, sec_token_t* token))            \
  X(11, sec_start_sec_context, int,                                                            \
    (sec_status_t* status, sec_token_t token, sec_buffer_t* mechanisms, const char* service,   \
     const char* host, int flags, sec_token_t* context, sec_buffer_t* outgoing))               \
  X(12, sec_user_valid, int, (sec_status_t* status, sec_token_t identity, const char* user))

// The 4 error-text entry points in slot order. An error object describes
// the library's last failure.
#define ZUVA_CU_ENTRIES(X)                               \
  X(0, cu_get_errmsg_1, int, (void* error, char** text)) \
  X(1, cu_get_error_1, int, (void** error))              \
  X(2, cu_rel_errmsg_1, int, (char* text))               \
  X(3, cu_rel_error_1, int, (void* error))

#define ZUVA_ENTRY_TYPE(slot, name, result, params) using name##_t = result(*) params;
ZUVA_SEC_ENTRIES(ZUVA_ENTRY_TYPE)
ZUVA_CU_ENTRIES(ZUVA_ENTRY_TYPE)
#undef ZUVA_ENTRY_TYPE

constexpr int SEC_DLSYMS = 13;
constexpr int CU_DLSYMS = 4;
// The names looked up, in slot order.
extern const char* const sec_dlsym_names[SEC_DLSYMS];
extern const char* const cu_dlsym_names[CU_DLSYMS];

// The library handles and the two tables (null until loaded).
extern void* zuva_sec;
extern void* zuva_cu;
extern void** sec_dlsyms;
extern void** cu_dlsyms;

// Loads both libraries (RTLD_NOW | RTLD_GLOBAL) and fills both tables: 0
// done; 1 a library could not be loaded (nothing reported); -1 an entry
// point is missing (message 11 with its name printed through cat).
int dlopen_and_get_zuva_syms(MsgCatalog* cat);

// Typed access to a loaded entry point: zv_sec_start()(&status, 16, &token).
#define ZUVA_ENTRY_GET(table, slot, name) \
  inline name##_t zv_##name() { return reinterpret_cast<name##_t>(table[slot]); }
#define ZUVA_SEC_GET(slot, name, result, params) ZUVA_ENTRY_GET(sec_dlsyms, slot, name)
#define ZUVA_CU_GET(slot, name, result, params) ZUVA_ENTRY_GET(cu_dlsyms, slot, name)
ZUVA_SEC_ENTRIES(ZUVA_SEC_GET)
ZUVA_CU_ENTRIES(ZUVA_CU_GET)
#undef ZUVA_SEC_GET
#undef ZUVA_CU_GET
#undef ZUVA_ENTRY_GET
