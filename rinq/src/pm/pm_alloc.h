// Node allocation: the task host records.
#pragma once

#include <cstdint>

// Most tasks a job may have.
constexpr int PM_MAX_TASKS = 16384;

// One adapter of a task, filled from the scheduler or with host-list
// defaults.
struct Adapter {
  char name[64];  // the device the scheduler names, "ip" when none
  char addr[16];
  int window;     // user space only
  int tag;
  uint64_t netid;
  char driver[64]; // "none" when none is named
  int16_t devtype;
};

// Task host record, one per task in nodes.
struct TaskHost {
  char host[64];   // official host name (or the name as written)
  char addr[16];   // dotted IPv4 address; empty when not resolved
  char vaddr[32];  // virtual address for checkpointing; empty otherwise
  int node;        // node number, else -1
  int usage;       // 1 adapter dedicated, 2 shared, 4 cpu unique, 8 cpu multiple
  char pool[64];   // scheduler pool; empty when none
  int daemon;      // index of the task's daemon record (set by contact)
  int mpi_count;   // MPI adapter records
  int klep_count;  // KLEP adapter records
  int mpi_mode;    // 1 IP, 3 user space
  int klep_mode;
  Adapter* mpi;
  Adapter* klep;
};

extern TaskHost* nodes;
