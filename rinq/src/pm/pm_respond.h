// The partition-manager loop.
#pragma once

// The job's return code so far (largest task return code).
extern int max_errcode;

int pm_respond();
