// The batch scheduler session of the launcher (modes 1 and 2): the client
// library and its table of 26 entry slots, its version and feature levels,
// the job command text, the allocation (batch or interactive tries) and the
// read-back of the allocation into the task host records.
//
// Modules:
//   pm_alloc_qb.cpp          loading, version, the session that pm_exit
//                            closes, the batch and interactive allocation
//   pm_alloc_qb_jobstr.cpp   the job command text and its saved copy
//   pm_alloc_qb_readback.cpp the allocation read back (get_job_info)
//
// The library is an outside product. What is declared here is this
// system's side of it: the prototypes of the entries as the launcher calls
// them, and the numbers both sides must agree on (the data items, the
// interface query and its answer, the step states). The test stand-in of
// the library includes this header for the same numbers.
//
// Data items are read with get_data (object, item, pointer to the result):
// a number item fills an int32_t (the network id an int64_t), a text item a
// const char* that stays the library's, an object item a void*. set_data
// (object, item, value) takes a pointer to an int32_t for numbers, the text
// itself for texts and the FILE* for the error stream.
#pragma once

#include <cstdint>

// The interface version passed to the job-information and spawn entries,
// and the version text an MP_RMLIB library must report.
constexpr int QB_INTERFACE_VERSION = 340;
constexpr const char QB_RMLIB_VERSION[] = "340";
// fetch (null, QB_INTERFACE_QUERY, null) must return QB_INTERFACE_ANSWER.
constexpr int32_t QB_INTERFACE_QUERY = 9000;
constexpr int32_t QB_INTERFACE_ANSWER = 21314;
// The last argument pair of the parse entries.
constexpr int QB_PARSE_MODE = 9;

// Step states: allocated, and to be tried again after MP_RETRY seconds.
// The other two are the stand-in's and mean only "not yet".
enum : int32_t {
  QB_STATE_IDLE = 1,
  QB_STATE_ALLOCATED = 3,
  QB_STATE_REJECTED = 7,
  QB_STATE_RETRY = 13,
};

// Kinds of request.
enum : int32_t { QB_REQUEST_BY_POOL = 1, QB_REQUEST_BY_HOSTS = 2 };

// Data items: name and number. The names are what the debug lines print.
#define QB_ITEMS(X)                  \
  /* management object */            \
  X(QB_JobClass, 1)                  \
  X(QB_JobAccount, 2)                \
  X(QB_RequestKind, 3)               \
  X(QB_ErrorStream, 4)               \
  X(QB_ErrorItem, 5)                 \
  /* job object */                   \
  X(QB_JobFirstStep, 10)             \
  /* step object */                  \
  X(QB_StepId, 20)                   \
  X(QB_StepCheckpoint, 21)           \
  X(QB_StepState, 22)                \
  X(QB_StepReason, 23)               \
  X(QB_StepHostName, 24)             \
  X(QB_StepNoWait, 25)               \
  X(QB_StepTaskInstanceCount, 26)    \
  X(QB_StepSwitchTable, 27)          \
  X(QB_StepBulkXfer, 28)             \
  X(QB_StepRdmaBlocks, 29)           \
  X(QB_StepCkptJobId, 30)            \
  X(QB_StepVip, 31)                  \
  X(QB_StepNetmask, 32)              \
  X(QB_StepPhysnet, 33)              \
  X(QB_StepCkptDir, 34)              \
  X(QB_StepNodeCount, 35)            \
  X(QB_StepFirstNode, 36)            \
  X(QB_StepNextNode, 37)             \
  /* switch table object */          \
  X(QB_SwitchTableJobKey, 40)        \
  /* node object */                  \
  X(QB_NodeTaskCount, 50)            \
  X(QB_NodeFirstTask, 51)            \
  X(QB_NodeNextTask, 52)             \
  /* task object */                  \
  X(QB_TaskInstanceCount, 60)        \
  X(QB_TaskFirstInstance, 61)        \
  X(QB_TaskNextInstance, 62)         \
  /* task instance object */         \
  X(QB_InstanceTaskNumber, 70)       \
  X(QB_InstanceMachine, 71)          \
  X(QB_InstanceHostName, 72)         \
  X(QB_InstanceAddress, 73)          \
  X(QB_InstanceVaddr, 74)            \
  X(QB_InstanceAdapterCount, 75)     \
  X(QB_InstanceFirstAdapter, 76)     \
  X(QB_InstanceNextAdapter, 77)      \
  /* adapter object */               \
  X(QB_AdapterUsage, 80)             \
  /* adapter usage object */         \
  X(QB_UsageProtocol, 90)            \
  X(QB_UsageMode, 91)                \
  X(QB_UsageAddress, 92)             \
  X(QB_UsageWindow, 93)              \
  X(QB_UsageDevice, 94)              \
  X(QB_UsageDriver, 95)              \
  X(QB_UsageDevtype, 96)             \
  X(QB_UsagePort, 97)                \
  X(QB_UsageNetworkId, 98)           \
  X(QB_UsageRdmaBlocks, 99)          \
  X(QB_UsageTag, 100)                \
  X(QB_UsageVaddr, 101)              \
  /* machine object */               \
  X(QB_MachineName, 110)

#define QB_ITEM_ENUM(name, number) name = number,
enum QbItem : int32_t { QB_ITEMS(QB_ITEM_ENUM) };
#undef QB_ITEM_ENUM

// The item's name, "QB_?" for an unknown number.
const char* qb_item_name(int32_t item);

// The entry slots: slot, name, result, parameters (slot 7 stays empty).
#define QB_ENTRIES(X)                                                                          \
  X(0, qb_fetch, int, (void* obj, int32_t item, void* result))                                 \
  X(1, qb_version, const char*, ())                                                            \
  X(2, qb_init_job, int, (void** mgmt))                                                        \
  X(3, qb_get_job, int, (void* mgmt, void** job))                                              \
  X(4, qb_get_data, int, (void* obj, int32_t item, void* result))                              \
  X(5, qb_set_data, int, (void* obj, int32_t item, const void* value))                         \
  X(6, qb_parse_string, int,                                                                   \
    (void* mgmt, const char* text, void** job, int mode, int flags, void** err))               \
  X(8, qb_parse_file, int,                                                                     \
    (void* mgmt, const char* path, void** job, int mode, int flags, void** err))               \
  X(9, qb_parse_verify, int, (void* mgmt, void* job, void** err))                              \
  X(10, qb_request, int, (void* mgmt, void* job))                                              \
  X(11, qb_event, int, (void* mgmt, int flags, void** job, int* status))                       \
  X(12, qb_query, int, ())                                                                     \
  X(13, qb_set_request, int, ())                                                               \
  X(14, qb_get_objs, int, ())                                                                  \
  X(15, qb_free_objs, int, ())                                                                 \
  X(16, qb_deallocate, int, ())                                                                \
  X(17, qb_spawn, int, ())                                                                     \
  X(18, qb_spawn_connect, int,                                                                 \
    (int version, void* mgmt, void* step, void* machine, const char* program, void** err))     \
  X(19, qb_spawn_task, int,                                                                    \
    (void* mgmt, void* step, const char* program, void* instance, int flags))                  \
  X(20, qb_spawn_write, int, (int version, int fd, void* mgmt, void** err))                    \
  X(21, qb_spawn_read, int, (int version, int fd, void* mgmt, void** err))                     \
  X(22, qb_close, int, (void* mgmt))                                                           \
  X(23, qb_deallocate_job, int, (void* mgmt))                                                  \
  X(24, qb_set_job_info, int,                                                                  \
    (int version, void* mgmt, const char* path, void* job, void** err))                        \
  X(25, qb_get_job_info, int,                                                                  \
    (int version, void* mgmt, const char* path, void** job, void** err))

constexpr int QB_DLSYMS = 26;

#define QB_ENTRY_SLOT(slot, name, result, params) QB_SLOT_##name = slot,
enum QbSlot : int { QB_ENTRIES(QB_ENTRY_SLOT) };
#undef QB_ENTRY_SLOT
#define QB_ENTRY_TYPE(slot, name, result, params) using name##_t = result(*) params;
QB_ENTRIES(QB_ENTRY_TYPE)
#undef QB_ENTRY_TYPE

// ---- The launcher's side (not seen by the stand-in's own code) ----

#ifndef QB_STANDIN
#include <string>

#include "pm_alloc.h"

// The session with the library. Loaded from the allocation until pm_exit
// closes the job (closed) and unloads it (not loaded again); handed over
// when a checkpointable run gives the job to the checkpoint product.
enum class QbSession { not_loaded, loaded, closed, handed_over };
extern QbSession qb_session;

extern void* qb_funcs;                // the library's handle
extern void* qb_dlsyms[QB_DLSYMS];     // its entries by slot
extern void* mgmt_obj;                 // the management object of the current try
extern void* job_obj;
extern void* step_obj;
extern std::string jobstr;             // the job command text
extern std::string qb_class, qb_account; // read from the management object
extern bool qb_account_read;

// The library's version and what it brings.
struct QbLevels {
  int major = 0, release = 0, level = 0;
  bool v3_2 = false;   // MP_RETRY "wait" is honoured
  bool v3_3 = false;   // machine objects are kept for spawning
  bool v3_3_1 = false; // RDMA counts, affinity lines, per-adapter RDMA
  bool v3_4_2 = false; // core and cpu affinity
};
extern QbLevels qb_levels;
// The library's name in messages: MP_RMLIB, else "Bexla".
const char* qb_lib_name();
// Levels from the version text: 0, or -1 when the text is refused (an
// MP_RMLIB library other than "340"; a default library below 3 and below
// release 2).
int pm_qb_parse_version(const char* text, bool rmlib, QbLevels* out);

// Calls the entry in slot with its own prototype.
template <QbSlot S, class F, class... A>
inline auto qb_call(A... args)
{
  return reinterpret_cast<F>(qb_dlsyms[S])(args...);
}
#define QB_CALL(name, ...) qb_call<QB_SLOT_##name, name##_t>(__VA_ARGS__)

// The entry name of a slot; null for slot 7 and past the table.
const char* qb_dlsym_name(int slot);

// get_data with message 157 (result, item) on failure; the library's result.
int qb_get(void* obj, int32_t item, void* result);

// Fills qb_dlsyms from qb_funcs in the library's resolution order: 0, or -1
// after message 11 with the first missing name.
int get_dlsym_info();

// Builds the job command text (once per run) and saves it to
// MP_SAVE_QBFILE. 0, or 1 when the save failed (message 397).
int setup_job_string();
// Appends one line.
void jobstr_add(const std::string& line);
// Writes the job command text to path: 0, 1 when the file cannot be
// created (message 397). A null or empty path writes nothing.
int pm_save_qbfile(const char* path);

// Reads the allocation of step_obj back into nodes (and the tables below):
// 0, or 1 after its message.
int get_job_info();
// Per task (mp_procs entries): its instance object and, for 3.3 or later
// and an MP_RMLIB library, its machine object; the spawn calls use them.
extern void** qb_instance_objs;
extern void** qb_machine_objs;
// The switch-adapter flag: the scheduler named a device "sn..." or "css...".
extern int fed_device;
// The step's checkpoint data of a checkpointable run (vaddrs are in nodes).
extern int qb_ckpt_jobid;
extern char qb_vip[32];
extern char qb_netmask[32];
extern char qb_physnet[64];
#endif
