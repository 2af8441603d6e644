// The rows of the launcher's flags and MP_ variables, the order of the
// environment pass, and the handlers of the values that are lists, sizes or
// stop the parse.
#include "pm_common_args_table.h"

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pm_common.h"

namespace {

// ---- Messages ----
constexpr PmMsg err(int n) { return {static_cast<int16_t>(n), 2, PM_MA_NONE, nullptr}; }
// The message takes one text, the value as the user wrote it; fits() below counts this style as
// one argument.
constexpr PmMsg err_value(int n) { return {static_cast<int16_t>(n), 2, PM_MA_VALUE, nullptr}; }
// Also one text, but the setting's name instead of its value, for messages that say which variable
// is wrong and not what it held.
constexpr PmMsg err_name(int n) { return {static_cast<int16_t>(n), 2, PM_MA_NAME, nullptr}; }
constexpr PmMsg err_name_value(int n) { return {static_cast<int16_t>(n), 2, PM_MA_NAME_VALUE, nullptr}; }
// For flag messages whose first text must be a fixed word rather than the row's own name. Only the
// pointer is kept, so pass a string literal; fits() refuses this style with a null literal.
constexpr PmMsg err_literal(int n, const char* literal)
{
  return {static_cast<int16_t>(n), 2, PM_MA_LITERAL_VALUE, literal};
}
// Differs from err_value only in the severity, 1 instead of 2. The rows whose bad values are
// merely warned about (-ozulib, -cpu_use, -adapter_use) use it for both the flag and the variable.
constexpr PmMsg warn_value(int n) { return {static_cast<int16_t>(n), 1, PM_MA_VALUE, nullptr}; }

// The general "bad value for this setting" message of most rows, with two texts: the name, then
// the value.
constexpr PmMsg E309 = err_name_value(309);

// The handlers print the messages from here to corefile_format_empty directly instead of through a
// row's flag_msg or env_msg. rows_sound therefore lists them by hand, and a message added here
// must be added there too.
constexpr PmMsg io_size_too_big_flag = err_literal(309, "io_buffer_size");
constexpr PmMsg io_size_too_big_env = E309;
constexpr PmMsg io_size_malformed_flag = err_value(92);
constexpr PmMsg io_size_malformed_env = err_name(103);
constexpr PmMsg io_size_range_flag = err_value(91);
constexpr PmMsg io_size_range_env = err_name(102);
constexpr PmMsg corefile_format_set = err_value(20);
constexpr PmMsg corefile_format_empty = err_literal(309, "corefile_format");

// 128 * 1024 * 1024, so "128M" is the largest accepted size and "129M" (135266304) is refused.
constexpr int32_t IO_BUFFER_SIZE_MAX = 134217728;

// ---- Small text helpers ----
std::string upper_copy(const char* text)
{
  // Works on a copy because uppers changes its text in place, and callers still need the original
  // spelling for messages and exports. text must not be null.
  std::string s(text);
  uppers(s.data());
  return s;
}

// Strips blanks and tabs at both ends and leaves inner ones: " 3 " gives "3". The handlers here
// trim variable values and not command-line words.
std::string trim(const std::string& s)
{
  const size_t b = s.find_first_not_of(" \t");
  // A text of blanks only has no first character to keep; without this return, substr would be
  // asked to start at npos and would throw.
  if (b == std::string::npos)
    return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Keeps empty elements: "a,,b," gives "a", "", "b", "". The result has one element more than the
// text has commas, so it is never empty, and a text with a comma has an element [1]. task_affinity
// and rdma_count index it on that ground.
std::vector<std::string> split_commas(const std::string& s)
{
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t c = s.find(',', start);
    // substr takes a length, not an end position, hence c - start; the last element runs to the
    // end of the text.
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos)
      return out;
    start = c + 1;
  }
}

// Checks an integer into *into (stored whenever its form is right) and
// reports text with the row's message when it fails.
bool check_into(const PmArgRow& r, PmArgUse& u, const std::string& text, int lo, int hi,
                int* into)
{
  // Message -1 keeps pm_check_int quiet, so that the failure is reported below with the flag's or
  // the variable's own message. A number of the right form but outside lo..hi is reported and
  // still stored in *into.
  if (pm_check_int(text.c_str(), lo, hi, into, -1, nullptr, nullptr) == 0)
    return true;
  // Names the piece that failed, which in a list is one element and not the whole of u.value.
  pm_args_say(pm_args_msg(r, u), u, text.c_str());
  return false;
}

// ---- Handlers ----

// An integer, or "wait" in any case: wait for the scheduler.
void retry(const PmArgRow& r, PmArgUse& u)
{
  // The word sets both globals, so that later code can test either retry_wait or the PM_RETRY_WAIT
  // marker in mp_retry.
  if (upper_copy(u.value) == "WAIT") {
    retry_wait = 1;
    mp_retry = PM_RETRY_WAIT;
    return;
  }
  // The lower bound is the value of PM_RETRY_WAIT itself. Writing that number passes the check and
  // stores the same mp_retry, but only the word sets retry_wait.
  check_into(r, u, u.value, -9999999, INT_MAX, &mp_retry);
}

// A keyword, or an integer from -1 on, or a comma list of such integers.
// The value is one word: a list never reaches into the following words,
// which belong to the program.
void task_affinity(const PmArgRow& r, PmArgUse& u)
{
  // Upper case, because they are compared with the upper-cased copy of the value.
  static constexpr std::string_view keywords[] = {"QEL", "MCM", "CORE", "CPU"};
  // Blanks around the value are forgiven in the variable only; on the command line " MCM" is not a
  // keyword.
  const std::string value = u.env ? trim(u.value) : std::string(u.value);
  const std::string up = upper_copy(value.c_str());
  bool keyword = false;
  for (std::string_view k : keywords)
    keyword = keyword || up == k;
  // A keyword needs no check and leaves mp_mcm_list_used alone; the launcher sees it only as the
  // text in the variable.
  if (!keyword) {
    // Receives each parsed number and is then dropped: only the validity of the numbers matters
    // here, and the affinity itself travels as text.
    int v = 0;
    bool valid = true;
    if (value.find(',') == std::string::npos) {
      // The form alone marks the value as a number, before the range is judged: "-5" sets
      // mp_mcm_list_used and is then refused below for being under -1.
      if (pm_int_form(value.c_str(), &v))
        mp_mcm_list_used = 1;
      valid = pm_check_int(value.c_str(), -1, INT_MAX, &v, -1, nullptr, nullptr) == 0;
    } else {
      // A comma is enough to make the value a list, even if its elements turn out to be wrong.
      mp_mcm_list_used = 1;
      const std::vector<std::string> elements = split_commas(value);
      // elements[1] exists in the branch below because the value is known to hold a comma.
      if (u.env) {
        // Only the second element is judged.
        valid = pm_check_int(trim(elements[1]).c_str(), -1, INT_MAX, &v, -1, nullptr, nullptr) == 0;
      } else {
        // Once one element fails, valid && skips the checks of the rest, so a list with several
        // bad elements still gives a single message.
        for (const std::string& e : elements)
          valid = valid && pm_check_int(e.c_str(), -1, INT_MAX, &v, -1, nullptr, nullptr) == 0;
      }
    }
    // Reports the whole value as given, untrimmed, not the element that failed.
    if (!valid)
      pm_args_say(pm_args_msg(r, u), u, u.value);
  }
  // Exports the flag's text unchanged even after a failed check. In the environment pass the value
  // came from the variable, so there is nothing to export.
  if (!u.env)
    pm_putenv(r.var, u.value);
}

// Matches a name in any case and gives its bit in mp_msg_api. 0 means an unknown name, which
// callers can OR into a set without effect after reporting it.
int msg_api_bit(const std::string& name)
{
  const std::string up = upper_copy(name.c_str());
  if (up == "MPI")
    return 1;
  if (up == "KLEP")
    return 2;
  if (up == "MPI_KLEP")
    return 4;
  return 0;
}

// Adds the names of one word of a -msg_api list; true when the word ends
// with a comma, so that the next word continues the list.
bool msg_api_word(const PmArgRow& r, PmArgUse& u, const char* word, int& set)
{
  // The word itself may be a list, so "mpi,klep" adds both bits in one call.
  for (const std::string& name : split_commas(word)) {
    // Empty elements are just the traces of commas at the edges of words: "mpi," splits into "mpi"
    // and "", and ",klep" into "" and "klep". They are skipped without a message.
    if (name.empty())
      continue;
    // An unknown name is reported and adds no bit, and the names after it are still read.
    const int bit = msg_api_bit(name);
    if (bit == 0)
      pm_args_say(pm_args_msg(r, u), u, name.c_str());
    set |= bit;
  }
  // The length test keeps an empty word from reading the character before its start.
  const size_t n = strlen(word);
  return n > 0 && word[n - 1] == ',';
}

// Names mpi, klep and mpi_klep joined by commas. On the command line the
// list may go on into the next words: after a word that ends with a comma,
// and into a word that is a lone "," (the word after it is the next name)
// or begins with one. In the variable only the first two elements count.
void msg_api(const PmArgRow& r, PmArgUse& u)
{
  int set = 0;
  // Records that a value was given, whether or not its names turn out to be known.
  msg_api_set = 1;
  if (u.env) {
    // Unlike msg_api_word, this branch does not skip empty elements: "mpi," in the variable
    // reports an empty name, while the same word after the flag does not.
    const std::vector<std::string> elements = split_commas(u.value);
    for (size_t i = 0; i < elements.size() && i < 2; ++i) {
      const std::string name = trim(elements[i]);
      // Blanks around the comma are allowed in the variable, so "mpi, klep" gives 1 | 2 = 3.
      const int bit = msg_api_bit(name);
      if (bit == 0)
        pm_args_say(pm_args_msg(r, u), u, name.c_str());
      set |= bit;
    }
    // Replaces the previous value rather than adding to it; if no name was known, the result is 0.
    mp_msg_api = set;
    return;
  }
  // more means that the last word ended with a comma and the list is still open. In "-msg_api mpi,
  // klep prog" it is true after "mpi,", so "klep" is taken; then it is false, "prog" does not
  // begin with a comma, and the loop leaves it in place.
  bool more = msg_api_word(r, u, u.value, set);
  // Looks at the next word before taking it, because a word that does not continue the list
  // belongs to the next flag or to the program.
  while (char* next = pm_args_peek(u)) {
    // After a trailing comma the next word is taken whatever it looks like, even another flag,
    // which is then reported as an unknown name.
    if (more) {
      more = msg_api_word(r, u, pm_args_take(u), set);
    } else if (strcmp(next, ",") == 0) {
      // Takes the comma first, then the name behind it: "mpi , klep" consumes three words in all,
      // counting the flag's own value.
      pm_args_take(u);
      char* name = pm_args_take(u);
      // The comma was the last word on the command line; it has been consumed, and the names read
      // so far stand.
      if (name == nullptr)
        break;
      more = msg_api_word(r, u, name, set);
    } else if (next[0] == ',') {
      more = msg_api_word(r, u, pm_args_take(u), set);
    } else {
      break;
    }
  }
  mp_msg_api = set;
  // The exported text is rebuilt from the bits, so case, order and spacing are normalised: "KLEP ,
  // mpi" becomes "mpi,klep". Sets without a text here (0, or mpi_klep combined with another name)
  // are not exported.
  const char* text = set == 1   ? "mpi"
                     : set == 2 ? "klep"
                     : set == 4 ? "mpi_klep"
                     : set == 3 ? "mpi,klep"
                                : nullptr;
  // Without a text the variable keeps whatever it held before.
  if (text != nullptr)
    pm_putenv(r.var, text);
}

// One count (KLEP) or two joined by a comma (MPI, then KLEP). On the command
// line a single number followed by a lone "," word and a number, or by a
// word beginning with ",", is the MPI count and the number behind the comma
// the KLEP count.
void rdma_count(const PmArgRow& r, PmArgUse& u)
{
  const std::string value = u.value;
  // Only the first comma counts as the separator on the command line; anything behind it is
  // checked as one number.
  const size_t comma = value.find(',');
  if (u.env) {
    // A single count in the variable is the KLEP count. The MPI count is put back to "not given"
    // even if the number then fails its check.
    if (comma == std::string::npos) {
      mp_rdma_count_mpi = PM_NOT_GIVEN;
      check_into(r, u, trim(value), 1, INT_MAX, &mp_rdma_count_klep);
    } else {
      // Elements after the second are ignored here: "1,2,3" sets 1 and 2. The flag refuses the
      // same text, since its second part is "2,3" and not a number.
      const std::vector<std::string> elements = split_commas(value);
      check_into(r, u, trim(elements[0]), 1, INT_MAX, &mp_rdma_count_mpi);
      check_into(r, u, trim(elements[1]), 1, INT_MAX, &mp_rdma_count_klep);
    }
    return;
  }
  // Both counts in one word: for "4,8" the comma is at 1, so the MPI count is "4" and the KLEP
  // count is "8".
  if (comma != std::string::npos) {
    check_into(r, u, value.substr(0, comma), 1, INT_MAX, &mp_rdma_count_mpi);
    // "4," sets the MPI count alone and leaves the KLEP count as it was.
    if (comma + 1 < value.size())
      check_into(r, u, value.substr(comma + 1), 1, INT_MAX, &mp_rdma_count_klep);
    return;
  }
  // The flag's word holds no comma, so whether it is the MPI or the KLEP count depends on the word
  // that follows. It is only peeked at, since it may belong to something else.
  const char* next = pm_args_peek(u);
  if (next != nullptr && strcmp(next, ",") == 0) {
    pm_args_take(u);
    // Null when the lone comma ends the command line; then only the MPI count is set.
    const char* second = pm_args_take(u);
    check_into(r, u, value, 1, INT_MAX, &mp_rdma_count_mpi);
    if (second != nullptr)
      check_into(r, u, second, 1, INT_MAX, &mp_rdma_count_klep);
    return;
  }
  // The form "4 ,8": the number starts one character into the word, after the comma.
  if (next != nullptr && next[0] == ',') {
    pm_args_take(u);
    check_into(r, u, value, 1, INT_MAX, &mp_rdma_count_mpi);
    check_into(r, u, next + 1, 1, INT_MAX, &mp_rdma_count_klep);
    return;
  }
  // No comma follows, so the lone number is the KLEP count. Unlike the variable's branch, this one
  // does not touch the MPI count.
  check_into(r, u, value, 1, INT_MAX, &mp_rdma_count_klep);
}

// A size with K or M, at most 134217728 bytes. The flag and the variable
// report a malformed or out-of-range unit form with different messages.
void io_buffer_size(const PmArgRow& r, PmArgUse& u)
{
  int32_t v = 0;
  PmSizeClass c = pm_size_class(u.value, &v); // upper-cases a unit form in place
  // pm_size_class accepts results up to INT32_MAX, so the smaller limit of this setting is applied
  // here and reported in the same way as an overflow. Exactly 134217728 still passes.
  if (c == PM_SIZE_OK && v > IO_BUFFER_SIZE_MAX)
    c = PM_SIZE_OVERFLOW;
  // v is not stored in any setting: the handler only validates, and the size is passed on as text
  // through the variable.
  switch (c) {
  case PM_SIZE_OK:
    break;
  case PM_SIZE_OVERFLOW:
    pm_args_say(u.env ? io_size_too_big_env : io_size_too_big_flag, u, u.value);
    break;
  case PM_SIZE_MALFORMED:
    pm_args_say(u.env ? io_size_malformed_env : io_size_malformed_flag, u, u.value);
    break;
  case PM_SIZE_OUT_OF_RANGE:
    pm_args_say(u.env ? io_size_range_env : io_size_range_flag, u, u.value);
    break;
  }
  // Comes after pm_size_class on purpose: a unit form has been upper-cased by then, so "64k" is
  // exported as "64K". The export happens after a refused size as well.
  if (!u.env)
    pm_putenv(r.var, u.value);
}

// Core file formats are not supported: the flag and the variable both end
// the parse.
void corefile_format(const PmArgRow&, PmArgUse& u)
{
  // A variable that is set is reported with its value even when it is empty; a flag with an empty
  // value has its own message, which names the format literally.
  if (u.env || u.value[0] != '\0')
    pm_args_say(corefile_format_set, u, u.value);
  else
    pm_args_say(corefile_format_empty, u, "");
  // Saying the message does not stop the parse; this field does, and pm_parse_args then returns 1.
  u.fatal = true;
}

void bexlabatch(const PmArgRow&, PmArgUse& u)
{
  // Only the first letter counts, in either case, so "yes" and "Y" both mean a batch job. An empty
  // value has '\0' there and gives 0.
  mp_batch = u.value[0] == 'Y' || u.value[0] == 'y' ? 1 : 0;
}

// ---- Keywords ----
constexpr PmKeyword kw_ozulib[] = {{"ip", 0}, {"us", 0}};
// Keyword values are negative so that they cannot collide with task numbers, which the row accepts
// from 0 upward.
constexpr PmKeyword kw_stdoutmode[] = {{"ORDERED", PM_IO_ORDERED}, {"UNORDERED", PM_IO_UNORDERED}};
constexpr PmKeyword kw_stdinmode[] = {{"ALL", PM_STDIN_ALL}, {"NONE", PM_STDIN_NONE}};
constexpr PmKeyword kw_pgmmodel[] = {{"SPMD", 1}, {"MPMD", 0}};
constexpr PmKeyword kw_cpu_use[] = {{"M", 8}, {"U", 4}};
constexpr PmKeyword kw_adapter_use[] = {{"D", 1}, {"S", 2}};
// The number beside a keyword matters only to a row with an integer setting. The rows that use
// this table have none, nor do those of the other all-zero tables, so 0 is just a filler.
constexpr PmKeyword kw_wait_mode[] = {{"POLL", 0}, {"YIELD", 0}, {"NOPOLL", 0}, {"SLEEP", 0}};
constexpr PmKeyword kw_instances[] = {{"MAX", 0}};
constexpr PmKeyword kw_clock_source[] = {{"SWITCH", 0}, {"OXAN", 0}, {"OS", 0}};
constexpr PmKeyword kw_devtype[] = {{"FENN", 0}, {"IB", 0}, {"BRISN", 0}};
// Shared by the MPI and KLEP stripe flags, so a word added here is accepted by both.
constexpr PmKeyword kw_stripe[] = {{"MSG", 0}, {"MSG_FAILOVER", 0}, {"FAILOVER", 0}, {"NONE", 0}};
// Long and short spellings are separate entries because the words are listed in full, not matched
// by their first letter.
constexpr PmKeyword kw_statistics[] = {{"YES", 0}, {"Y", 0},     {"NO", 0},
                                       {"N", 0},   {"PRINT", 0}, {"P", 0}};

// Fills the table and its length together so that they cannot disagree. std::size needs a real
// array and does not compile for a pointer. Designated initialisers must follow the order of the
// fields, so KW has to stand after .hi and before .setting or .text in a row.
#define KW(a) .keywords = a, .nkeywords = static_cast<int>(std::size(a))

// The variable is a fallback: it is read only when the flag did not supply the value.
constexpr uint16_t UG = PM_R_ENV_UNLESS_GIVEN;
// The variable is read even after the flag. A flag that exports its value first is then read back
// through the variable, which is how such a row can fill its setting.
constexpr uint16_t ALWAYS = PM_R_ENV_ALWAYS;
constexpr uint16_t NT = PM_R_NOT_IN_TASK;
constexpr uint16_t UP = PM_R_ENV_UPPER;

// As an upper bound this leaves only the 32-bit overflow test of the integer form.
constexpr int MAX = INT_MAX;

// Flag rows in the order of the flag table, then the variables without a flag.
constexpr PmArgRow rows[] = {
    {.flag = "-procs", .var = "MP_PROCS", .kind = PM_K_INT, .lo = 1, .hi = MAX,
     .setting = &mp_procs, .given = &procs_set, .flag_msg = err(72), .env_msg = err(93),
     .exported = PM_X_VALID, .bits = UG, .task_warning = 732, .unset_export = "1"},
    {.flag = "-hostfile", .alias = "-hfile", .var = "MP_HOSTFILE", .kind = PM_K_TEXT,
     .text = &mp_hostfile, .exported = PM_X_VALID,
     .bits = UG | NT | PM_R_NULL_NONE | PM_R_EMPTY_NONE | PM_R_ENV_NONE, .task_warning = 733},
    {.flag = "-infolevel", .alias = "-ilevel", .var = "MP_INFOLEVEL", .kind = PM_K_INT, .lo = 0,
     .hi = 9, .setting = &mp_infolevel, .flag_msg = err(77), .env_msg = err(94),
     .exported = PM_X_VALID, .bits = UG},
    {.flag = "-klep_trace_level", .var = "MP_KLEP_TRACE_LEVEL", .kind = PM_K_INT, .lo = 0,
     .hi = 6, .flag_msg = E309, .env_msg = E309, .exported = PM_X_VALID, .bits = UG},
    {.flag = "-retry", .var = "MP_RETRY", .kind = PM_K_SPECIAL, .flag_msg = err(79),
     .env_msg = err(96), .bits = UG | NT, .special = retry},
    {.flag = "-resd", .var = "MP_RESD", .kind = PM_K_BOOL, .setting = &mp_resd,
     .flag_msg = err(116), .env_msg = err(117), .exported = PM_X_YESNO,
     .bits = UG | NT | PM_R_EMPTY_UNSET},
    {.flag = "-ozulib", .var = "MP_OZULIB", .kind = PM_K_TEXT, KW(kw_ozulib), .text = &mp_ozulib,
     .given = &ozulib_set, .flag_msg = warn_value(129), .env_msg = warn_value(129),
     .exported = PM_X_VALID, .bits = UG | PM_R_NULL_NONE},
    {.flag = "-ozudevice", .var = "MP_OZUDEVICE", .kind = PM_K_TEXT, .text = &mp_ozudevice,
     .given = &ozudevice_set, .exported = PM_X_VALID, .bits = UG | PM_R_NULL_NONE,
     .unset_export = "eth0"},
    {.flag = "-newjob", .var = "MP_NEWJOB", .kind = PM_K_BOOL, .setting = &mp_newjob,
     .flag_msg = err(131), .env_msg = err(131), .exported = PM_X_YESNO, .bits = UG | NT,
     .task_warning = 734},
    {.flag = "-vaskdlog", .var = "MP_VASKDLOG", .kind = PM_K_BOOL, .setting = &mp_vaskdlog,
     .flag_msg = err(132), .env_msg = err(132), .exported = PM_X_YESNO, .bits = UG | NT,
     .task_warning = 735},
    {.flag = "-savehostfile", .var = "MP_SAVEHOSTFILE", .kind = PM_K_TEXT,
     .text = &mp_savehostfile, .exported = PM_X_VALID, .bits = UG | NT},
    {.flag = "-cmdfile", .var = "MP_CMDFILE", .kind = PM_K_TEXT, .text = &mp_cmdfile,
     .exported = PM_X_VALID, .bits = UG | NT},
    {.flag = "-stdoutmode", .var = "MP_STDOUTMODE", .kind = PM_K_KEYWORD, .lo = 0, .hi = MAX,
     KW(kw_stdoutmode), .setting = &mp_stdoutmode, .flag_msg = err(134), .env_msg = err(134),
     .exported = PM_X_UPPER_ALWAYS, .bits = UG | UP | PM_R_NUMBER},
    {.flag = "-stdinmode", .var = "MP_STDINMODE", .kind = PM_K_KEYWORD, .lo = 0, .hi = MAX,
     KW(kw_stdinmode), .setting = &mp_stdinmode, .flag_msg = err(135), .env_msg = err(135),
     .exported = PM_X_UPPER_ALWAYS, .bits = UG | UP | PM_R_NUMBER},
    {.flag = "-labelio", .var = "MP_LABELIO", .kind = PM_K_BOOL, .setting = &mp_labelio,
     .flag_msg = err(136), .env_msg = err(136), .exported = PM_X_YESNO, .bits = UG | NT},
    {.flag = "-ozulibpath", .var = "MP_OZULIBPATH", .kind = PM_K_TEXT, .text = &mp_ozulibpath,
     .exported = PM_X_VALID, .bits = UG | NT},
    {.flag = "-pgmmodel", .var = "MP_PGMMODEL", .kind = PM_K_KEYWORD, KW(kw_pgmmodel),
     .setting = &mp_pgmmodel, .flag_msg = err_value(737), .env_msg = err_value(737),
     .exported = PM_X_UPPER_ALWAYS, .bits = UG | NT | UP, .task_warning = 736,
     .unset_export = "SPMD"},
    {.flag = "-retrycount", .var = "MP_RETRYCOUNT", .kind = PM_K_INT, .lo = 0, .hi = MAX,
     .setting = &mp_retrycount, .flag_msg = err_value(738), .env_msg = err_value(738),
     .exported = PM_X_VALID, .bits = UG | NT},
    {.flag = "-rmpool", .var = "MP_RMPOOL", .kind = PM_K_TEXT, .text = &mp_rmpoolname,
     .exported = PM_X_NONE, .bits = UG | NT},
    {.flag = "-cpu_use", .var = "MP_CPU_USE", .kind = PM_K_LETTER, KW(kw_cpu_use),
     .setting = &mp_cpu_use, .flag_msg = warn_value(411), .env_msg = warn_value(411),
     .exported = PM_X_VALID, .bits = UG | NT},
    {.flag = "-adapter_use", .var = "MP_ADAPTER_USE", .kind = PM_K_LETTER, KW(kw_adapter_use),
     .setting = &mp_adapter_use, .flag_msg = warn_value(412), .env_msg = warn_value(412),
     .exported = PM_X_VALID, .bits = UG | NT},
    {.flag = "-pulse", .var = "MP_PULSE", .kind = PM_K_INT, .lo = 0, .hi = MAX,
     .setting = &mp_pulse, .flag_msg = err(413), .env_msg = err(413), .exported = PM_X_VALID,
     .bits = UG},
    {.flag = "-coredir", .var = "MP_COREDIR", .kind = PM_K_TEXT, .text = &mp_coredir,
     .exported = PM_X_VALID, .bits = UG},
    {.flag = "-profdir", .var = "MP_PROFDIR", .kind = PM_K_TEXT, .text = &mp_profdir,
     .exported = PM_X_VALID, .bits = UG},
    {.flag = "-task_affinity", .var = "MP_TASK_AFFINITY", .kind = PM_K_SPECIAL, .flag_msg = E309,
     .env_msg = E309, .exported = PM_X_ALWAYS, .bits = UG | NT | UP, .unset_export = "-1",
     .special = task_affinity},
    {.flag = "-intrdelay", .var = "MP_INTRDELAY", .kind = PM_K_INT, .lo = 0, .hi = MAX,
     .flag_msg = E309, .exported = PM_X_ALWAYS},
    {.flag = "-use_flow_control", .kind = PM_K_SWALLOW},
    {.flag = "-buffer_mem", .var = "MP_BUFFER_MEM", .exported = PM_X_VALID},
    {.flag = "-msg_envelope_buf", .var = "MP_MSG_ENVELOPE_BUF", .exported = PM_X_VALID},
    {.flag = "-eager_limit", .var = "MP_EAGER_LIMIT", .exported = PM_X_VALID},
    {.flag = "-css_interrupt", .var = "MP_CSS_INTERRUPT", .kind = PM_K_BOOL, .flag_msg = E309,
     .exported = PM_X_YESNO},
    {.flag = "-single_thread", .var = "MP_SINGLE_THREAD", .kind = PM_K_BOOL, .flag_msg = E309,
     .exported = PM_X_YESNO},
    {.flag = "-wait_mode", .var = "MP_WAIT_MODE", .kind = PM_K_KEYWORD, KW(kw_wait_mode),
     .flag_msg = err_literal(309, "MP_WAIT_MODE"), .exported = PM_X_UPPER_ALWAYS},
    {.flag = "-polling_interval", .var = "MP_POLLING_INTERVAL", .kind = PM_K_INT, .lo = 1,
     .hi = MAX, .flag_msg = E309, .exported = PM_X_ALWAYS},
    {.flag = "-retransmit_interval", .var = "MP_RETRANSMIT_INTERVAL", .kind = PM_K_INT,
     .lo = 1000, .hi = MAX, .flag_msg = E309, .exported = PM_X_ALWAYS},
    {.flag = "-thread_stacksize", .var = "MP_THREAD_STACKSIZE", .exported = PM_X_VALID},
    {.flag = "-bulk_min_msg_size", .var = "MP_BULK_MIN_MSG_SIZE", .exported = PM_X_VALID},
    {.flag = "-bulk_xfer_chunk_size", .var = "MP_BULK_XFER_CHUNK_SIZE", .exported = PM_X_VALID},
    {.flag = "-bulk_xfer_recv_conn", .var = "MP_BULK_XFER_RECV_CONN", .exported = PM_X_VALID},
    {.flag = "-msg_api", .var = "MP_MSG_API", .kind = PM_K_SPECIAL, .flag_msg = E309,
     .env_msg = E309, .bits = UG | NT, .unset_export = "MPI", .special = msg_api},
    {.flag = "-instances", .var = "MP_INSTANCES", .kind = PM_K_KEYWORD, .lo = 1,
     .hi = 134217728, KW(kw_instances), .text = &mp_instances, .given = &instances_set,
     .flag_msg = err_literal(309, "instances"), .env_msg = E309, .exported = PM_X_ALWAYS,
     .bits = UG | PM_R_NUMBER},
    {.flag = "-ack_thresh", .var = "MP_ACK_THRESH", .kind = PM_K_INT, .lo = 1, .hi = MAX,
     .flag_msg = E309, .env_msg = E309, .exported = PM_X_ALWAYS, .bits = UG},
    {.flag = "-udp_packet_size", .var = "MP_UDP_PACKET_SIZE", .kind = PM_K_INT, .lo = 1,
     .hi = MAX, .flag_msg = E309, .env_msg = E309, .exported = PM_X_ALWAYS, .bits = UG},
    {.flag = "-rexmit_buf_size", .var = "MP_REXMIT_BUF_SIZE", .kind = PM_K_INT, .lo = 1,
     .hi = MAX, .flag_msg = E309, .env_msg = E309, .exported = PM_X_ALWAYS, .bits = UG},
    {.flag = "-rexmit_buf_cnt", .var = "MP_REXMIT_BUF_CNT", .kind = PM_K_INT, .lo = 1,
     .hi = MAX, .flag_msg = E309, .env_msg = E309, .exported = PM_X_ALWAYS, .bits = UG},
    {.flag = "-nodes", .var = "MP_NODES", .kind = PM_K_INT, .lo = 1, .hi = MAX,
     .setting = &mp_nodes, .flag_msg = E309, .env_msg = E309, .exported = PM_X_NONE,
     .bits = UG},
    {.flag = "-tasks_per_node", .var = "MP_TASKS_PER_NODE", .kind = PM_K_INT, .lo = 1,
     .hi = MAX, .setting = &mp_tasks_per_node, .flag_msg = E309, .env_msg = E309,
     .exported = PM_X_NONE, .bits = UG},
    {.flag = "-clock_source", .var = "MP_CLOCK_SOURCE", .kind = PM_K_KEYWORD,
     KW(kw_clock_source), .flag_msg = E309, .exported = PM_X_UPPER_VALID, .bits = PM_R_FATAL},
    {.flag = "-shared_memory", .var = "MP_SHARED_MEMORY", .kind = PM_K_BOOL, .flag_msg = E309,
     .exported = PM_X_YESNO},
    // The setting comes from the variable, which is read after the flag
    // exported its value.
    {.flag = "-use_bulk_xfer", .var = "MP_USE_BULK_XFER", .kind = PM_K_BOOL,
     .setting = &mp_use_bulk_xfer, .flag_msg = E309, .env_msg = E309, .exported = PM_X_YESNO,
     .bits = ALWAYS},
    {.flag = "-priority_log", .var = "MP_PRIORITY_LOG", .kind = PM_K_BOOL, .flag_msg = E309,
     .env_msg = E309, .exported = PM_X_YESNO, .bits = ALWAYS, .unset_export = "YES"},
    {.flag = "-priority_ntp", .var = "MP_PRIORITY_NTP", .kind = PM_K_BOOL, .flag_msg = E309,
     .env_msg = E309, .exported = PM_X_YESNO, .bits = ALWAYS, .unset_export = "NO"},
    {.flag = "-devtype", .var = "MP_DEVTYPE", .kind = PM_K_KEYWORD, KW(kw_devtype),
     .text = &mp_devtype, .flag_msg = err_literal(309, "MP_DEVTYPE"), .env_msg = err_value(748),
     .exported = PM_X_UPPER_VALID, .bits = ALWAYS | UP | PM_R_FATAL},
    {.flag = "-debug_notimeout", .var = "MP_DEBUG_NOTIMEOUT", .kind = PM_K_BOOL,
     .flag_msg = E309, .env_msg = E309, .exported = PM_X_YESNO, .bits = ALWAYS},
    {.flag = "-rdma_count", .var = "MP_RDMA_COUNT", .kind = PM_K_SPECIAL, .flag_msg = E309,
     .env_msg = E309, .bits = UG, .special = rdma_count},
    {.flag = "-use_isfifo", .var = "MP_USE_ISFIFO", .kind = PM_K_BOOL, .flag_msg = E309,
     .env_msg = E309, .exported = PM_X_YESNO, .bits = ALWAYS},
    {.flag = "-ionodefile", .var = "MP_IONODEFILE", .kind = PM_K_TEXT, .text = &mp_ionodefile,
     .exported = PM_X_VALID, .bits = UG},
    {.flag = "-qbfile", .var = "MP_QBFILE", .kind = PM_K_TEXT, .text = &mp_qbfile,
     .exported = PM_X_VALID, .bits = UG},
    {.flag = "-save_qbfile", .var = "MP_SAVE_QBFILE", .kind = PM_K_TEXT, .text = &mp_save_qbfile,
     .exported = PM_X_VALID, .bits = UG},
    {.flag = "-physnet", .var = "MP_PHYSNET", .kind = PM_K_TEXT, .text = &mp_physnet,
     .exported = PM_X_VALID, .bits = UG},
    {.flag = "-corefile_format", .var = "MP_COREFILE_FORMAT", .kind = PM_K_SPECIAL,
     .bits = ALWAYS, .special = corefile_format},
    {.flag = "-hints_filtered", .var = "MP_HINTS_FILTERED", .kind = PM_K_BOOL, .flag_msg = E309,
     .exported = PM_X_YESNO},
    {.flag = "-shm_cc", .kind = PM_K_SWALLOW},
    {.flag = "-cc_scratch_buf", .var = "MP_CC_SCRATCH_BUF", .exported = PM_X_VALID},
    {.flag = "-io_errlog", .var = "MP_IO_ERRLOG", .kind = PM_K_BOOL, .flag_msg = E309,
     .env_msg = err(133), .exported = PM_X_YESNO, .bits = UG},
    {.flag = "-io_buffer_size", .var = "MP_IO_BUFFER_SIZE", .kind = PM_K_SPECIAL,
     .exported = PM_X_UPPER_ALWAYS, .bits = UG, .special = io_buffer_size},
    {.flag = "-corefile_sigterm", .var = "MP_COREFILE_SIGTERM", .kind = PM_K_BOOL,
     .flag_msg = err(163), .env_msg = err(163), .exported = PM_X_YESNO, .bits = UG},
    {.flag = "-mpi_stripe_flags", .var = "MP_MPI_STRIPE_FLAGS", .kind = PM_K_KEYWORD,
     KW(kw_stripe), .flag_msg = err_literal(309, "MP_MPI_STRIPE_FLAGS"),
     .env_msg = err_value(749), .exported = PM_X_UPPER_ALWAYS, .bits = ALWAYS | UP},
    {.flag = "-klep_stripe_flags", .var = "MP_KLEP_STRIPE_FLAGS", .kind = PM_K_KEYWORD,
     KW(kw_stripe), .flag_msg = err_literal(309, "MP_KLEP_STRIPE_FLAGS"),
     .env_msg = err_value(762), .exported = PM_X_UPPER_ALWAYS, .bits = ALWAYS | UP},
    {.flag = "-statistics", .var = "MP_STATISTICS", .kind = PM_K_KEYWORD, KW(kw_statistics),
     .flag_msg = E309, .exported = PM_X_VALID},
    {.flag = "-printenv", .var = "MP_PRINTENV", .exported = PM_X_VALID},
    {.flag = "-priority_log_name", .var = "MP_PRIORITY_LOG_NAME", .exported = PM_X_VALID,
     .bits = UG},
    {.flag = "-priority_log_dir", .var = "MP_PRIORITY_LOG_DIR", .exported = PM_X_VALID,
     .bits = UG},
    {.flag = "-vaskdlog_dir", .var = "MP_VASKDLOG_DIR", .exported = PM_X_VALID, .bits = UG},
    // Variables without a flag.
    {.var = "BEXLABATCH", .kind = PM_K_SPECIAL, .bits = NT, .special = bexlabatch},
    {.var = "MP_TIMEOUT", .kind = PM_K_INT, .lo = 1, .hi = MAX, .env_msg = E309,
     .bits = ALWAYS},
};

#undef KW

// Finds a row by the name of its variable, at compile time, so env_order stays right when rows are
// moved. Rows without a variable, such as -shm_cc, are skipped because comparing with a null name
// is undefined. An unknown name gives -1, which rows_sound turns into a build error.
constexpr int row_of(std::string_view var)
{
  for (int i = 0; i < static_cast<int>(std::size(rows)); ++i)
    if (rows[i].var != nullptr && var == rows[i].var)
      return i;
  return -1;
}

// The environment pass, in its order.
constexpr int env_order[] = {
    row_of("MP_PROCS"),
    row_of("MP_INFOLEVEL"),
    row_of("MP_HOSTFILE"),
    row_of("MP_KLEP_TRACE_LEVEL"),
    row_of("MP_RETRY"),
    row_of("MP_IO_BUFFER_SIZE"),
    row_of("MP_IO_ERRLOG"),
    row_of("MP_RESD"),
    row_of("BEXLABATCH"),
    row_of("MP_OZULIB"),
    row_of("MP_OZUDEVICE"),
    row_of("MP_NEWJOB"),
    row_of("MP_VASKDLOG"),
    row_of("MP_SAVEHOSTFILE"),
    row_of("MP_CMDFILE"),
    row_of("MP_STDOUTMODE"),
    row_of("MP_STDINMODE"),
    row_of("MP_LABELIO"),
    row_of("MP_OZULIBPATH"),
    row_of("MP_PGMMODEL"),
    row_of("MP_RETRYCOUNT"),
    row_of("MP_RMPOOL"),
    row_of("MP_CPU_USE"),
    row_of("MP_ADAPTER_USE"),
    row_of("MP_PULSE"),
    row_of("MP_COREDIR"),
    row_of("MP_PROFDIR"),
    row_of("MP_TASK_AFFINITY"),
    row_of("MP_MSG_API"),
    row_of("MP_INSTANCES"),
    row_of("MP_DEVTYPE"),
    row_of("MP_MPI_STRIPE_FLAGS"),
    row_of("MP_KLEP_STRIPE_FLAGS"),
    row_of("MP_ACK_THRESH"),
    row_of("MP_UDP_PACKET_SIZE"),
    row_of("MP_REXMIT_BUF_SIZE"),
    row_of("MP_REXMIT_BUF_CNT"),
    row_of("MP_USE_BULK_XFER"),
    row_of("MP_PRIORITY_LOG"),
    row_of("MP_PRIORITY_NTP"),
    row_of("MP_RDMA_COUNT"),
    row_of("MP_USE_ISFIFO"),
    row_of("MP_DEBUG_NOTIMEOUT"),
    row_of("MP_NODES"),
    row_of("MP_TASKS_PER_NODE"),
    row_of("MP_QBFILE"),
    row_of("MP_PHYSNET"),
    row_of("MP_SAVE_QBFILE"),
    row_of("MP_IONODEFILE"),
    row_of("MP_COREFILE_FORMAT"),
    row_of("MP_TIMEOUT"),
    row_of("MP_COREFILE_SIGTERM"),
    row_of("MP_PRIORITY_LOG"), // a second time
    row_of("MP_PRIORITY_LOG_NAME"),
    row_of("MP_PRIORITY_LOG_DIR"),
    row_of("MP_VASKDLOG_DIR"),
};

// ---- Checks at compile time ----

// A message takes exactly the texts its argument style gives.
constexpr bool fits(const PmMsg& m)
{
  // Number 0 is a row that left the message out, which is allowed: many rows have no message for
  // the flag or the variable.
  if (m.number == 0)
    return true;
  // One character for each text that the message takes; null means that the number is not known.
  const char* kinds = msg_kinds(m.number);
  if (kinds == nullptr)
    return false;
  // A value or a name alone is one text; a name with a value, or a literal with a value, is two.
  // E309 therefore fits only if message 309 takes exactly two strings.
  const int want = m.args == PM_MA_NONE                                 ? 0
                   : m.args == PM_MA_VALUE || m.args == PM_MA_NAME ? 1
                                                                       : 2;
  // Counts the arguments and refuses any kind but 's', since the texts passed to these messages
  // are strings.
  int n = 0;
  for (; kinds[n] != '\0'; ++n)
    if (kinds[n] != 's')
      return false;
  return n == want && (m.args != PM_MA_LITERAL_VALUE || m.literal != nullptr);
}

// Checks the tables against each other and against the message catalog while compiling, so that a
// mistake in a row stops the build instead of showing up when a user mistypes a flag.
constexpr bool rows_sound()
{
  int flags = 0;
  for (const PmArgRow& r : rows) {
    if (!fits(r.flag_msg) || !fits(r.env_msg))
      return false;
    // task_warning is a bare number, so it is wrapped in a one-text message just for this check:
    // the warning must take exactly one string.
    if (r.task_warning != 0 && !fits(warn_value(r.task_warning)))
      return false;
    // Must hold both ways: a special row without a handler fails, and so does a handler on a row
    // of another kind.
    if ((r.kind == PM_K_SPECIAL) != (r.special != nullptr))
      return false;
    // A row that matches words needs at least one word, which also catches a forgotten KW.
    if ((r.kind == PM_K_KEYWORD || r.kind == PM_K_LETTER) && r.nkeywords == 0)
      return false;
    if (r.flag != nullptr)
      ++flags;
  }
  // i < 0 is tested first, so a -1 from row_of never indexes rows. A listed row must also carry at
  // least one of the three bits that govern the environment pass.
  for (int i : env_order)
    if (i < 0 || (rows[i].bits & (PM_R_ENV_UNLESS_GIVEN | PM_R_ENV_ALWAYS | PM_R_NOT_IN_TASK)) == 0)
      return false;
  const PmMsg handler_msgs[] = {io_size_too_big_flag,   io_size_too_big_env, io_size_malformed_flag,
                                io_size_malformed_env,  io_size_range_flag,  io_size_range_env,
                                corefile_format_set,    corefile_format_empty};
  for (const PmMsg& m : handler_msgs)
    if (!fits(m))
      return false;
  // The expected number of flag rows; change it together with the table when a flag is added or
  // removed. An alias shares its flag's row and is not counted.
  return flags == 74;
}
static_assert(rows_sound(), "a flag row's message, handler or environment order is out of step");
// No row or handler here uses messages 83 and 137, so rows_sound does not cover them; this checks
// only that they exist.
static_assert(msg_kinds(83) != nullptr && msg_kinds(137) != nullptr);

} // namespace

// The tables are local to this file because of the unnamed namespace; the parser reaches them
// through these pointers and counts.
const PmArgRow* const pm_arg_rows = rows;
const int pm_arg_row_count = static_cast<int>(std::size(rows));
// The entries are indexes into pm_arg_rows, not rows, and are to be walked in sequence.
const int* const pm_env_order = env_order;
// Counts passes, not different variables: MP_PRIORITY_LOG is listed twice and counts twice.
const int pm_env_order_count = static_cast<int>(std::size(env_order));
