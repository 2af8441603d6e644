// The launcher's flag and MP_ variable parser, run for real in a child
// process per case: every flag and variable row with accepted, boundary and
// refused values, what is exported and what is not, the walk over the
// command line, the in-task, no-argument-list and fence modes, and the
// order of the environment pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pm_common_args_harness.h"

namespace {

// Expected value for a key that must not appear among the parsed values. The Row test puts this
// text in place of a lookup that finds nothing, so one string comparison serves both for "has this
// value" and for "is not there". It is distinct from an empty string: the env_ozulibpath_unset row
// expects mp_ozulibpath to be present and empty, while procs_zero_refused_but_stored expects
// $MP_PROCS not to exist at all.
constexpr const char* ABSENT = "<absent>";

// One expected message, matched against the reported message at the same position. Rows fill it by
// position, as in {2, 72} or {2, 309, "-nodes"}, so the order of the members is part of the
// table's format, and a new member belongs at the end with a default.
struct M {
  // In the table 1 goes with runs that still return 0, such as the warning for -ozulib tcp, and 2
  // with runs that return -1 or 1. A row that changes one of the two usually has to change the
  // other as well.
  int sev;
  // The number alone may not tell which setting was refused. Many rows share 309, and those can
  // add a text to pin the flag or variable, while -procs and MP_PROCS have a number each, 72 and
  // 93.
  int n;
  // A null pointer leaves the text unchecked. The match is a case-sensitive substring search, so a
  // row can pin the form in which a value is reported: for -wait_mode spin the message must hold
  // "spin" as typed, whereas for -mpi_stripe_flags x the second message must hold "X" in upper
  // case.
  const char* has = nullptr; // a text the message line must hold
};

// One run of the parser and all that is expected of it. Rows are brace lists filled by position,
// so members cannot be reordered without rewriting the table. For example,
// procs_zero_refused_but_stored gives the words -procs 0, an empty environment, result -1 and
// message {2, 72}; it then expects mp_procs to hold 0, procs_set to hold 1 and $MP_PROCS not to be
// exported.
struct Case {
  // Becomes the last part of the GoogleTest name through test_name, so it must be unique in the
  // table and made of ASCII letters, digits and underscores. GoogleTest rejects names that break
  // this rule when it registers the tests.
  std::string name;
  // With an empty list the outcome rests on the environment alone, which is how the env_ rows are
  // built. Word boundaries matter: "mpi,klep" is one word, while "mpi", ",", "klep" are three, and
  // both spellings must give mp_msg_api 3. An empty string is a word of its own, as in -hostfile
  // "", which means no host file.
  std::vector<std::string> words; // the command line after the launcher's name
  // Name and value pairs set for the run. A variable without a pair is unset, which is not the
  // same input as one set to an empty string; the env_resd_empty_is_unset row gives MP_RESD as ""
  // and expects mp_resd to stay -1 with no message.
  EnvList env;
  // Takes three values in the table. 0 also covers runs that gave warnings. -1 means at least one
  // value was refused but the walk went on, and it stays -1 however many errors there were: the
  // row with eight messages expects it too. 1 is the fatal result, after which later words are not
  // looked at.
  int rc;
  // An empty list is a check in itself: the run must report nothing. A message that is expected
  // twice is written twice, as in env_priority_log_bad_reported_twice, where the same variable is
  // refused two times in one run.
  std::vector<M> msgs;                                     // exactly these, in order
  // A key with a leading $ names an environment variable as it stands after the parse, and a key
  // without it names a setting. Values are compared as text, so "-procs +4" expects mp_procs "4"
  // but $MP_PROCS "+4". Texts such as "(null)" and "not given" are reported values, unlike ABSENT.
  // Keys that a row does not list are not checked.
  std::vector<std::pair<std::string, std::string>> expect; // settings and "$VARIABLES"
  // A row that omits this does not skip the check; it asserts that no word remains. A case whose
  // command line holds a program name or an unknown word therefore has to list it here, as
  // unknown_dash_word_stays does with all four of its words.
  std::vector<std::string> left = {};                      // the words left for the program
};

// Rows are grouped by setting, and limits are tested from both sides: -procs accepts 2147483647
// and refuses 2147483648, and -io_buffer_size accepts 134217728 and refuses 134217729. Settings
// differ in what a refusal leaves behind, so a new row should not be copied blindly from a
// neighbour. -procs 0 is stored but not exported, -instances 0 is exported although refused, and
// -stdoutmode bogus is exported in upper case as BOGUS while mp_stdoutmode keeps -3. A flag and
// its variable can also differ in message number, as 77 and 94 do for the info level.
const std::vector<Case> cases = {
    // ---- -procs / MP_PROCS: integer [1, 2147483647], error 72 (93) ----
    {"procs_exports_text", {"-procs", "4"}, {}, 0, {},
     {{"mp_procs", "4"}, {"procs_set", "1"}, {"$MP_PROCS", "4"}}},
    {"procs_plus_sign_exported_as_typed", {"-procs", "+4"}, {}, 0, {},
     {{"mp_procs", "4"}, {"$MP_PROCS", "+4"}}},
    {"procs_lowest", {"-procs", "1"}, {}, 0, {}, {{"mp_procs", "1"}, {"$MP_PROCS", "1"}}},
    {"procs_highest", {"-procs", "2147483647"}, {}, 0, {}, {{"mp_procs", "2147483647"}}},
    {"procs_zero_refused_but_stored", {"-procs", "0"}, {}, -1, {{2, 72}},
     {{"mp_procs", "0"}, {"procs_set", "1"}, {"$MP_PROCS", ABSENT}}},
    {"procs_not_a_number", {"-procs", "4x"}, {}, -1, {{2, 72}},
     {{"mp_procs", "1"}, {"$MP_PROCS", ABSENT}}},
    {"procs_overflow", {"-procs", "2147483648"}, {}, -1, {{2, 72}}, {{"mp_procs", "1"}}},
    {"later_flag_overrides_earlier", {"-procs", "4", "-procs", "8"}, {}, 0, {},
     {{"mp_procs", "8"}, {"$MP_PROCS", "8"}}},
    {"flag_wins_over_variable", {"-procs", "8"}, {{"MP_PROCS", "6"}}, 0, {},
     {{"mp_procs", "8"}, {"$MP_PROCS", "8"}}},
    {"env_procs", {}, {{"MP_PROCS", "6"}}, 0, {}, {{"mp_procs", "6"}, {"procs_set", "1"}}},
    {"env_procs_refused", {}, {{"MP_PROCS", "0"}}, -1, {{2, 93}}, {{"procs_set", "1"}}},
    {"env_procs_unset_exports_one", {}, {}, 0, {},
     {{"mp_procs", "1"}, {"procs_set", "0"}, {"$MP_PROCS", "1"}}},

    // ---- -hostfile, -hfile / MP_HOSTFILE ----
    {"hostfile_text", {"-hostfile", "hosts"}, {}, 0, {},
     {{"mp_hostfile", "hosts"}, {"$MP_HOSTFILE", "hosts"}}},
    {"hfile_null_means_none", {"-hfile", "NULL"}, {{"MP_HOSTFILE", "h2"}}, 0, {},
     {{"mp_hostfile", "(null)"}, {"$MP_HOSTFILE", "h2"}}},
    {"hostfile_empty_means_none", {"-hostfile", ""}, {}, 0, {},
     {{"mp_hostfile", "(null)"}, {"$MP_HOSTFILE", ABSENT}}},
    {"env_hostfile", {}, {{"MP_HOSTFILE", "h2"}}, 0, {}, {{"mp_hostfile", "h2"}}},
    {"env_hostfile_null", {}, {{"MP_HOSTFILE", "NULL"}}, 0, {}, {{"mp_hostfile", "(null)"}}},
    {"env_hostfile_unset", {}, {}, 0, {}, {{"mp_hostfile", "./host.list"}}},

    // ---- -infolevel, -ilevel / MP_INFOLEVEL: [0, 9], 77 (94) ----
    {"ilevel_lowest", {"-ilevel", "0"}, {}, 0, {},
     {{"mp_infolevel", "0"}, {"$MP_INFOLEVEL", "0"}}},
    {"infolevel_highest", {"-infolevel", "9"}, {}, 0, {}, {{"mp_infolevel", "9"}}},
    {"infolevel_above", {"-infolevel", "10"}, {}, -1, {{2, 77}},
     {{"$MP_INFOLEVEL", ABSENT}}},
    {"infolevel_below", {"-infolevel", "-1"}, {}, -1, {{2, 77}}, {}},
    {"env_infolevel", {}, {{"MP_INFOLEVEL", "3"}}, 0, {}, {{"mp_infolevel", "3"}}},
    {"env_infolevel_refused", {}, {{"MP_INFOLEVEL", "10"}}, -1, {{2, 94}}, {}},

    // ---- -klep_trace_level: [0, 6], 309 (flag, value) ----
    {"klep_trace_level_highest", {"-klep_trace_level", "6"}, {}, 0, {},
     {{"$MP_KLEP_TRACE_LEVEL", "6"}}},
    {"klep_trace_level_above", {"-klep_trace_level", "7"}, {}, -1,
     {{2, 309, "-klep_trace_level is not valid: \"7\""}}, {{"$MP_KLEP_TRACE_LEVEL", ABSENT}}},
    {"env_klep_trace_level", {}, {{"MP_KLEP_TRACE_LEVEL", "7"}}, -1,
     {{2, 309, "MP_KLEP_TRACE_LEVEL is not valid: \"7\""}}, {}},

    // ---- -retry / MP_RETRY: "wait" or [-9999999, ...], 79 (96), never exported ----
    {"retry_wait", {"-retry", "wait"}, {}, 0, {},
     {{"retry_wait", "1"}, {"mp_retry", "-9999999"}, {"$MP_RETRY", ABSENT}}},
    {"retry_wait_any_case", {"-retry", "WaIt"}, {}, 0, {}, {{"retry_wait", "1"}}},
    {"retry_lowest", {"-retry", "-9999999"}, {}, 0, {},
     {{"mp_retry", "-9999999"}, {"retry_wait", "0"}, {"$MP_RETRY", ABSENT}}},
    {"retry_below", {"-retry", "-10000000"}, {}, -1, {{2, 79}}, {}},
    {"retry_number", {"-retry", "30"}, {}, 0, {}, {{"mp_retry", "30"}, {"$MP_RETRY", ABSENT}}},
    {"env_retry_wait", {}, {{"MP_RETRY", "wait"}}, 0, {}, {{"retry_wait", "1"}}},
    {"env_retry_refused", {}, {{"MP_RETRY", "soon"}}, -1, {{2, 96}}, {}},

    // ---- -resd / MP_RESD: yes/no, 116 (117) ----
    {"resd_yes", {"-resd", "yes"}, {}, 0, {}, {{"mp_resd", "1"}, {"$MP_RESD", "YES"}}},
    {"resd_no_mixed_case", {"-resd", "No"}, {}, 0, {}, {{"mp_resd", "0"}, {"$MP_RESD", "NO"}}},
    {"resd_refused", {"-resd", "maybe"}, {}, -1, {{2, 116}},
     {{"mp_resd", "-1"}, {"$MP_RESD", ABSENT}}},
    {"env_resd_empty_is_unset", {}, {{"MP_RESD", ""}}, 0, {}, {{"mp_resd", "-1"}}},
    {"env_resd", {}, {{"MP_RESD", "yes"}}, 0, {}, {{"mp_resd", "1"}}},
    {"env_resd_refused", {}, {{"MP_RESD", "x"}}, -1, {{2, 117}}, {}},

    // ---- -ozulib / MP_OZULIB: warning 129 for anything but ip and us ----
    {"ozulib_us", {"-ozulib", "us"}, {}, 0, {},
     {{"mp_ozulib", "us"}, {"ozulib_set", "1"}, {"$MP_OZULIB", "us"}}},
    {"ozulib_other_warns_and_stays", {"-ozulib", "tcp"}, {}, 0, {{1, 129, "\"tcp\""}},
     {{"mp_ozulib", "tcp"}, {"$MP_OZULIB", "tcp"}}},
    {"ozulib_upper_case_is_other", {"-ozulib", "IP"}, {}, 0, {{1, 129}}, {{"mp_ozulib", "IP"}}},
    {"ozulib_null_means_none", {"-ozulib", "NULL"}, {}, 0, {},
     {{"mp_ozulib", "(null)"}, {"ozulib_set", "1"}, {"$MP_OZULIB", ABSENT}}},
    {"env_ozulib_other", {}, {{"MP_OZULIB", "tcp"}}, 0, {{1, 129}},
     {{"mp_ozulib", "tcp"}, {"ozulib_set", "1"}}},
    {"env_ozulib_unset_not_exported", {}, {}, 0, {},
     {{"mp_ozulib", "ip"}, {"ozulib_set", "0"}, {"$MP_OZULIB", ABSENT}}},

    // ---- -ozudevice / MP_OZUDEVICE ----
    {"ozudevice_text", {"-ozudevice", "ib0"}, {}, 0, {},
     {{"mp_ozudevice", "ib0"}, {"ozudevice_set", "1"}, {"$MP_OZUDEVICE", "ib0"}}},
    {"ozudevice_null_means_none", {"-ozudevice", "NULL"}, {}, 0, {},
     {{"mp_ozudevice", "(null)"}, {"$MP_OZUDEVICE", ABSENT}}},
    {"env_ozudevice", {}, {{"MP_OZUDEVICE", "en1"}}, 0, {},
     {{"mp_ozudevice", "en1"}, {"ozudevice_set", "1"}}},
    {"env_ozudevice_unset_exported", {}, {}, 0, {},
     {{"mp_ozudevice", "eth0"}, {"ozudevice_set", "0"}, {"$MP_OZUDEVICE", "eth0"}}},

    // ---- yes/no rows with their own messages ----
    {"newjob_yes", {"-newjob", "yes"}, {}, 0, {}, {{"mp_newjob", "1"}, {"$MP_NEWJOB", "YES"}}},
    {"newjob_single_letter_refused", {"-newjob", "y"}, {}, -1, {{2, 131}},
     {{"$MP_NEWJOB", ABSENT}}},
    {"env_newjob_refused", {}, {{"MP_NEWJOB", "nope"}}, -1, {{2, 131}}, {}},
    {"vaskdlog_first_three_letters", {"-vaskdlog", "Yesterday"}, {}, 0, {},
     {{"mp_vaskdlog", "1"}, {"$MP_VASKDLOG", "YES"}}},
    {"vaskdlog_none_refused", {"-vaskdlog", "none"}, {}, -1, {{2, 132}}, {}},
    {"env_vaskdlog", {}, {{"MP_VASKDLOG", "no"}}, 0, {}, {{"mp_vaskdlog", "0"}}},
    {"labelio_yes", {"-labelio", "yes"}, {}, 0, {}, {{"mp_labelio", "1"}, {"$MP_LABELIO", "YES"}}},
    {"labelio_y_refused", {"-labelio", "y"}, {}, -1, {{2, 136}}, {{"$MP_LABELIO", ABSENT}}},
    {"env_labelio_refused", {}, {{"MP_LABELIO", "y"}}, -1, {{2, 136}}, {}},
    {"io_errlog", {"-io_errlog", "no"}, {}, 0, {}, {{"$MP_IO_ERRLOG", "NO"}}},
    {"io_errlog_refused", {"-io_errlog", "x"}, {}, -1, {{2, 309, "-io_errlog"}}, {}},
    {"env_io_errlog_refused", {}, {{"MP_IO_ERRLOG", "x"}}, -1, {{2, 133}}, {}},
    {"corefile_sigterm", {"-corefile_sigterm", "YES"}, {}, 0, {},
     {{"$MP_COREFILE_SIGTERM", "YES"}}},
    {"corefile_sigterm_refused", {"-corefile_sigterm", "x"}, {}, -1, {{2, 163}}, {}},
    {"env_corefile_sigterm_refused", {}, {{"MP_COREFILE_SIGTERM", "x"}}, -1, {{2, 163}}, {}},

    // ---- yes/no rows with 309 (flag, value) ----
    {"css_interrupt", {"-css_interrupt", "yes"}, {}, 0, {}, {{"$MP_CSS_INTERRUPT", "YES"}}},
    {"css_interrupt_refused", {"-css_interrupt", "x"}, {}, -1,
     {{2, 309, "-css_interrupt is not valid: \"x\""}}, {{"$MP_CSS_INTERRUPT", ABSENT}}},
    {"single_thread", {"-single_thread", "no"}, {}, 0, {}, {{"$MP_SINGLE_THREAD", "NO"}}},
    {"shared_memory", {"-shared_memory", "yes"}, {}, 0, {}, {{"$MP_SHARED_MEMORY", "YES"}}},
    {"hints_filtered", {"-hints_filtered", "no"}, {}, 0, {}, {{"$MP_HINTS_FILTERED", "NO"}}},
    {"use_bulk_xfer_sets_through_variable", {"-use_bulk_xfer", "yes"}, {}, 0, {},
     {{"mp_use_bulk_xfer", "1"}, {"$MP_USE_BULK_XFER", "YES"}}},
    {"use_bulk_xfer_refused", {"-use_bulk_xfer", "x"}, {}, -1, {{2, 309, "-use_bulk_xfer"}},
     {{"mp_use_bulk_xfer", "0"}}},
    {"env_use_bulk_xfer", {}, {{"MP_USE_BULK_XFER", "yes"}}, 0, {}, {{"mp_use_bulk_xfer", "1"}}},
    {"env_use_bulk_xfer_refused", {}, {{"MP_USE_BULK_XFER", "x"}}, -1,
     {{2, 309, "MP_USE_BULK_XFER"}}, {}},
    {"priority_log", {"-priority_log", "no"}, {}, 0, {}, {{"$MP_PRIORITY_LOG", "NO"}}},
    {"env_priority_log_bad_reported_twice", {}, {{"MP_PRIORITY_LOG", "maybe"}}, -1,
     {{2, 309, "MP_PRIORITY_LOG"}, {2, 309, "MP_PRIORITY_LOG"}}, {{"$MP_PRIORITY_LOG", "maybe"}}},
    {"priority_ntp", {"-priority_ntp", "yes"}, {}, 0, {}, {{"$MP_PRIORITY_NTP", "YES"}}},
    {"env_priority_ntp_refused", {}, {{"MP_PRIORITY_NTP", "x"}}, -1,
     {{2, 309, "MP_PRIORITY_NTP"}}, {}},
    {"debug_notimeout", {"-debug_notimeout", "yes"}, {}, 0, {}, {{"$MP_DEBUG_NOTIMEOUT", "YES"}}},
    {"env_debug_notimeout_refused", {}, {{"MP_DEBUG_NOTIMEOUT", "x"}}, -1,
     {{2, 309, "MP_DEBUG_NOTIMEOUT"}}, {}},
    {"use_isfifo", {"-use_isfifo", "no"}, {}, 0, {}, {{"$MP_USE_ISFIFO", "NO"}}},
    {"env_use_isfifo_refused", {}, {{"MP_USE_ISFIFO", "x"}}, -1, {{2, 309, "MP_USE_ISFIFO"}}, {}},

    // ---- text rows ----
    {"savehostfile", {"-savehostfile", "saved"}, {}, 0, {},
     {{"mp_savehostfile", "saved"}, {"$MP_SAVEHOSTFILE", "saved"}}},
    {"env_savehostfile", {}, {{"MP_SAVEHOSTFILE", "s2"}}, 0, {}, {{"mp_savehostfile", "s2"}}},
    {"cmdfile", {"-cmdfile", "cmds"}, {}, 0, {},
     {{"mp_cmdfile", "cmds"}, {"$MP_CMDFILE", "cmds"}}},
    {"env_cmdfile", {}, {{"MP_CMDFILE", "c2"}}, 0, {}, {{"mp_cmdfile", "c2"}}},
    {"ozulibpath", {"-ozulibpath", "/lib/x"}, {}, 0, {},
     {{"mp_ozulibpath", "/lib/x"}, {"$MP_OZULIBPATH", "/lib/x"}}},
    {"env_ozulibpath_unset", {}, {}, 0, {}, {{"mp_ozulibpath", ""}}},
    {"rmpool_not_exported", {"-rmpool", "pool1"}, {}, 0, {},
     {{"mp_rmpoolname", "pool1"}, {"$MP_RMPOOL", ABSENT}}},
    {"env_rmpool", {}, {{"MP_RMPOOL", "p2"}}, 0, {}, {{"mp_rmpoolname", "p2"}}},
    {"coredir", {"-coredir", "cores"}, {}, 0, {}, {{"mp_coredir", "cores"}, {"$MP_COREDIR", "cores"}}},
    {"env_coredir_default", {}, {}, 0, {}, {{"mp_coredir", "coredir"}, {"mp_profdir", "profdir"}}},
    {"env_coredir", {}, {{"MP_COREDIR", "c2"}}, 0, {}, {{"mp_coredir", "c2"}}},
    {"env_ozulibpath", {}, {{"MP_OZULIBPATH", "/p"}}, 0, {}, {{"mp_ozulibpath", "/p"}}},
    {"env_text_only_variables_taken_as_they_are", {},
     {{"MP_PRIORITY_LOG_NAME", "n"}, {"MP_PRIORITY_LOG_DIR", "d"}, {"MP_VASKDLOG_DIR", "v"}}, 0,
     {}, {{"$MP_PRIORITY_LOG_NAME", "n"}, {"$MP_VASKDLOG_DIR", "v"}}},
    {"profdir", {"-profdir", "prof"}, {}, 0, {}, {{"mp_profdir", "prof"}, {"$MP_PROFDIR", "prof"}}},
    {"env_profdir", {}, {{"MP_PROFDIR", "p2"}}, 0, {}, {{"mp_profdir", "p2"}}},
    {"buffer_mem_not_checked", {"-buffer_mem", "lots"}, {}, 0, {}, {{"$MP_BUFFER_MEM", "lots"}}},
    {"msg_envelope_buf", {"-msg_envelope_buf", "8k"}, {}, 0, {},
     {{"$MP_MSG_ENVELOPE_BUF", "8k"}}},
    {"eager_limit", {"-eager_limit", "64k"}, {}, 0, {}, {{"$MP_EAGER_LIMIT", "64k"}}},
    {"thread_stacksize", {"-thread_stacksize", "1m"}, {}, 0, {},
     {{"$MP_THREAD_STACKSIZE", "1m"}}},
    {"bulk_min_msg_size", {"-bulk_min_msg_size", "4"}, {}, 0, {},
     {{"$MP_BULK_MIN_MSG_SIZE", "4"}}},
    {"bulk_xfer_chunk_size", {"-bulk_xfer_chunk_size", "5"}, {}, 0, {},
     {{"$MP_BULK_XFER_CHUNK_SIZE", "5"}}},
    {"bulk_xfer_recv_conn", {"-bulk_xfer_recv_conn", "6"}, {}, 0, {},
     {{"$MP_BULK_XFER_RECV_CONN", "6"}}},
    {"cc_scratch_buf", {"-cc_scratch_buf", "7"}, {}, 0, {}, {{"$MP_CC_SCRATCH_BUF", "7"}}},
    {"printenv", {"-printenv", "yes"}, {}, 0, {}, {{"$MP_PRINTENV", "yes"}}},
    {"priority_log_name", {"-priority_log_name", "n"}, {}, 0, {},
     {{"$MP_PRIORITY_LOG_NAME", "n"}}},
    {"priority_log_dir", {"-priority_log_dir", "d"}, {}, 0, {}, {{"$MP_PRIORITY_LOG_DIR", "d"}}},
    {"vaskdlog_dir", {"-vaskdlog_dir", "/var/l"}, {}, 0, {}, {{"$MP_VASKDLOG_DIR", "/var/l"}}},
    {"ionodefile", {"-ionodefile", "io"}, {}, 0, {},
     {{"mp_ionodefile", "io"}, {"$MP_IONODEFILE", "io"}}},
    {"qbfile", {"-qbfile", "q"}, {}, 0, {}, {{"mp_qbfile", "q"}, {"$MP_QBFILE", "q"}}},
    {"save_qbfile", {"-save_qbfile", "sq"}, {}, 0, {},
     {{"mp_save_qbfile", "sq"}, {"$MP_SAVE_QBFILE", "sq"}}},
    {"physnet", {"-physnet", "net1"}, {}, 0, {}, {{"mp_physnet", "net1"}, {"$MP_PHYSNET", "net1"}}},
    {"env_text_settings", {},
     {{"MP_IONODEFILE", "i2"}, {"MP_QBFILE", "q2"}, {"MP_SAVE_QBFILE", "s2"},
      {"MP_PHYSNET", "n2"}},
     0, {},
     {{"mp_ionodefile", "i2"}, {"mp_qbfile", "q2"}, {"mp_save_qbfile", "s2"},
      {"mp_physnet", "n2"}}},

    // ---- keyword rows ----
    {"stdoutmode_ordered", {"-stdoutmode", "ordered"}, {}, 0, {},
     {{"mp_stdoutmode", "-2"}, {"$MP_STDOUTMODE", "ORDERED"}}},
    {"stdoutmode_unordered", {"-stdoutmode", "Unordered"}, {}, 0, {},
     {{"mp_stdoutmode", "-3"}, {"$MP_STDOUTMODE", "UNORDERED"}}},
    {"stdoutmode_task", {"-stdoutmode", "3"}, {}, 0, {},
     {{"mp_stdoutmode", "3"}, {"$MP_STDOUTMODE", "3"}}},
    {"stdoutmode_negative_refused_still_exported", {"-stdoutmode", "-1"}, {}, -1, {{2, 134}},
     {{"$MP_STDOUTMODE", "-1"}}},
    {"stdoutmode_word_refused_exported_upper", {"-stdoutmode", "bogus"}, {}, -1, {{2, 134}},
     {{"mp_stdoutmode", "-3"}, {"$MP_STDOUTMODE", "BOGUS"}}},
    {"env_stdoutmode_upper_cased_in_place", {}, {{"MP_STDOUTMODE", "ordered"}}, 0, {},
     {{"mp_stdoutmode", "-2"}, {"$MP_STDOUTMODE", "ORDERED"}}},
    {"env_stdoutmode_refused", {}, {{"MP_STDOUTMODE", "x"}}, -1, {{2, 134}}, {}},
    {"stdinmode_none", {"-stdinmode", "none"}, {}, 0, {},
     {{"mp_stdinmode", "-9"}, {"$MP_STDINMODE", "NONE"}}},
    {"stdinmode_task_zero", {"-stdinmode", "0"}, {}, 0, {}, {{"mp_stdinmode", "0"}}},
    {"stdinmode_refused", {"-stdinmode", "x"}, {}, -1, {{2, 135}}, {{"$MP_STDINMODE", "X"}}},
    {"env_stdinmode_all", {}, {{"MP_STDINMODE", "all"}}, 0, {},
     {{"mp_stdinmode", "-1"}, {"$MP_STDINMODE", "ALL"}}},
    {"env_stdinmode_refused", {}, {{"MP_STDINMODE", "x"}}, -1, {{2, 135}}, {}},
    {"pgmmodel_mpmd", {"-pgmmodel", "mpmd"}, {}, 0, {},
     {{"mp_pgmmodel", "0"}, {"$MP_PGMMODEL", "MPMD"}}},
    {"pgmmodel_refused_still_exported", {"-pgmmodel", "x"}, {}, -1, {{2, 737, "\"x\""}},
     {{"mp_pgmmodel", "1"}, {"$MP_PGMMODEL", "X"}}},
    {"env_pgmmodel", {}, {{"MP_PGMMODEL", "mpmd"}}, 0, {},
     {{"mp_pgmmodel", "0"}, {"$MP_PGMMODEL", "MPMD"}}},
    {"env_pgmmodel_refused", {}, {{"MP_PGMMODEL", "x"}}, -1, {{2, 737}}, {}},
    {"wait_mode", {"-wait_mode", "poll"}, {}, 0, {}, {{"$MP_WAIT_MODE", "POLL"}}},
    {"wait_mode_refused_names_variable", {"-wait_mode", "spin"}, {}, -1,
     {{2, 309, "MP_WAIT_MODE is not valid: \"spin\""}}, {{"$MP_WAIT_MODE", "SPIN"}}},
    {"statistics_exported_as_written", {"-statistics", "p"}, {}, 0, {},
     {{"$MP_STATISTICS", "p"}}},
    {"statistics_refused", {"-statistics", "maybe"}, {}, -1, {{2, 309, "-statistics"}},
     {{"$MP_STATISTICS", ABSENT}}},
    {"mpi_stripe_flags", {"-mpi_stripe_flags", "msg_failover"}, {}, 0, {},
     {{"$MP_MPI_STRIPE_FLAGS", "MSG_FAILOVER"}}},
    {"mpi_stripe_flags_refused_twice", {"-mpi_stripe_flags", "x"}, {}, -1,
     {{2, 309, "MP_MPI_STRIPE_FLAGS is not valid"}, {2, 749, "\"X\""}},
     {{"$MP_MPI_STRIPE_FLAGS", "X"}}},
    {"klep_stripe_flags_refused_twice", {"-klep_stripe_flags", "x"}, {}, -1,
     {{2, 309, "MP_KLEP_STRIPE_FLAGS"}, {2, 762}}, {{"$MP_KLEP_STRIPE_FLAGS", "X"}}},
    {"env_klep_stripe_flags", {}, {{"MP_KLEP_STRIPE_FLAGS", "none"}}, 0, {},
     {{"$MP_KLEP_STRIPE_FLAGS", "NONE"}}},
    {"env_mpi_stripe_flags_refused", {}, {{"MP_MPI_STRIPE_FLAGS", "x"}}, -1, {{2, 749}},
     {{"$MP_MPI_STRIPE_FLAGS", "X"}}},
    {"instances_max_as_written", {"-instances", "max"}, {}, 0, {},
     {{"mp_instances", "max"}, {"instances_set", "1"}, {"$MP_INSTANCES", "max"}}},
    {"instances_highest", {"-instances", "134217728"}, {}, 0, {}, {{"$MP_INSTANCES", "134217728"}}},
    {"instances_zero_refused_still_exported", {"-instances", "0"}, {}, -1,
     {{2, 309, "instances is not valid: \"0\""}}, {{"$MP_INSTANCES", "0"}}},
    {"instances_above", {"-instances", "134217729"}, {}, -1, {{2, 309}},
     {{"$MP_INSTANCES", "134217729"}}},
    {"env_instances", {}, {{"MP_INSTANCES", "4"}}, 0, {},
     {{"mp_instances", "4"}, {"instances_set", "1"}}},
    {"env_instances_refused", {}, {{"MP_INSTANCES", "0"}}, -1, {{2, 309, "MP_INSTANCES"}}, {}},
    {"clock_source", {"-clock_source", "oxan"}, {}, 0, {}, {{"$MP_CLOCK_SOURCE", "OXAN"}}},
    {"devtype_upper_cased", {"-devtype", "ib"}, {}, 0, {},
     {{"mp_devtype", "IB"}, {"$MP_DEVTYPE", "IB"}}},
    {"env_devtype_in_place", {}, {{"MP_DEVTYPE", "brisn"}}, 0, {},
     {{"mp_devtype", "BRISN"}, {"$MP_DEVTYPE", "BRISN"}}},
    {"env_devtype_refused_not_fatal", {}, {{"MP_DEVTYPE", "x"}}, -1, {{2, 748, "\"X\""}},
     {{"mp_devtype", "X"}, {"$MP_PRIORITY_LOG", "YES"}}},

    // ---- letter rows: warnings 411, 412 ----
    {"cpu_use_multiple", {"-cpu_use", "multiple"}, {}, 0, {},
     {{"mp_cpu_use", "8"}, {"$MP_CPU_USE", "multiple"}}},
    {"cpu_use_unique", {"-cpu_use", "Unique"}, {}, 0, {}, {{"mp_cpu_use", "4"}}},
    {"cpu_use_bad_warns_and_variable_ignored", {"-cpu_use", "x"}, {{"MP_CPU_USE", "unique"}}, 0,
     {{1, 411, "\"x\""}}, {{"mp_cpu_use", "0"}, {"$MP_CPU_USE", "unique"}}},
    {"env_cpu_use", {}, {{"MP_CPU_USE", "m"}}, 0, {}, {{"mp_cpu_use", "8"}}},
    {"env_cpu_use_bad", {}, {{"MP_CPU_USE", "x"}}, 0, {{1, 411}}, {{"mp_cpu_use", "0"}}},
    {"adapter_use_dedicated", {"-adapter_use", "dedicated"}, {}, 0, {},
     {{"mp_adapter_use", "1"}, {"$MP_ADAPTER_USE", "dedicated"}}},
    {"adapter_use_shared", {"-adapter_use", "S"}, {}, 0, {}, {{"mp_adapter_use", "2"}}},
    {"adapter_use_bad", {"-adapter_use", "x"}, {}, 0, {{1, 412}},
     {{"mp_adapter_use", "0"}, {"$MP_ADAPTER_USE", ABSENT}}},
    {"env_adapter_use_bad", {}, {{"MP_ADAPTER_USE", "x"}}, 0, {{1, 412}}, {}},

    // ---- further integer rows ----
    {"retrycount_lowest", {"-retrycount", "0"}, {}, 0, {},
     {{"mp_retrycount", "0"}, {"$MP_RETRYCOUNT", "0"}}},
    {"retrycount_refused", {"-retrycount", "-1"}, {}, -1, {{2, 738, "\"-1\""}},
     {{"$MP_RETRYCOUNT", ABSENT}}},
    {"env_retrycount_refused", {}, {{"MP_RETRYCOUNT", "-1"}}, -1, {{2, 738}}, {}},
    {"pulse_off", {"-pulse", "0"}, {}, 0, {}, {{"mp_pulse", "0"}, {"$MP_PULSE", "0"}}},
    {"pulse_refused", {"-pulse", "-1"}, {}, -1, {{2, 413}}, {{"$MP_PULSE", ABSENT}}},
    {"env_pulse", {}, {{"MP_PULSE", "30"}}, 0, {}, {{"mp_pulse", "30"}}},
    {"env_pulse_refused", {}, {{"MP_PULSE", "-1"}}, -1, {{2, 413}}, {}},
    {"env_pulse_unset", {}, {}, 0, {}, {{"mp_pulse", "600"}}},
    {"intrdelay", {"-intrdelay", "0"}, {}, 0, {}, {{"$MP_INTRDELAY", "0"}}},
    {"intrdelay_refused_still_exported", {"-intrdelay", "-1"}, {}, -1,
     {{2, 309, "-intrdelay"}}, {{"$MP_INTRDELAY", "-1"}}},
    {"polling_interval", {"-polling_interval", "1"}, {}, 0, {}, {{"$MP_POLLING_INTERVAL", "1"}}},
    {"polling_interval_refused_still_exported", {"-polling_interval", "0"}, {}, -1,
     {{2, 309}}, {{"$MP_POLLING_INTERVAL", "0"}}},
    {"retransmit_interval_lowest", {"-retransmit_interval", "1000"}, {}, 0, {},
     {{"$MP_RETRANSMIT_INTERVAL", "1000"}}},
    {"retransmit_interval_below", {"-retransmit_interval", "999"}, {}, -1,
     {{2, 309, "-retransmit_interval"}}, {{"$MP_RETRANSMIT_INTERVAL", "999"}}},
    {"ack_thresh", {"-ack_thresh", "1"}, {}, 0, {}, {{"$MP_ACK_THRESH", "1"}}},
    {"ack_thresh_refused_still_exported", {"-ack_thresh", "0"}, {}, -1, {{2, 309}},
     {{"$MP_ACK_THRESH", "0"}}},
    {"udp_packet_size", {"-udp_packet_size", "9000"}, {}, 0, {},
     {{"$MP_UDP_PACKET_SIZE", "9000"}}},
    {"rexmit_buf_size", {"-rexmit_buf_size", "2147483647"}, {}, 0, {},
     {{"$MP_REXMIT_BUF_SIZE", "2147483647"}}},
    {"rexmit_buf_cnt_refused", {"-rexmit_buf_cnt", "x"}, {}, -1, {{2, 309}},
     {{"$MP_REXMIT_BUF_CNT", "x"}}},
    {"env_ack_thresh_refused", {}, {{"MP_ACK_THRESH", "0"}}, -1, {{2, 309, "MP_ACK_THRESH"}}, {}},
    {"env_udp_packet_size_refused", {}, {{"MP_UDP_PACKET_SIZE", "0"}}, -1, {{2, 309}}, {}},
    {"env_rexmit_buf_size_refused", {}, {{"MP_REXMIT_BUF_SIZE", "0"}}, -1, {{2, 309}}, {}},
    {"env_rexmit_buf_cnt_refused", {}, {{"MP_REXMIT_BUF_CNT", "0"}}, -1, {{2, 309}}, {}},
    {"nodes_not_exported", {"-nodes", "2"}, {}, 0, {}, {{"mp_nodes", "2"}, {"$MP_NODES", ABSENT}}},
    {"nodes_refused", {"-nodes", "0"}, {}, -1, {{2, 309, "-nodes"}}, {}},
    {"tasks_per_node", {"-tasks_per_node", "4"}, {}, 0, {},
     {{"mp_tasks_per_node", "4"}, {"$MP_TASKS_PER_NODE", ABSENT}}},
    {"env_nodes", {}, {{"MP_NODES", "3"}, {"MP_TASKS_PER_NODE", "2"}}, 0, {},
     {{"mp_nodes", "3"}, {"mp_tasks_per_node", "2"}}},
    {"env_tasks_per_node_refused", {}, {{"MP_TASKS_PER_NODE", "0"}}, -1,
     {{2, 309, "MP_TASKS_PER_NODE"}}, {}},
    {"nodes_unset_not_given", {}, {}, 0, {},
     {{"mp_nodes", "not given"}, {"mp_tasks_per_node", "not given"}}},

    // ---- -task_affinity / MP_TASK_AFFINITY ----
    {"task_affinity_keyword", {"-task_affinity", "core"}, {}, 0, {},
     {{"mp_mcm_list_used", "not given"}, {"$MP_TASK_AFFINITY", "core"}}},
    {"task_affinity_number", {"-task_affinity", "-1"}, {}, 0, {},
     {{"mp_mcm_list_used", "1"}, {"$MP_TASK_AFFINITY", "-1"}}},
    {"task_affinity_below", {"-task_affinity", "-2"}, {}, -1, {{2, 309, "-task_affinity"}},
     {{"$MP_TASK_AFFINITY", "-2"}}},
    {"task_affinity_list", {"-task_affinity", "1,2,3"}, {}, 0, {},
     {{"mp_mcm_list_used", "1"}, {"$MP_TASK_AFFINITY", "1,2,3"}}},
    {"task_affinity_bad_element_still_exported", {"-task_affinity", "1,x"}, {}, -1, {{2, 309}},
     {{"$MP_TASK_AFFINITY", "1,x"}}},
    {"task_affinity_list_never_takes_program_words", {"-task_affinity", "1,2", "3", "prog"}, {},
     0, {}, {{"$MP_TASK_AFFINITY", "1,2"}}, {"3", "prog"}},
    {"env_task_affinity_unset_exported", {}, {}, 0, {}, {{"$MP_TASK_AFFINITY", "-1"}}},
    {"env_task_affinity_keyword_in_place", {}, {{"MP_TASK_AFFINITY", "cpu"}}, 0, {},
     {{"$MP_TASK_AFFINITY", "CPU"}, {"mp_mcm_list_used", "not given"}}},
    {"env_task_affinity_number", {}, {{"MP_TASK_AFFINITY", "7"}}, 0, {},
     {{"mp_mcm_list_used", "1"}}},
    {"env_task_affinity_refused", {}, {{"MP_TASK_AFFINITY", "-3"}}, -1,
     {{2, 309, "MP_TASK_AFFINITY is not valid: \"-3\""}}, {}},
    {"env_task_affinity_only_second_element_judged", {}, {{"MP_TASK_AFFINITY", "x, 2 ,y"}}, 0,
     {}, {{"mp_mcm_list_used", "1"}}},
    {"env_task_affinity_second_element_refused", {}, {{"MP_TASK_AFFINITY", "1, x"}}, -1,
     {{2, 309}}, {}},

    // ---- -msg_api / MP_MSG_API ----
    {"msg_api_one_word", {"-msg_api", "mpi,klep"}, {}, 0, {},
     {{"mp_msg_api", "3"}, {"msg_api_set", "1"}, {"$MP_MSG_API", "mpi,klep"}}},
    {"msg_api_word_ending_in_comma", {"-msg_api", "MPI,", "klep", "prog"}, {}, 0, {},
     {{"mp_msg_api", "3"}, {"$MP_MSG_API", "mpi,klep"}}, {"prog"}},
    {"msg_api_lone_comma_word", {"-msg_api", "mpi", ",", "klep", "prog"}, {}, 0, {},
     {{"mp_msg_api", "3"}}, {"prog"}},
    {"msg_api_word_beginning_with_comma", {"-msg_api", "mpi", ",klep", "prog"}, {}, 0, {},
     {{"mp_msg_api", "3"}}, {"prog"}},
    {"msg_api_klep", {"-msg_api", "Klep"}, {}, 0, {},
     {{"mp_msg_api", "2"}, {"$MP_MSG_API", "klep"}}},
    {"msg_api_mpi_klep", {"-msg_api", "mpi_klep"}, {}, 0, {},
     {{"mp_msg_api", "4"}, {"$MP_MSG_API", "mpi_klep"}}},
    {"msg_api_bad_name", {"-msg_api", "mpi,bogus"}, {}, -1,
     {{2, 309, "-msg_api is not valid: \"bogus\""}},
     {{"mp_msg_api", "1"}, {"$MP_MSG_API", "mpi"}}},
    {"msg_api_set_without_text_not_exported", {"-msg_api", "mpi_klep,mpi"}, {}, 0, {},
     {{"mp_msg_api", "5"}, {"$MP_MSG_API", ABSENT}}},
    {"env_msg_api_unset_exported_upper", {}, {}, 0, {},
     {{"mp_msg_api", "1"}, {"msg_api_set", "0"}, {"$MP_MSG_API", "MPI"}}},
    {"env_msg_api_first_two_elements", {}, {{"MP_MSG_API", " klep , mpi ,bogus"}}, 0, {},
     {{"mp_msg_api", "3"}, {"msg_api_set", "1"}}},
    {"env_msg_api_refused", {}, {{"MP_MSG_API", "bogus"}}, -1,
     {{2, 309, "MP_MSG_API is not valid: \"bogus\""}}, {}},

    // ---- -rdma_count / MP_RDMA_COUNT: never exported ----
    {"rdma_count_single_is_klep", {"-rdma_count", "3"}, {}, 0, {},
     {{"mp_rdma_count_klep", "3"}, {"mp_rdma_count_mpi", "not given"},
      {"$MP_RDMA_COUNT", ABSENT}}},
    {"rdma_count_pair", {"-rdma_count", "3,4"}, {}, 0, {},
     {{"mp_rdma_count_mpi", "3"}, {"mp_rdma_count_klep", "4"}}},
    {"rdma_count_trailing_comma_is_mpi", {"-rdma_count", "3,"}, {}, 0, {},
     {{"mp_rdma_count_mpi", "3"}, {"mp_rdma_count_klep", "not given"}}},
    {"rdma_count_next_word_with_comma", {"-rdma_count", "3", ",4", "prog"}, {}, 0, {},
     {{"mp_rdma_count_mpi", "3"}, {"mp_rdma_count_klep", "4"}}, {"prog"}},
    {"rdma_count_lone_comma_word", {"-rdma_count", "3", ",", "4", "prog"}, {}, 0, {},
     {{"mp_rdma_count_mpi", "3"}, {"mp_rdma_count_klep", "4"}}, {"prog"}},
    {"rdma_count_refused", {"-rdma_count", "0"}, {}, -1, {{2, 309, "-rdma_count"}}, {}},
    {"env_rdma_count_single_is_klep", {}, {{"MP_RDMA_COUNT", "5"}}, 0, {},
     {{"mp_rdma_count_klep", "5"}, {"mp_rdma_count_mpi", "not given"}}},
    {"env_rdma_count_pair_trimmed", {}, {{"MP_RDMA_COUNT", " 3 , 4 "}}, 0, {},
     {{"mp_rdma_count_mpi", "3"}, {"mp_rdma_count_klep", "4"}}},
    {"env_rdma_count_refused_element", {}, {{"MP_RDMA_COUNT", "0,4"}}, -1,
     {{2, 309, "MP_RDMA_COUNT is not valid: \"0\""}}, {{"mp_rdma_count_klep", "4"}}},

    // ---- -io_buffer_size / MP_IO_BUFFER_SIZE ----
    {"io_buffer_size_unit_exported_upper", {"-io_buffer_size", "64k"}, {}, 0, {},
     {{"$MP_IO_BUFFER_SIZE", "64K"}}},
    {"io_buffer_size_limit", {"-io_buffer_size", "134217728"}, {}, 0, {},
     {{"$MP_IO_BUFFER_SIZE", "134217728"}}},
    {"io_buffer_size_above_limit", {"-io_buffer_size", "134217729"}, {}, -1,
     {{2, 309, "io_buffer_size is not valid: \"134217729\""}},
     {{"$MP_IO_BUFFER_SIZE", "134217729"}}},
    {"io_buffer_size_unit_above_limit", {"-io_buffer_size", "129m"}, {}, -1, {{2, 309}},
     {{"$MP_IO_BUFFER_SIZE", "129M"}}},
    {"io_buffer_size_overflow", {"-io_buffer_size", "99999999999"}, {}, -1, {{2, 309}}, {}},
    {"io_buffer_size_malformed", {"-io_buffer_size", "64kx"}, {}, -1, {{2, 92, "64KX"}},
     {{"$MP_IO_BUFFER_SIZE", "64KX"}}},
    {"io_buffer_size_unit_out_of_range", {"-io_buffer_size", "0k"}, {}, -1, {{2, 91, "0K"}}, {}},
    {"env_io_buffer_size_in_place", {}, {{"MP_IO_BUFFER_SIZE", "64kb"}}, 0, {},
     {{"$MP_IO_BUFFER_SIZE", "64KB"}}},
    {"env_io_buffer_size_malformed", {}, {{"MP_IO_BUFFER_SIZE", "64KX"}}, -1,
     {{2, 103, "MP_IO_BUFFER_SIZE"}}, {}},
    {"env_io_buffer_size_out_of_range", {}, {{"MP_IO_BUFFER_SIZE", "4096M"}}, -1,
     {{2, 102, "MP_IO_BUFFER_SIZE"}}, {}},
    {"env_io_buffer_size_above_limit", {}, {{"MP_IO_BUFFER_SIZE", "200000000"}}, -1,
     {{2, 309, "MP_IO_BUFFER_SIZE"}}, {}},

    // ---- words that take a value and do nothing ----
    {"use_flow_control_swallows_one_word", {"-use_flow_control", "x", "a"}, {}, 0, {},
     {{"$MP_USE_FLOW_CONTROL", ABSENT}}, {"a"}},
    {"shm_cc_swallows_one_word", {"-shm_cc", "yes", "a"}, {}, 0, {}, {{"$MP_SHM_CC", ABSENT}},
     {"a"}},

    // ---- fatal rows: result 1 at once ----
    {"clock_source_fatal_leaves_later_words", {"-clock_source", "foo", "-procs", "0"}, {}, 1,
     {{2, 309, "-clock_source is not valid: \"foo\""}},
     {{"$MP_CLOCK_SOURCE", ABSENT}, {"$MP_PROCS", ABSENT}, {"argv", ABSENT}},
     {"-procs", "0"}},
    {"devtype_fatal", {"-devtype", "x", "prog"}, {}, 1,
     {{2, 309, "MP_DEVTYPE is not valid: \"x\""}}, {{"$MP_DEVTYPE", ABSENT}}, {"prog"}},
    {"corefile_format_fatal", {"-corefile_format", "x"}, {}, 1, {{2, 20, "\"x\""}},
     {{"$MP_COREFILE_FORMAT", ABSENT}}},
    {"corefile_format_empty_fatal", {"-corefile_format", ""}, {}, 1,
     {{2, 309, "corefile_format is not valid: \"\""}}, {}},
    {"env_corefile_format_fatal", {}, {{"MP_COREFILE_FORMAT", "x"}, {"MP_TIMEOUT", "0"}}, 1,
     {{2, 20}}, {{"$MP_PRIORITY_LOG", "YES"}, {"$MP_COREFILE_SIGTERM", ABSENT}}},

    // ---- MP_TIMEOUT: [1, 2147483647], counted as an error ----
    {"env_timeout", {}, {{"MP_TIMEOUT", "1"}}, 0, {}, {}},
    {"env_timeout_zero_refused", {}, {{"MP_TIMEOUT", "0"}}, -1,
     {{2, 309, "MP_TIMEOUT is not valid: \"0\""}}, {}},
    {"env_timeout_negative_refused", {}, {{"MP_TIMEOUT", "-5"}}, -1, {{2, 309}}, {}},
    {"env_timeout_not_a_number", {}, {{"MP_TIMEOUT", "soon"}}, -1, {{2, 309}}, {}},

    // ---- BEXLABATCH ----
    {"env_batch_yes", {}, {{"BEXLABATCH", "yes"}}, 0, {}, {{"mp_batch", "1"}}},
    {"env_batch_other", {}, {{"BEXLABATCH", "no"}}, 0, {}, {{"mp_batch", "0"}}},

    // ---- the walk over the command line ----
    {"value_is_next_word_whatever_it_is", {"-procs", "-labelio", "yes"}, {}, -1, {{2, 72}},
     {{"$MP_LABELIO", ABSENT}}, {"yes"}},
    {"flag_as_last_word", {"prog", "-procs"}, {}, -1,
     {{2, 83, "-procs is the last word"}}, {{"mp_procs", "1"}, {"argv", ABSENT}}, {"prog"}},
    {"unknown_dash_word_stays", {"a", "-zzz", "b", "-"}, {}, 0, {}, {}, {"a", "-zzz", "b", "-"}},
    {"program_words_keep_their_order", {"a", "-procs", "2", "b", "-labelio", "yes", "c"}, {},
     0, {}, {{"mp_procs", "2"}, {"mp_labelio", "1"}}, {"a", "b", "c"}},
    {"sole_v_among_other_words_stays", {"-v", "x"}, {}, 0, {}, {}, {"-v", "x"}},
    {"every_error_of_one_run_reported_flags_first",
     {"-procs", "0", "-labelio", "y", "-nodes", "x", "-pulse", "-3", "-msg_api", "zz"},
     {{"MP_INFOLEVEL", "x"}, {"MP_DEVTYPE", "q"}, {"MP_TIMEOUT", "0"}}, -1,
     {{2, 72}, {2, 136}, {2, 309, "-nodes"}, {2, 413}, {2, 309, "zz"}, {2, 94}, {2, 748},
      {2, 309, "MP_TIMEOUT"}},
     {}},

    // ---- in-task mode (MP_CHILD) ----
    {"in_task_procs_refused_variable_decides", {"-procs", "4"},
     {{"MP_CHILD", "0"}, {"MP_PROCS", "3"}}, 0, {{1, 732, "-procs 4"}},
     {{"mp_procs", "3"}, {"$MP_PROCS", "3"}}},
    {"in_task_refusals",
     {"-hostfile", "h", "-newjob", "yes", "-vaskdlog", "yes", "-pgmmodel", "mpmd", "-labelio",
      "yes"},
     {{"MP_CHILD", "0"}}, 0, {{1, 733}, {1, 734}, {1, 735}, {1, 736, "mpmd"}},
     {{"mp_hostfile", "./host.list"}, {"mp_newjob", "0"}, {"mp_pgmmodel", "1"},
      {"$MP_NEWJOB", ABSENT}, {"$MP_LABELIO", "YES"}}},
    {"in_task_skips_not_in_task_variables", {},
     {{"MP_CHILD", "0"}, {"BEXLABATCH", "yes"}, {"MP_HOSTFILE", "h"}, {"MP_LABELIO", "bad"},
      {"MP_INFOLEVEL", "4"}},
     0, {},
     {{"mp_batch", "0"}, {"mp_hostfile", "./host.list"}, {"mp_infolevel", "4"},
      {"$MP_PGMMODEL", ABSENT}, {"$MP_MSG_API", ABSENT}, {"$MP_TASK_AFFINITY", ABSENT},
      {"$MP_PROCS", "1"}}},

    // ---- MP_NOARGLIST ----
    {"noarglist_yes_leaves_flags", {"-procs", "4", "x"}, {{"MP_NOARGLIST", "yes"}, {"MP_PROCS", "2"}},
     0, {}, {{"mp_procs", "2"}, {"mp_noarglist", "1"}}, {"-procs", "4", "x"}},
    {"noarglist_no", {"-procs", "4"}, {{"MP_NOARGLIST", "no"}}, 0, {},
     {{"mp_procs", "4"}, {"mp_noarglist", "0"}}},
    {"noarglist_refused", {"-procs", "4"}, {{"MP_NOARGLIST", "maybe"}}, -1, {{2, 137}},
     {{"mp_procs", "4"}}},

    // ---- MP_FENCE ----
    {"fence_word_removed_and_later_flags_kept", {"-procs", "2", "--", "-procs", "3", "--"},
     {{"MP_FENCE", "--"}}, 0, {}, {{"mp_procs", "2"}, {"$MP_FENCE", " "}},
     {"-procs", "3", "--"}},
    {"fence_beginning_with_blank_switches_parsing_off", {"-procs", "2"}, {{"MP_FENCE", " x"}}, 0,
     {}, {{"mp_procs", "1"}, {"$MP_FENCE", " x"}}, {"-procs", "2"}},
    {"fence_as_flag_value_is_a_value", {"-cmdfile", "--", "-procs", "2"}, {{"MP_FENCE", "--"}},
     0, {}, {{"mp_cmdfile", "--"}, {"mp_procs", "2"}}},
};

// Names each test after its row, giving for instance Rows/ParseArgs.Row/procs_overflow. Without it
// GoogleTest would number the tests by position, and inserting a row would shift the names of
// those after it, which breaks saved test filters.
std::string test_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. Without it a failing test would describe its parameter as a dump of the object's bytes
// instead of the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state or set-up of its own; it exists to tie the type Case to the test body, which
// reads its row through GetParam. Rows thus share nothing through the fixture and can run in any
// order or alone.
class ParseArgs : public testing::TestWithParam<Case> {};

// Runs one row and compares the outcome from the coarsest fact to the finest: did the parse
// finish, its result, the words left over, the messages, then the settings and variables. Checks
// that later steps depend on are ASSERT and stop the test, while the others are EXPECT, so a
// single run can show several mismatches at once. A sole -v does not fit this body, because it
// ends with exited false; it has a test of its own below.
TEST_P(ParseArgs, Row)
{
  // A reference is enough, since GoogleTest keeps the parameter alive while the test body runs.
  const Case& c = GetParam();
  // The parser runs once per row, and the checks below all read this one record, so a result, a
  // message and an exported value that are compared here belong to the same run.
  const Parsed r = run_parse(c.words, c.env);
  // This has to come first, because a run that did not finish the parse has no result worth
  // comparing. It is a different question from the status: the sole -v test expects exited to be
  // false together with status 0. The failure text therefore carries both the status and the error
  // output.
  ASSERT_TRUE(r.exited) << "status " << r.status << "\n" << r.err;
  // Not fatal on purpose of diagnosis: when the result is wrong, the message comparison further
  // down usually tells which value was accepted or refused against expectation. Printing the error
  // text here gives the same hint even when the message count then stops the test.
  EXPECT_EQ(r.rc, c.rc) << r.err;
  // Compares the whole list, so order, count and repeated words matter. With MP_FENCE set to "--",
  // the words -procs 2 -- -procs 3 -- must leave -procs 3 --: the first fence word is taken out,
  // and the second stays because it comes after the parsing has ended.
  EXPECT_EQ(r.left, c.left);
  // Must stop the test on a mismatch, because the loop below indexes r.msgs with positions taken
  // from the row; with fewer messages than expected it would read past the end. With more than
  // expected, the loop alone would not notice the surplus.
  ASSERT_EQ(r.msgs.size(), c.msgs.size()) << r.err;
  // Goes by position, so the order of reporting is checked and not just the set of messages. In
  // every_error_of_one_run_reported_flags_first the positions 0 to 4 belong to flags and 5 to 7 to
  // variables, which fails if the environment pass reports before the walk over the command line.
  for (size_t i = 0; i < c.msgs.size(); ++i) {
    // Checked apart from the number, so that turning a warning into an error is caught even when
    // its number stays the same. The reported line is printed on failure, since the position alone
    // would not show which message is meant.
    EXPECT_EQ(r.msgs[i].severity, c.msgs[i].sev) << r.msgs[i].line;
    // Tells the two sources of one setting apart where they have their own numbers: a refused
    // -retry must give 79, and a refused MP_RETRY must give 96.
    EXPECT_EQ(r.msgs[i].number, c.msgs[i].n) << r.msgs[i].line;
    // The guard is needed because std::string::find must not be given a null pointer, and rows
    // without a text leave the member null.
    if (c.msgs[i].has != nullptr) {
      // The text may stand anywhere in the line, so a row does not depend on the message's prefix
      // or on wording it does not quote. The opposite side is that a short text is a weak check:
      // "zz" would match wherever those two letters occur.
      EXPECT_NE(r.msgs[i].line.find(c.msgs[i].has), std::string::npos) << r.msgs[i].line;
    }
  }
  // Walks over the expected pairs and not over the reported values, so a value that no row
  // mentions passes unnoticed. The default set test below closes this gap for an empty command
  // line and environment, where the exported MP_ variables are compared as a whole.
  for (auto& [key, want] : c.expect) {
    // Looking the key up with find keeps "not there" apart from "there but empty", a difference
    // several rows rely on. It also works on the const record, which an inserting lookup would
    // not.
    auto it = r.values.find(key);
    // A key that was not found is compared as the ABSENT text. For -procs 0 the lookup of
    // $MP_PROCS finds nothing, so both sides are equal and the check passes; if the parser
    // exported the refused value, "0" would be compared with ABSENT and fail. The key is printed,
    // as one row can hold several pairs.
    EXPECT_EQ(it == r.values.end() ? std::string(ABSENT) : it->second, want) << key;
  }
}

// Produces one test per element of the table; without it the TEST_P body would have no rows to run
// on. A new case therefore needs nothing but its row in the table.
INSTANTIATE_TEST_SUITE_P(Rows, ParseArgs, testing::ValuesIn(cases), test_name);

// With a clean environment the parse exports exactly the variables whose
// defaults are exported, and nothing else.
TEST(ParseArgsDefaults, ExportsExactlyTheDefaultSet)
{
  // No words and no variables are given, so an MP_ variable seen after the parse comes from the
  // parser's defaults and not from the input.
  const Parsed r = run_parse({}, {});
  // Stops here when the parse did not finish, since the values read below, including the unguarded
  // lookup at the end, rely on a complete report.
  ASSERT_TRUE(r.exited) << r.err;
  // The defaults themselves must pass without an error: a built-in value that its own range or
  // keyword check refuses would show up here as -1.
  EXPECT_EQ(r.rc, 0);
  // A map makes the later comparison independent of the order in which the values were reported,
  // and a mismatch prints both sides in full.
  std::map<std::string, std::string> exported;
  // Keeps the entries whose key begins with $MP_ and drops the dollar sign, so "$MP_PROCS" becomes
  // "MP_PROCS". Searching with rfind from position 0 can match at the very start only. A setting
  // such as "mp_procs" is passed over, as is a variable outside the MP_ family.
  for (auto& [k, v] : r.values)
    if (k.rfind("$MP_", 0) == 0)
      exported[k.substr(1)] = v;
  // A setting whose default becomes exported, or stops being exported, has to be changed here too.
  // The values are the exported texts, which may differ from the stored setting: MP_MSG_API is
  // exported as "MPI" while mp_msg_api holds 1. The set applies to a run outside in-task mode;
  // with MP_CHILD set, the in_task_skips_not_in_task_variables row expects MP_PGMMODEL, MP_MSG_API
  // and MP_TASK_AFFINITY not to be exported.
  const std::map<std::string, std::string> want = {
      {"MP_PROCS", "1"},          {"MP_OZUDEVICE", "eth0"},    {"MP_PGMMODEL", "SPMD"},
      {"MP_TASK_AFFINITY", "-1"}, {"MP_MSG_API", "MPI"},       {"MP_PRIORITY_LOG", "YES"},
      {"MP_PRIORITY_NTP", "NO"}};
  // Comparing whole maps fails on a variable too many as well as on one too few. The table rows
  // cannot do the former, since they look only at the keys they name.
  EXPECT_EQ(exported, want);
  // Shows that a default can be in force without being exported: MP_OZULIB is not in the wanted
  // set, yet the setting holds "ip". If the key were not reported at all, at would throw and the
  // test would fail, instead of comparing against an empty text.
  EXPECT_EQ(r.values.at("mp_ozulib"), "ip");
}

// Kept out of the table because the Row test demands a finished parse, and a sole -v does not give
// one. The companion row sole_v_among_other_words_stays covers the other side: with a second word
// present, -v is left for the program and the parse returns 0 as usual.
TEST(ParseArgsVersion, SoleVRunsTheVersionScriptAndExitsZero)
{
  // The list must hold this one word and nothing else, because a further word would turn the run
  // into an ordinary parse.
  const Parsed r = run_parse({"-v"}, {});
  // False is the wanted outcome here: the run ends inside the parser, so there is no result, list
  // of left words or set of values to look at.
  EXPECT_FALSE(r.exited);
  // Needed next to the check above, since a run that broke off with an error would also leave
  // exited false. The two together tell an intended early end from a failed one.
  EXPECT_EQ(r.status, 0);
}

} // namespace
