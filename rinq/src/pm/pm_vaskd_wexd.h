// The entry points of the network-services library as the daemon calls
// them (and the tests' stand-in defines them). The library is loaded at run
// time; these are our own types for what is resolved, in the order the
// daemon resolves them.
#pragma once

#include <cstdint>

// The library's handle of an open session.
using wexd_handle_t = void*;

// What a window reservation tells about this node's adapter. The daemon
// reads only these three fields.
struct wexd_window_info {
  int32_t node_number;
  int64_t netid;
  char device_name[64]; // NUL-terminated
};

// The device-type text that wexd_api_get_devtype fills, NUL included.
constexpr int WEXD_DEVTYPE_SIZE = 10;
// The result that asks the caller to try again a second later.
constexpr int WEXD_BUSY = 22;
// Calls in all for one request while it is busy.
constexpr int WEXD_CALLS = 61;

using wexd_api_open_t = int (*)(wexd_handle_t* handle, int flags);
using wexd_api_get_adapter_type_t = int (*)(const char* device_type, uint16_t* adapter_type);
using wexd_api_get_devtype_t = int (*)(uint16_t adapter_number, char* device_type);
// Fills info and list: list[k * num_tasks + i] is the window of instance k
// of the daemon's i-th task (num_tasks * per_task entries).
using wexd_api_reserve_any_window_t = int (*)(wexd_handle_t handle, uint16_t adapter_type,
                                              int32_t user_id, uint16_t job_id,
                                              uint16_t num_tasks, uint8_t per_task,
                                              wexd_window_info* info, uint16_t* list);
// table: a network table as the daemon lays it out (header, then one
// entry per task of the job; its first 16 bits hold the task count).
using wexd_api_load_ntbl_t = int (*)(wexd_handle_t handle, const char* device,
                                     uint16_t adapter_type, int reserved1, int reserved2,
                                     const void* table);
using wexd_api_close_t = int (*)(wexd_handle_t handle);

// The layout of a network table: a header, then 112-byte entries.
constexpr int NTBL_HEADER_SIZE = 24;
constexpr int NTBL_ENTRY_SIZE = 112;
constexpr int NTBL_DEVICE_SIZE = NTBL_ENTRY_SIZE - 8;
