// Node limits: the limits file applied to the job environment, the
// resource limits of the calling process and their log lines.
//
// Placeholder: the limits module replaces these. Until then no limits file
// is read and the resource limits stay as the daemon inherited them.
#include "pm_vaskd.h"

void pm_vaskd_read_limits() {}

void get_and_set_limits() {}

void log_limits(FILE* /*stream*/) {}
