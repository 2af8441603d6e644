// The scheduler allocation (modes 1 and 2) and the session with the
// scheduler's client library.
//
// pm_qb_allocate runs once, at the end of pm_alloc: it loads the library
// (MP_RMLIB, else the fixed path) into the 26 entry slots, checks the
// interface answer and the version, and then either takes the job of the
// current batch step or submits the job and waits for its step, try after
// try. Either way it ends by reading the allocation back (get_job_info).
// The library stays loaded: contact spawns the daemons through it, and
// pm_exit closes the job of an interactive run (pm_qb_close, pm_qb_reason)
// and unloads it (pm_qb_unload). qb_session says where the session is, so
// that a close or an unload never runs twice or on a library never loaded.
#include "pm_alloc_qb.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_rinq_state.h"

QbSession qb_session = QbSession::not_loaded;
void* qb_funcs = nullptr;
void* qb_dlsyms[QB_DLSYMS];
void* mgmt_obj = nullptr;
void* job_obj = nullptr;
void* step_obj = nullptr;
std::string qb_class, qb_account;
bool qb_account_read = false;
QbLevels qb_levels;
int notrun = 0;

namespace {

// The entry names by slot, from the entry list (slot 7 stays null).
constexpr std::array<const char*, QB_DLSYMS> slot_names()
{
  std::array<const char*, QB_DLSYMS> names{};
#define QB_ENTRY_NAME_AT(slot, name, result, params) names[slot] = #name;
  QB_ENTRIES(QB_ENTRY_NAME_AT)
#undef QB_ENTRY_NAME_AT
  return names;
}
constexpr std::array<const char*, QB_DLSYMS> qb_dlsym_names = slot_names();
static_assert(qb_dlsym_names[7] == nullptr);

} // namespace

const char* qb_dlsym_name(int slot)
{
  return slot >= 0 && slot < QB_DLSYMS ? qb_dlsym_names[static_cast<size_t>(slot)] : nullptr;
}

namespace {

// The order in which the library's entries are looked up; the first
// missing one is the one reported.
constexpr const char* const resolution_order[] = {
    "qb_fetch",        "qb_version",       "qb_init_job",     "qb_set_data",
    "qb_set_request",  "qb_get_data",      "qb_get_job",      "qb_get_objs",
    "qb_free_objs",    "qb_parse_string",  "qb_parse_file",   "qb_parse_verify",
    "qb_request",      "qb_event",         "qb_query",        "qb_spawn",
    "qb_spawn_task",   "qb_spawn_connect", "qb_spawn_read",   "qb_spawn_write",
    "qb_deallocate",   "qb_deallocate_job", "qb_close",       "qb_set_job_info",
    "qb_get_job_info"};
static_assert(std::size(resolution_order) == QB_DLSYMS - 1);

#define QB_ITEM_ROW(name, number) {number, #name},
struct ItemName {
  int32_t item;
  const char* name;
};
constexpr ItemName item_names[] = {QB_ITEMS(QB_ITEM_ROW)};
#undef QB_ITEM_ROW

bool rmlib_named()
{
  const char* lib = getenv("MP_RMLIB");
  return lib != nullptr && lib[0] != '\0';
}

void debug_stamped(int level, const char* format)
{
  char stamp[32];
  _sayDebug_noX(level, format, formTime(stamp, sizeof stamp));
}

// The session's library, unloaded before it was ever usable (or at the end).
void drop_library()
{
  if (qb_funcs != nullptr)
    dlclose(qb_funcs);
  qb_funcs = nullptr;
  std::fill(std::begin(qb_dlsyms), std::end(qb_dlsyms), nullptr);
  qb_session = QbSession::not_loaded;
}

// Steps 3 to 6 of the start: 0 loaded and checked, -1 after its message.
int load_library()
{
  const bool named = rmlib_named();
  const char* path = named ? getenv("MP_RMLIB") : PM_QB_LIB;
  if (named)
    sayMessage(0, rinq_cat, 765, path);
  qb_funcs = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (qb_funcs == nullptr) {
    const char* why = dlerror();
    _sayDebug_noX(1, "dlopen %s: %s", path, why != nullptr ? why : "");
    sayMessage(2, rinq_cat, 150, qb_lib_name());
    return -1;
  }
  if (get_dlsym_info() != 0) {
    drop_library();
    return -1;
  }
  if (QB_CALL(qb_fetch, nullptr, QB_INTERFACE_QUERY, nullptr) != QB_INTERFACE_ANSWER) {
    sayMessage(2, rinq_cat, 414, qb_lib_name());
    drop_library();
    return -1;
  }
  if (pm_qb_parse_version(QB_CALL(qb_version), named, &qb_levels) != 0) {
    sayMessage(2, rinq_cat, 414, qb_lib_name());
    drop_library();
    return -1;
  }
  // Flag parsing took "wait" before the library was known; a default
  // library below 3.2 cannot honour it.
  if (!named && !qb_levels.v3_2)
    retry_wait = 0;
  qb_session = QbSession::loaded;
  sayMessage(0, rinq_cat, 365, qb_lib_name(), mp_batch ? "query" : "set and query",
             mp_batch ? "batch" : "interactive");
  return 0;
}

// init_job into a fresh management object: 0, or -1 after its message.
int init_job()
{
  debug_stamped(1, "%s Calling qb_init_job.\n");
  const int rc = QB_CALL(qb_init_job, &mgmt_obj);
  debug_stamped(1, "%s qb_init_job returned.\n");
  switch (rc) {
  case 0:
    return 0;
  case -16:
    sayMessage(2, rinq_cat, 422);
    break;
  case -17:
    sayMessage(2, rinq_cat, 423);
    break;
  case -18:
    sayMessage(2, rinq_cat, 424);
    break;
  default:
    sayMessage(2, rinq_cat, 154, rc);
    break;
  }
  return -1;
}

int set_item(void* obj, int32_t item, const void* value)
{
  if (QB_CALL(qb_set_data, obj, item, value) == 0)
    return 0;
  sayMessage(2, rinq_cat, 156);
  return -1;
}

int set_number(void* obj, int32_t item, int32_t value) { return set_item(obj, item, &value); }

// The job recreated from a job-information file: 0, or -1 (message 779).
int job_from_file(const char* path)
{
  void* err = nullptr;
  if (QB_CALL(qb_get_job_info, QB_INTERFACE_VERSION, nullptr, path, &job_obj, &err) == 0)
    return 0;
  sayMessage(2, rinq_cat, 779, "get");
  return -1;
}

int first_step() { return qb_get(job_obj, QB_JobFirstStep, &step_obj) == 0 ? 0 : -1; }

int read_back() { return get_job_info() == 0 ? 0 : -1; }

int batch_allocate()
{
  if (init_job() != 0)
    return -1;
  debug_stamped(1, "%s Calling qb_get_job.\n");
  if (ckpt_ev_set) {
    if (job_from_file(getenv("BEXLA_JOBINFO_FILE")) != 0)
      return -1;
  } else if (QB_CALL(qb_get_job, mgmt_obj, &job_obj) != 0) {
    sayMessage(2, rinq_cat, 362);
    return -1;
  }
  debug_stamped(1, "%s qb_get_job returned.\n");
  if (first_step() != 0)
    return -1;
  const int rc = read_back();
  debug_stamped(4, "%s Return for get_job_info() in batch");
  return rc;
}

// The state files of a checkpointable run, scheduler form.
int write_scheduler_state(int nprocs)
{
  std::string s = "procs=" + std::to_string(nprocs) + "\n";
  s += "key=" + std::to_string(static_cast<int>(getpid())) + "\n";
  s += "bexla=1\n";
  const bool file = mp_qbfile != nullptr;
  s += file ? "qbfile=1\n" : std::string("qbfile=0\n") + (using_pools ? "pool=1\n" : "pool=0\n");
  if (pm_write_state_file(getenv("MP_I_RINQ_DATFILE"), s.c_str()) != 0)
    return -1;
  // The job command file of the run has a fixed name under /tmp: written
  // like the state files.
  return file ? 0 : pm_write_state_file(getenv("MP_I_RINQ_JCFFILE"), jobstr.c_str());
}

// A restart under the checkpoint product: the job of the checkpointed run
// from its job-information file. 0 or -1.
int restart_job()
{
  const char* path = getenv("MP_I_QBJOBFILE");
  const int rc = job_from_file(path);
  if (path != nullptr)
    unlink(path);
  if (rc != 0 || first_step() != 0)
    return -1;
  pm_create_ckptdir();
  return read_back();
}

// Steps 3 to 7 of a try: the request set up and parsed, the step known.
// 0, or -1 after its message.
int prepare_request()
{
  if (set_number(mgmt_obj, QB_RequestKind,
                 using_pools ? QB_REQUEST_BY_POOL : QB_REQUEST_BY_HOSTS) != 0)
    return -1;
  const bool file = mp_qbfile != nullptr;
  if (!file) {
    const char* cls = nullptr;
    const char* account = nullptr;
    if (qb_get(mgmt_obj, QB_JobClass, &cls) != 0 || qb_get(mgmt_obj, QB_JobAccount, &account) != 0)
      return -1;
    qb_class = cls != nullptr ? cls : "";
    qb_account_read = account != nullptr;
    qb_account = account != nullptr ? account : "";
  }
  const bool library_messages = getenv("QBAPIERRORMSGS") == nullptr;
  if (library_messages && set_item(mgmt_obj, QB_ErrorStream, stderr) != 0)
    return -1;
  void* err = nullptr;
  int rc;
  if (!file) {
    if (jobstr.empty())
      setup_job_string();
    rc = QB_CALL(qb_parse_string, mgmt_obj, jobstr.c_str(), &job_obj, QB_PARSE_MODE, 0, &err);
  } else {
    rc = QB_CALL(qb_parse_file, mgmt_obj, mp_qbfile, &job_obj, QB_PARSE_MODE, 0, &err);
  }
  const char* entry = file ? "qb_parse_file" : "qb_parse_string";
  // These refusals are reported and the try goes on to meet them again.
  switch (rc) {
  case 0:
    break;
  case -25:
    sayMessage(2, rinq_cat, 160, qb_account);
    break;
  case -8:
    sayMessage(2, rinq_cat, 421);
    break;
  case -5:
    sayMessage(2, rinq_cat, 420);
    break;
  case -2:
    sayMessage(2, rinq_cat, 419);
    break;
  case -1:
    if (file)
      sayMessage(2, rinq_cat, 400, rc);
    else
      sayMessage(2, rinq_cat, 155, rc, entry);
    break;
  default:
    sayMessage(2, rinq_cat, 155, rc, entry);
    return -1;
  }
  const char* id = nullptr;
  if (first_step() != 0 || qb_get(step_obj, QB_StepId, &id) != 0)
    return -1;
  if (file) {
    int32_t asks = 0;
    if (qb_get(step_obj, QB_StepCheckpoint, &asks) != 0)
      return -1;
    if ((asks != 0) != (ckpt_ev_set != 0))
      sayMessage(1, rinq_cat, 188);
  }
  pm_putenv("BEXLA_STEP_ID", id != nullptr ? id : "");
  sayMessage(0, rinq_cat, 381, qb_lib_name(), id != nullptr ? id : "");
  return 0;
}

// Steps 8 to 12 of a try: the request placed and answered. 0 or -1.
int place_request(int nprocs)
{
  if (!retry_wait && set_number(step_obj, QB_StepNoWait, 1) != 0)
    return -1;
  if (!using_pools) {
    for (int t = 0; t < nprocs; ++t) {
      sayMessage(0, rinq_cat, 119, "Host", nodes[t].host, t);
      if (set_item(step_obj, QB_StepHostName, nodes[t].host) != 0)
        return -1;
    }
  }
  void* err = nullptr;
  if (QB_CALL(qb_parse_verify, mgmt_obj, job_obj, &err) != 0) {
    sayMessage(2, rinq_cat, 399);
    return -1;
  }
  if (getenv("QBAPIERRORMSGS") == nullptr && set_number(mgmt_obj, QB_ErrorItem, 0) != 0)
    return -1;
  if (QB_CALL(qb_request, mgmt_obj, job_obj) != 0) {
    sayMessage(2, rinq_cat, 363);
    return -1;
  }
  debug_stamped(4, "%s Calling qb_event()...");
  int status = 0;
  const int rc = QB_CALL(qb_event, mgmt_obj, 0, &job_obj, &status);
  char stamp[32];
  _sayDebug_noX(4, "%s Return code from qb_event() was %d", formTime(stamp, sizeof stamp), rc);
  if (rc == 1) {
    sayMessage(2, rinq_cat, 166);
    return -1;
  }
  if (rc != 0) {
    sayMessage(2, rinq_cat, 364);
    return -1;
  }
  return 0;
}

// The step allocated: 0 or -1.
int take_allocation(int nprocs)
{
  const bool save_job = ckpt_ev_set && !rum;
  if (save_job) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/.rinq.%d.qbjobfile", static_cast<int>(getpid()));
    pm_putenv("MP_I_QBJOBFILE", path);
    // The library writes the file; a stale one of that name goes first.
    unlink(path);
    void* err = nullptr;
    if (QB_CALL(qb_set_job_info, QB_INTERFACE_VERSION, mgmt_obj, path, job_obj, &err) != 0) {
      sayMessage(2, rinq_cat, 779, "set");
      return -1;
    }
  }
  const int rc = read_back();
  debug_stamped(4, "%s Return for get_job_info()");
  if (rc != 0)
    return -1;
  return save_job ? write_scheduler_state(nprocs) : 0;
}

int interactive_allocate(int* nprocs)
{
  const int tries = std::max(1, mp_retrycount);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (init_job() != 0)
      return -1;
    if (rum)
      return restart_job();
    if (prepare_request() != 0 || place_request(*nprocs) != 0)
      return -1;
    int32_t state = 0;
    if (first_step() != 0 || qb_get(step_obj, QB_StepState, &state) != 0)
      return -1;
    char stamp[32];
    _sayDebug_noX(4, "%s State returned for QB_StepState was %d", formTime(stamp, sizeof stamp),
                  state);
    if (state == QB_STATE_ALLOCATED)
      return take_allocation(*nprocs);
    if (state == QB_STATE_RETRY) {
      if (mp_retry < 1)
        break;
      // The wait follows the last try too, as the scheduler expects.
      sayMessage(2, rinq_cat, 124, mp_retry);
      sleep(static_cast<unsigned>(mp_retry));
    }
  }
  notrun = 1;
  int32_t reason = 0;
  if (qb_get(step_obj, QB_StepReason, &reason) == 0)
    sayMessage(2, rinq_cat, 366, qb_lib_name(), reason);
  return -1;
}

} // namespace

const char* qb_item_name(int32_t item)
{
  for (const ItemName& n : item_names)
    if (n.item == item)
      return n.name;
  return "QB_?";
}

const char* qb_lib_name() { return rmlib_named() ? getenv("MP_RMLIB") : "Bexla"; }

int pm_qb_parse_version(const char* text, bool rmlib, QbLevels* out)
{
  *out = QbLevels{};
  if (text == nullptr)
    return -1;
  if (rmlib) {
    if (strcmp(text, QB_RMLIB_VERSION) != 0)
      return -1;
    *out = {3, 3, 1, true, true, true, false};
    return 0;
  }
  int parts[3] = {0, 0, 0};
  const char* p = text;
  for (int i = 0; i < 3 && *p != '\0'; ++i) {
    parts[i] = atoi(p);
    p = strchr(p, '.');
    if (p == nullptr)
      break;
    ++p;
  }
  const int major = parts[0], release = parts[1], level = parts[2];
  // Both must be low: the library's own rule, kept as it is.
  if (major < 3 && release < 2)
    return -1;
  out->major = major;
  out->release = release;
  out->level = level;
  out->v3_2 = major > 3 || (major == 3 && release > 1);
  out->v3_3 = major > 3 || (major == 3 && release > 2);
  out->v3_3_1 =
      major > 3 || (major == 3 && release > 3) || (major == 3 && release == 3 && level > 0);
  out->v3_4_2 =
      major > 3 || (major == 3 && release > 4) || (major == 3 && release == 4 && level > 1);
  return 0;
}

bool pm_qb_skips_continue_window() { return mp_batch && qb_levels.v3_3; }

int qb_get(void* obj, int32_t item, void* result)
{
  const int rc = QB_CALL(qb_get_data, obj, item, result);
  if (rc != 0)
    sayMessage(2, rinq_cat, 157, rc, static_cast<int>(item));
  return rc;
}

int get_dlsym_info()
{
  for (const char* name : resolution_order) {
    const auto slot =
        std::find_if(std::begin(qb_dlsym_names), std::end(qb_dlsym_names),
                     [&](const char* n) { return n != nullptr && strcmp(n, name) == 0; });
    void* entry = dlsym(qb_funcs, name);
    if (entry == nullptr) {
      sayMessage(2, rinq_cat, 11, name);
      return -1;
    }
    qb_dlsyms[slot - std::begin(qb_dlsym_names)] = entry;
  }
  return 0;
}

int pm_qb_allocate(int* nprocs)
{
  if (rum) {
    char path[64];
    snprintf(path, sizeof path, PM_CKPT_MARKER_QB, snav_jobid);
    const int fd = pm_create_fixed_file(path, 0644);
    if (fd >= 0)
      close(fd);
    else
      sayMessage(1, rinq_cat, 16, path);
  }
  _sayDebug_noX(1, "node allocation strategy = %d", alloc_mode);
  if (load_library() != 0)
    return -1;
  return mp_batch ? batch_allocate() : interactive_allocate(nprocs);
}

bool pm_qb_loaded() { return qb_session == QbSession::loaded; }

int pm_qb_close()
{
  if (qb_session != QbSession::loaded)
    return 0;
  qb_session = QbSession::closed;
  return QB_CALL(qb_close, mgmt_obj);
}

int pm_qb_reason(int* value, int* item)
{
  *item = QB_StepReason;
  *value = 0;
  if (qb_funcs == nullptr)
    return -1;
  int32_t v = 0;
  const int rc = QB_CALL(qb_get_data, step_obj, QB_StepReason, &v);
  *value = v;
  return rc;
}

void pm_qb_hand_over() { qb_session = QbSession::handed_over; }

void pm_qb_unload()
{
  if (qb_funcs == nullptr)
    return;
  if (qb_session != QbSession::handed_over && mgmt_obj != nullptr)
    QB_CALL(qb_deallocate_job, mgmt_obj);
  drop_library();
  mgmt_obj = job_obj = step_obj = nullptr;
}
