// The debugger attach file's text: the start-up report each task sent in
// the current step is kept, and the file is formed from the kept reports
// and the task host records, by pm_collect at every step and again by the
// restart handler of the checkpoint product, in one format.
#pragma once

#include <string>

// Forgets every kept report and makes room for n tasks.
void pm_attach_reset(int n);
// Keeps task t's report: its pid, its virtual pid and its command.
void pm_attach_keep(int t, const char* pid, const char* vpid, const char* cmd);
// The attach file's text for n tasks: the version line, the count line
// ("%d ;" with count), then one line per kept report, in task order, with
// the address and host name taken from the task's host record now.
std::string pm_attach_text(int n, int count);
// Writes that text (count n) into the attach file `name`, created afresh
// (mode 0444). 0, or the errno value.
int pm_attach_rewrite(const std::string& name, int n);
