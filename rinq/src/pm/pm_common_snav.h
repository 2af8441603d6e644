// The execute entry of the checkpoint product's library, as the launcher
// calls it (and the tests' stand-in defines it), and the two callbacks it
// is handed. The library is loaded at run time; these are our own types
// for what is resolved.
#pragma once

// What the execute entry returns on a failure; the second field is the
// error text.
struct snav_error {
  int code;
  const char* text;
};

// The init callback: the second argument is the count of virtual
// addresses, the fifth the virtual addresses, the sixth the count of
// strings, the seventh the strings; the others are not read.
using snav_initcb_t = int (*)(int, int nvip, void*, void*, char** vips, int nstr, char** strs);
// The exec callback.
using snav_execcb_t = void (*)();

// snav_execute: job id text, physical network name, 0, 0, host names,
// count, netmask, virtual addresses, init callback, 0, exec callback, 0, 0,
// 0. Null on success, else an error record.
using snav_execute_t = snav_error* (*)(const char* jobid, const char* physnet, int, int,
                                       char** hostnames, int count, const char* netmask,
                                       char** vaddrs, snav_initcb_t initcb, int,
                                       snav_execcb_t execcb, int, int, int);
