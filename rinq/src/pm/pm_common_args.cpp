// The launcher's flag parser: one walk over the command line, then one
// pass over the environment, both driven by the rows of
// pm_common_args_table.cpp.
//
// A flag takes the next word as its value, whatever that word begins with;
// both are removed from argv (the launcher always asks for removal) and the
// value is exported as the flag's variable, so that the daemons, which get
// the launcher's whole environment, and the tasks see it. Exports happen as
// flags are met, so a later flag overrides an earlier one and the
// environment rows that are read always see what a flag exported. Every bad
// value is reported and counted and the parse goes on, so one run shows
// every mistake; only a few rows end the parse at once.
#include "pm_common_args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_args_table.h"
#include "pm_common_paths.h"

MsgCatalog* rinq_cat = nullptr;

int mp_procs = 1;
int procs_set = 0;
int mp_infolevel = 1;
// The text defaults are string literals with const cast away: they must be neither written through
// nor freed.
char* mp_hostfile = const_cast<char*>("./host.list");
int mp_retry = 0;
int retry_wait = 0;
int mp_retrycount = 0;
int mp_resd = -1;
int mp_batch = 0;
char* mp_ozulib = const_cast<char*>("ip");
int ozulib_set = 0;
char* mp_ozudevice = const_cast<char*>("eth0");
int ozudevice_set = 0;
int mp_newjob = 0;
int mp_vaskdlog = 0;
char* mp_savehostfile = nullptr;
char* mp_cmdfile = nullptr;
int mp_stdoutmode = PM_IO_UNORDERED;
int mp_stdinmode = PM_STDIN_ALL;
int mp_labelio = 0;
char* mp_ozulibpath = const_cast<char*>("");
int mp_pgmmodel = 1;
char* mp_rmpoolname = nullptr;
int mp_cpu_use = 0;
int mp_adapter_use = 0;
int mp_pulse = 600;
int mp_msg_api = 1;
int msg_api_set = 0;
char* mp_instances = nullptr;
int instances_set = 0;
int mp_mcm_list_used = PM_NOT_GIVEN;
int mp_nodes = PM_NOT_GIVEN;
int mp_tasks_per_node = PM_NOT_GIVEN;
int mp_rdma_count_mpi = PM_NOT_GIVEN;
int mp_rdma_count_klep = PM_NOT_GIVEN;
char* mp_devtype = nullptr;
int mp_use_bulk_xfer = 0;
char* mp_qbfile = nullptr;
char* mp_save_qbfile = nullptr;
char* mp_physnet = nullptr;
char* mp_ionodefile = nullptr;
int mp_noarglist = 0;
char* mp_coredir = const_cast<char*>("coredir");
char* mp_profdir = const_cast<char*>("profdir");

// The array size is fixed by MPI_ENV_VARS_COUNT: a surplus name does not compile, but a shortfall
// would leave null pointers at the end, so change the count together with the list.
const char* const mpi_env_vars[MPI_ENV_VARS_COUNT] = {
    "MP_ADAPTER_USE",
    "MP_BUFFER_MEM",
    "MP_CCL_TIMING",
    "MP_CLOCK_SOURCE",
    "MP_CMDFILE",
    "MP_COREDIR",
    "MP_COREFILE_FORMAT",
    "MP_CPU_USE",
    "MP_CSS_INTERRUPT",
    "MP_DEVICE_OVERRIDE",
    "MP_DEBUG_INITIAL_STOP",
    "MP_EAGER_LIMIT",
    "MP_OZUDEVELOP",
    "MP_OZUDEVICE",
    "MP_OZULIB",
    "MP_OZULIBPATH",
    "MP_FENCE",
    "MP_HINTS_FILTERED",
    "MP_HOSTFILE",
    "MP_INFOLEVEL",
    "MP_INTRDELAY",
    "MP_IONODEFILE",
    "MP_IO_BUFFER_SIZE",
    "MP_IO_ERRLOG",
    "MP_ISATTY_STDERR",
    "MP_ISATTY_STDIN",
    "MP_ISATTY_STDOUT",
    "MP_LABELIO",
    "MP_QBFILE",
    "MP_MSG_API",
    "MP_NEWJOB",
    "MP_NOARGLIST",
    "MP_NODES",
    "MP_PGMMODEL",
    "MP_VASKDLOG",
    "MP_POLLING_INTERVAL",
    "MP_PROCS",
    "MP_PULSE",
    "MP_RESD",
    "MP_RETRY",
    "MP_RETRYCOUNT",
    "MP_RMPOOL",
    "MP_SAVEHOSTFILE",
    "MP_SAVE_QBFILE",
    "MP_SHARED_MEMORY",
    "MP_SINGLE_THREAD",
    "MP_STDINMODE",
    "MP_STDOUTMODE",
    "MP_TASKS_PER_NODE",
    "MP_THREAD_STACKSIZE",
    "MP_TIMEOUT",
    "MP_USE_FLOW_CONTROL",
    "MP_WAIT_MODE",
    "MP_DBXPROMPTMOD",
    "MP_VASKDSUFFIX",
    "MP_PRIORITY",
    "MP_CKPTFILE",
    "MP_CKPTDIR",
    "MP_CKPTDIR_PERTASK",
    "MP_COREFILE_SIGTERM",
    "MP_REMOTEDIR",
    "MP_YOR",
    "MP_HPF",
    "MP_PREFIX",
    "MP_RETRANSMIT_INTERVAL",
    "MP_PIPE_SIZE",
    "MP_SHM_CC",
    "MP_VERBOSE",
    "MP_INSTANCES",
    "MP_ACK_THRESH",
    "MP_UDP_PACKET_SIZE",
    "MP_STATISTICS",
    "MP_USE_BULK_XFER",
    "MP_USE_ISFIFO",
    "MP_KLEP_TRACE_LEVEL",
    "MP_BULK_MIN_MSG_SIZE",
    "MP_MPI_VERYLARGE_MSG_THRESH",
    "MP_KLEP_VERYLARGE_MSG_THRESH",
    "MP_DEBUG_NOTIMEOUT",
    "MP_REXMIT_BUF_SIZE",
    "MP_REXMIT_BUF_CNT",
    "MP_PRINTENV",
    "MP_RDMA_COUNT",
    "MP_RCXT_BLKS",
    "MP_TASK_AFFINITY",
    "MP_RMLIB",
    "MP_BYTECOUNT",
    "MP_MSG_ENVELOPE_BUF",
    "MP_CC_SCRATCH_BUF",
    "MP_PRIORITY_LOG",
    "MP_PRIORITY_NTP",
    "MP_DEVTYPE",
    "MP_BULK_XFER_CHUNK_SIZE",
    "MP_BULK_XFER_RECV_CONN",
    "MP_COMPILER",
    "MP_PHYSNET",
    "MP_PROFDIR",
    "MP_TLP_REQUIRED",
    "MP_PRIORITY_LOG_NAME",
    "MP_PRIORITY_LOG_DIR",
    "MP_VASKDLOG_DIR",
};

namespace {

// Prints message n with as many of the texts a, b as its row in
// msg_kinds.h takes; every argument of these messages is a text, so an
// empty text where the message takes none is simply left out.
void say_texts(unsigned severity, int n, const char* a, const char* b)
{
  const char* kinds = msg_kinds(n);
  const MsgArg args[2] = {MsgArg(a != nullptr ? a : ""), MsgArg(b != nullptr ? b : "")};
  const int count = kinds != nullptr ? static_cast<int>(strlen(kinds)) : 0;
  sayMessageArgs(severity, rinq_cat, n, args, count > 2 ? 2 : count);
}

// Yes/no: 1 YES, 0 NO, -1 neither.
int yes_no(const char* text)
{
  // Only the first three characters count, and the fourth byte stays the terminator. "yes" and
  // "Yesterday" both give 1 and "no" gives 0, while "none" becomes "NON" and gives -1.
  char head[4] = {0, 0, 0, 0};
  for (int i = 0; i < 3 && text[i] != '\0'; ++i)
    head[i] = text[i];
  uppers(head);
  if (strcmp(head, "YES") == 0)
    return 1;
  if (strcmp(head, "NO") == 0)
    return 0;
  return -1;
}

std::string upper_copy(const char* text)
{
  std::string s(text);
  uppers(s.data());
  return s;
}

} // namespace

// Steps over one word. On removal the later words move down, so position already names the next
// word; otherwise position advances. Either way left drops by one, and position + left is the
// resulting argument count. last stays at the original count, so the null after the last argument
// is moved down too: {prog, -x, 4, a.out, null} becomes {prog, a.out, null, null, null} after two
// removals at position 1.
void pm_delete_arg(int remove, int* position, int* left, int* last, char** argv)
{
  if (remove) {
    for (int i = *position; i < *last; ++i)
      argv[i] = argv[i + 1];
  } else {
    ++*position;
  }
  --*left;
}

// Accepts an optional sign followed by decimal digits and nothing else, not even blanks. value is
// written only on success.
bool pm_int_form(const char* text, int* value)
{
  const char* p = text;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-')
    ++p;
  if (*p == '\0')
    return false;
  long long n = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    n = n * 10 + (*p - '0');
    // One more than INT_MAX is let through here because the smallest int has that magnitude; the
    // range test after the sign is applied rejects it when positive. Stopping this early also
    // keeps n from overflowing on long input.
    if (n > static_cast<long long>(INT_MAX) + 1)
      return false;
  }
  if (negative)
    n = -n;
  if (n > INT_MAX || n < INT_MIN)
    return false;
  *value = static_cast<int>(n);
  return true;
}

int pm_check_int(const char* text, int min, int max, int* value, int message, const char* a1,
                 const char* a2)
{
  int v = 0;
  const bool form = pm_int_form(text, &v);
  // A well-formed number is stored even when it is out of range; only the return value tells the
  // caller. Malformed text leaves the setting as it was.
  if (form && value != nullptr)
    *value = v;
  if (form && v >= min && v <= max)
    return 0;
  // A message number of -1 makes the check silent; the result is still 1.
  if (message != -1)
    say_texts(2, message, a1, a2);
  return 1;
}

int pm_getCL_int(const char* text, int min, int max, int* value, int* given, const char* name,
                 int message, const char* a1, const char* a2)
{
  const int rc = pm_check_int(text, min, max, value, message, a1, a2);
  // The text is exported as typed, not rebuilt from the number: "+4" stays "+4". A bad value is
  // not exported, yet the flag still counts as given.
  if (rc == 0 && name != nullptr)
    pm_putenv(name, text);
  if (given != nullptr)
    *given = 1;
  return rc;
}

int pm_check_bool(const char* text, int* value, char** copy, int message, const char* a1,
                  const char* a2)
{
  const int v = yes_no(text);
  if (v < 0) {
    if (message != -1)
      say_texts(2, message, a1, a2);
    return 1;
  }
  if (value != nullptr)
    *value = v;
  if (copy != nullptr)
    pm_store_EV(v ? "YES" : "NO", copy);
  return 0;
}

int pm_getCL_bool(const char* text, char** text_out, int* value, const char* name, int* given,
                  int message, const char* a1, const char* a2)
{
  if (given != nullptr)
    *given = 1;
  const int rc = pm_check_bool(text, value, text_out, message, a1, a2);
  // rc is 0 only when the text was recognised, so yes_no cannot give -1 here, which would count as
  // true. The variable gets the full upper-case word: "yes" is exported as "YES".
  if (rc == 0 && name != nullptr)
    pm_putenv(name, yes_no(text) ? "YES" : "NO");
  return rc;
}

// The previous pointer is dropped without being freed, since it may be one of the string literal
// defaults.
void pm_store_EV(const char* text, char** copy) { *copy = pm_strdup(text); }

// ---- Row machinery ----

const PmMsg& pm_args_msg(const PmArgRow& r, const PmArgUse& u)
{
  return u.env ? r.env_msg : r.flag_msg;
}

namespace {

// Both texts start out empty, so a message that uses fewer than two never receives a null pointer.
void texts_of(const PmMsg& m, const PmArgUse& u, const char* value, const char** a,
              const char** b)
{
  *a = "";
  *b = "";
  switch (m.args) {
  case PM_MA_NONE:
    break;
  case PM_MA_VALUE:
    *a = value;
    break;
  case PM_MA_NAME:
    *a = u.name;
    break;
  case PM_MA_NAME_VALUE:
    *a = u.name;
    *b = value;
    break;
  case PM_MA_LITERAL_VALUE:
    *a = m.literal;
    *b = value;
    break;
  }
}

} // namespace

// Message number 0 means the row has nothing to say, and then no error is counted either. Severity
// 2 and above adds to u.errors; a lower severity only prints.
void pm_args_say(const PmMsg& m, PmArgUse& u, const char* value)
{
  if (m.number == 0)
    return;
  const char* a;
  const char* b;
  texts_of(m, u, value, &a, &b);
  say_texts(m.severity, m.number, a, b);
  if (m.severity >= 2)
    ++u.errors;
}

// The flag and its first value are already consumed when a row is handled, so this is the word
// after them. For an environment value argv and left are both null; argv must be tested first.
char* pm_args_peek(PmArgUse& u)
{
  if (u.argv == nullptr || *u.left <= 0)
    return nullptr;
  return u.argv[*u.position];
}

char* pm_args_take(PmArgUse& u)
{
  char* w = pm_args_peek(u);
  // The word is fetched before this call because a removal overwrites its slot.
  if (w != nullptr)
    pm_delete_arg(u.remove, u.position, u.left, u.last, u.argv);
  return w;
}

namespace {

void export_text(const PmArgRow& r, const char* text, const char* upper, bool valid)
{
  if (r.var == nullptr)
    return;
  switch (r.exported) {
  case PM_X_VALID:
    if (valid)
      pm_putenv(r.var, text);
    break;
  case PM_X_ALWAYS:
    pm_putenv(r.var, text);
    break;
  case PM_X_UPPER_VALID:
    if (valid)
      pm_putenv(r.var, upper);
    break;
  case PM_X_UPPER_ALWAYS:
    pm_putenv(r.var, upper);
    break;
  // Nothing to do for PM_X_YESNO: handle_bool exports those through pm_getCL_bool.
  case PM_X_YESNO:
  case PM_X_NONE:
    break;
  }
}

// The words are compared with upper-case text, so a row's keywords must be in upper case to be
// found.
const PmKeyword* find_keyword(const PmArgRow& r, const char* upper)
{
  for (int i = 0; i < r.nkeywords; ++i)
    if (strcmp(r.keywords[i].word, upper) == 0)
      return &r.keywords[i];
  return nullptr;
}

// Whether the value stands for no value at all. An environment value qualifies only if the row has
// PM_R_ENV_NONE, and "NULL" must match in exact case.
bool means_none(const PmArgRow& r, const PmArgUse& u)
{
  if (u.env && (r.bits & PM_R_ENV_NONE) == 0)
    return false;
  return ((r.bits & PM_R_NULL_NONE) != 0 && strcmp(u.value, "NULL") == 0) ||
         ((r.bits & PM_R_EMPTY_NONE) != 0 && u.value[0] == '\0');
}

void handle_int(const PmArgRow& r, PmArgUse& u)
{
  const PmMsg& m = pm_args_msg(r, u);
  const char* a;
  const char* b;
  texts_of(m, u, u.value, &a, &b);
  int rc;
  // pm_getCL_int both exports a valid value and marks the flag as given. The other export modes,
  // and environment values, go through the plain check, so marking and exporting are done
  // separately there.
  if (!u.env && r.exported == PM_X_VALID) {
    rc = pm_getCL_int(u.value, r.lo, r.hi, r.setting, r.given, r.var, m.number, a, b);
  } else {
    rc = pm_check_int(u.value, r.lo, r.hi, r.setting, m.number, a, b);
    if (r.given != nullptr)
      *r.given = 1;
    if (!u.env)
      export_text(r, u.value, u.value, rc == 0);
  }
  // The check functions print without counting, so their result is added here. Rows that report
  // through pm_args_say are counted there and must not be added again.
  u.errors += rc;
}

void handle_bool(const PmArgRow& r, PmArgUse& u)
{
  const PmMsg& m = pm_args_msg(r, u);
  const char* a;
  const char* b;
  texts_of(m, u, u.value, &a, &b);
  int rc;
  // Only a flag marks given and exports the YES or NO word. An environment value just sets the
  // setting, and its variable keeps the spelling it had.
  if (!u.env)
    rc = pm_getCL_bool(u.value, nullptr, r.setting, r.exported == PM_X_YESNO ? r.var : nullptr,
                       r.given, m.number, a, b);
  else
    rc = pm_check_bool(u.value, r.setting, nullptr, m.number, a, b);
  u.errors += rc;
}

void handle_text(const PmArgRow& r, PmArgUse& u)
{
  if (r.given != nullptr)
    *r.given = 1;
  const bool none = means_none(r, u);
  // A word outside the list is reported but still stored and exported below. Unlike
  // handle_keyword, this comparison is against the text as typed.
  if (!none && r.nkeywords > 0) {
    bool expected = false;
    for (int i = 0; i < r.nkeywords; ++i)
      expected = expected || strcmp(r.keywords[i].word, u.value) == 0;
    if (!expected)
      pm_args_say(pm_args_msg(r, u), u, u.value);
  }
  if (r.text != nullptr) {
    // A value meaning none clears the setting to null, and the export below is skipped.
    if (none)
      *r.text = nullptr;
    else
      pm_store_EV(u.value, r.text);
  }
  if (!u.env && !none)
    export_text(r, u.value, u.value, true);
}

void handle_keyword(const PmArgRow& r, PmArgUse& u)
{
  const std::string up = upper_copy(u.value);
  const bool upper_row = r.exported == PM_X_UPPER_VALID || r.exported == PM_X_UPPER_ALWAYS ||
                         (u.env && (r.bits & PM_R_ENV_UPPER) != 0);
  if (r.given != nullptr)
    *r.given = 1;
  bool valid = true;
  // Keywords come first; a number is tried only when no keyword matches and the row has
  // PM_R_NUMBER. An out-of-range number is stored but leaves valid false.
  if (const PmKeyword* k = find_keyword(r, up.c_str())) {
    if (r.setting != nullptr)
      *r.setting = k->value;
  } else if ((r.bits & PM_R_NUMBER) != 0) {
    int v = 0;
    const bool form = pm_int_form(u.value, &v);
    if (form && r.setting != nullptr)
      *r.setting = v;
    valid = form && v >= r.lo && v <= r.hi;
  } else {
    valid = false;
  }
  if (!valid) {
    pm_args_say(pm_args_msg(r, u), u, u.value);
    // Only a flag can end the parse; the same bad value from the environment is reported and the
    // pass goes on.
    if (!u.env && (r.bits & PM_R_FATAL) != 0)
      u.fatal = true;
  }
  // The text is kept even when invalid, in upper case if the row exports upper case or asks for it
  // from the environment, otherwise as typed.
  if (r.text != nullptr)
    pm_store_EV(upper_row ? up.c_str() : u.value, r.text);
  if (!u.env)
    export_text(r, u.value, up.c_str(), valid);
}

void handle_letter(const PmArgRow& r, PmArgUse& u)
{
  const char first = static_cast<char>(toupper(static_cast<unsigned char>(u.value[0])));
  for (int i = 0; i < r.nkeywords; ++i) {
    // The first letter decides, in either case: "queue" picks the first keyword beginning with Q.
    // The test for a null character keeps an empty value from matching an empty keyword.
    if (r.keywords[i].word[0] == first && first != '\0') {
      *r.setting = r.keywords[i].value;
      if (!u.env)
        export_text(r, u.value, u.value, true);
      return;
    }
  }
  pm_args_say(pm_args_msg(r, u), u, u.value);
}

void handle_row(const PmArgRow& r, PmArgUse& u)
{
  // value points at what getenv returned, so this changes the environment entry itself, and
  // processes started later inherit the upper-case form.
  if (u.env && (r.bits & PM_R_ENV_UPPER) != 0)
    uppers(u.value);
  switch (r.kind) {
  case PM_K_INT:
    handle_int(r, u);
    break;
  case PM_K_BOOL:
    handle_bool(r, u);
    break;
  case PM_K_TEXT:
    handle_text(r, u);
    break;
  case PM_K_KEYWORD:
    handle_keyword(r, u);
    break;
  case PM_K_LETTER:
    handle_letter(r, u);
    break;
  // The parser has already consumed the flag and its value, so leaving them unused is all there is
  // to do.
  case PM_K_SWALLOW:
    break;
  case PM_K_SPECIAL:
    r.special(r, u);
    break;
  }
}

int find_flag(const char* word)
{
  for (int i = 0; i < pm_arg_row_count; ++i) {
    const PmArgRow& r = pm_arg_rows[i];
    if ((r.flag != nullptr && strcmp(r.flag, word) == 0) ||
        (r.alias != nullptr && strcmp(r.alias, word) == 0))
      return i;
  }
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// Returns 0 when all is well, -1 when errors were counted, and 1 when a row ended the parse at
// once. Before the walk, MP_NOARGLIST and MP_FENCE decide whether flags are recognised at all;
// with recognition off the words are kept, but the environment pass still runs. argc is updated
// before the environment is read.
int pm_parse_args(int* argc, char** argv, int remove)
{
  int errors = 0;
  const bool in_task = getenv("MP_CHILD") != nullptr;
  std::vector<bool> given(static_cast<size_t>(pm_arg_row_count), false);

  bool parsing = true;
  if (const char* v = getenv("MP_NOARGLIST")) {
    if (pm_check_bool(v, &mp_noarglist, nullptr, 137, "", "") != 0)
      ++errors;
    else if (mp_noarglist)
      parsing = false;
  }
  // An empty fence would match, and so remove, an empty program argument.
  std::string fence;
  bool fenced = false;
  if (const char* v = getenv("MP_FENCE")) {
    // A fence that begins with a blank switches flag recognition off. This is the value exported
    // below once the fence word is met, so a later parse under that environment leaves the
    // arguments alone.
    if (is_blank(v[0]))
      parsing = false;
    else if (v[0] != '\0') {
      fence = v;
      fenced = true;
    }
  }

  if (*argc == 2 && strcmp(argv[1], "-v") == 0) {
    // Buffered output is written first so that it appears ahead of what the started program
    // prints.
    fflush(nullptr);
    if (system(PM_KAVRPMS_PROGRAM) == -1)
      _sayDebug_noX(1, "cannot run %s", PM_KAVRPMS_PROGRAM);
    exit(0);
  }

  int pos = 1;
  int left = *argc - 1;
  int last = *argc;
  while (left > 0) {
    char* word = argv[pos];
    if (parsing && fenced && fence == word) {
      pm_delete_arg(remove, &pos, &left, &last, argv);
      parsing = false;
      pm_putenv("MP_FENCE", " ");
      continue;
    }
    const int idx = parsing && word[0] == '-' ? find_flag(word) : -1;
    if (idx < 0) {
      // Words that are not flags are kept whatever remove says, hence the 0.
      pm_delete_arg(0, &pos, &left, &last, argv);
      continue;
    }
    pm_delete_arg(remove, &pos, &left, &last, argv);
    // The last word was a flag with no value behind it. It is already consumed, so position and
    // left still give the right count after the break.
    if (left == 0) {
      sayMessage(2, rinq_cat, 83, word);
      ++errors;
      break;
    }
    // The pointer is saved before the next call, which may overwrite its slot.
    char* value = argv[pos];
    pm_delete_arg(remove, &pos, &left, &last, argv);
    const PmArgRow& r = pm_arg_rows[idx];
    // Within a task such a flag is consumed with a warning but not applied. It is not marked as
    // given, so its environment row is not skipped on that account.
    if (in_task && r.task_warning != 0) {
      say_texts(1, r.task_warning, value, nullptr);
      continue;
    }
    // Marked before the value is checked, so a bad value counts as given too.
    given[static_cast<size_t>(idx)] = true;
    PmArgUse u{word, value, false, argv, &pos, &left, &last, remove};
    handle_row(r, u);
    errors += u.errors;
    // Words not yet read stay in argv and are counted: position 1 with 2 left gives an argc of 3.
    if (u.fatal) {
      *argc = pos + left;
      return 1;
    }
  }
  *argc = pos + left;

  for (int i = 0; i < pm_env_order_count; ++i) {
    const int idx = pm_env_order[i];
    const PmArgRow& r = pm_arg_rows[idx];
    // Rows without PM_R_ENV_UNLESS_GIVEN are read again even after their flag, and then see the
    // variable as the flag left it.
    if ((r.bits & PM_R_ENV_UNLESS_GIVEN) != 0 && given[static_cast<size_t>(idx)])
      continue;
    if ((r.bits & PM_R_NOT_IN_TASK) != 0 && in_task)
      continue;
    char* value = getenv(r.var);
    // For these rows an empty variable is treated as unset, so the row's unset_export can replace
    // it.
    if (value != nullptr && (r.bits & PM_R_EMPTY_UNSET) != 0 && value[0] == '\0')
      value = nullptr;
    if (value == nullptr) {
      if (r.unset_export != nullptr)
        pm_putenv(r.var, r.unset_export);
      continue;
    }
    // The null argv makes pm_args_peek and pm_args_take return null, as an environment value has
    // no words after it.
    PmArgUse u{r.var, value, true, nullptr, nullptr, nullptr, nullptr, remove};
    handle_row(r, u);
    errors += u.errors;
    if (u.fatal)
      return 1;
  }
  return errors > 0 ? -1 : 0;
}
