// The job description: the text every node daemon receives as the payload
// of SSM_INITIAL_DATA (with its NUL).
//
// Lines are a keyword, one blank and a value, each ended by "\n": the
// common lines (identity, place, settings, job id), an optional SECONHOME,
// the environment block, MASTERS, then per daemon its TASKS and TASK_ENV
// lines. The daemon cuts the text at line ends and lets a later keyword
// override an earlier one, so a one-line value that held a line end (a
// working directory or library path with a newline in it) would smuggle in
// keywords of its own, and an empty one would swallow the next line: such a
// job is refused before anything is sent. Environment entries carry their
// length and may hold line ends.
//
// The builders append with strappend; every failure is reported here and
// returns -1.
#pragma once

#include <cstdint>

#include "pm_contact.h"

// A growable text (strappend's three parts).
struct JobText {
  char* text = nullptr;
  int cap = 0;
  int len = 0;
};
void pm_jobtext_free(JobText* t);
// A copy of the text (for the per-daemon texts); -1 reported when there is
// no memory.
int pm_jobtext_copy(JobText* to, const JobText& from);

// The values of the common lines 1 to 16.
struct JobCommon {
  const char* homename;        // official name of the launcher's host
  int32_t uid;
  const char* username;        // clear; enciphered here
  int32_t gid;                 // clear; enciphered here
  const char* groupname;
  const char* cwd;
  int priority;
  int nprocs;
  int vaskdlog;
  int newjob;
  const char* ozulibpath;      // mp_ozulibpath, "" when none
  const char* libpath;         // $LIBPATH, or null when unset
  const char* ld_library_path; // $LD_LIBRARY_PATH, or null when unset
  int load_ntbl;               // LOAD_NTBL with the two counts below
  int ntbl_mpi;
  int ntbl_klep;
  int jobid;
};

// Lines 1 to 16.
int pm_jobdesc_common(JobText* t, const JobCommon& c);
// Line 17, under the cluster security method.
int pm_jobdesc_seconhome(JobText* t);
// Line 18 and the environment block of env; unknown MP_ names get message
// 538 (the entry is sent all the same).
int pm_jobdesc_environ(JobText* t, char* const* env);
// Line 19.
int pm_jobdesc_masters(JobText* t, int masters);

// What the per-daemon items depend on besides the host records.
struct JobTaskEnv {
  const char* iotasklist; // MP_IOTASKLIST for task 0, or null
  int devtype_set;        // MP_DEVTYPE is set: no MP_DEVNUM item
  int devnum;
};
// The daemon's TASKS and TASK_ENV lines, appended to its copy of the
// common text.
int pm_jobdesc_daemon(JobText* t, const MasterInfo& m, const TaskHost* hosts,
                      const JobTaskEnv& e);
