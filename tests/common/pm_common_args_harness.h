// Runs the launcher's flag parser in a forked child with a controlled
// environment (the parser exports into the process environment and fills
// process-wide settings, so every case starts from a fresh copy) and
// brings back its result, the words left, the settings, the environment and
// the catalog messages it printed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pm_common_args.h"
#include "sayMessage.h"
#include "support/child.h"

// Runs pm_parse_args in a child process and carries the outcome back as text. The child prints one
// record per line on standard output, tagged "rc", "w" or "v", and run_parse turns these into a
// Parsed. Catalog messages arrive separately on standard error, where messages_of splits them into
// severity and number. Since records are lines, words and values passed in must not contain a
// newline.
struct ParsedMsg {
  int severity; // -1: a line that is not a catalog message
  int number;
  std::string line;
};

// If the child ends before printing its result, exited stays false and rc stays 99. The $ in front
// of environment names keeps them apart from settings in the same map.
struct Parsed {
  bool exited = false; // the child returned from pm_parse_args
  int status = -1;     // exit status of the child, or 128 + signal
  int rc = 99;
  std::vector<std::string> left; // the words after argv[0]
  std::map<std::string, std::string> values; // "mp_procs" and "$MP_PROCS" keys
  std::vector<ParsedMsg> msgs;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

namespace parse_harness {

// Reads the settings through pointers at the time of the call, so it must run in the child after
// the parse. A new setting needs a row here before a test can see it in values.
inline void report_settings(std::ostream& o)
{
  const std::pair<const char*, int*> ints[] = {
      {"mp_procs", &mp_procs},
      {"procs_set", &procs_set},
      {"mp_infolevel", &mp_infolevel},
      {"mp_retry", &mp_retry},
      {"retry_wait", &retry_wait},
      {"mp_retrycount", &mp_retrycount},
      {"mp_resd", &mp_resd},
      {"mp_batch", &mp_batch},
      {"ozulib_set", &ozulib_set},
      {"ozudevice_set", &ozudevice_set},
      {"mp_newjob", &mp_newjob},
      {"mp_vaskdlog", &mp_vaskdlog},
      {"mp_stdoutmode", &mp_stdoutmode},
      {"mp_stdinmode", &mp_stdinmode},
      {"mp_labelio", &mp_labelio},
      {"mp_pgmmodel", &mp_pgmmodel},
      {"mp_cpu_use", &mp_cpu_use},
      {"mp_adapter_use", &mp_adapter_use},
      {"mp_pulse", &mp_pulse},
      {"mp_msg_api", &mp_msg_api},
      {"msg_api_set", &msg_api_set},
      {"instances_set", &instances_set},
      {"mp_mcm_list_used", &mp_mcm_list_used},
      {"mp_nodes", &mp_nodes},
      {"mp_tasks_per_node", &mp_tasks_per_node},
      {"mp_rdma_count_mpi", &mp_rdma_count_mpi},
      {"mp_rdma_count_klep", &mp_rdma_count_klep},
      {"mp_use_bulk_xfer", &mp_use_bulk_xfer},
      {"mp_noarglist", &mp_noarglist},
  };
  const std::pair<const char*, char**> texts[] = {
      {"mp_hostfile", &mp_hostfile},
      {"mp_ozulib", &mp_ozulib},
      {"mp_ozudevice", &mp_ozudevice},
      {"mp_savehostfile", &mp_savehostfile},
      {"mp_cmdfile", &mp_cmdfile},
      {"mp_ozulibpath", &mp_ozulibpath},
      {"mp_rmpoolname", &mp_rmpoolname},
      {"mp_instances", &mp_instances},
      {"mp_devtype", &mp_devtype},
      {"mp_qbfile", &mp_qbfile},
      {"mp_save_qbfile", &mp_save_qbfile},
      {"mp_physnet", &mp_physnet},
      {"mp_ionodefile", &mp_ionodefile},
      {"mp_coredir", &mp_coredir},
      {"mp_profdir", &mp_profdir},
  };
  // PM_NOT_GIVEN is written as words, so a test can tell an option that was not given from a
  // number.
  for (auto& [name, p] : ints)
    o << "v " << name << "=" << (*p == PM_NOT_GIVEN ? std::string("not given") : std::to_string(*p))
      << "\n";
  for (auto& [name, p] : texts)
    o << "v " << name << "=" << (*p == nullptr ? "(null)" : *p) << "\n";
}

// Message numbers start at 1 and the table at index 0, hence n - 1. An identifier not in the table
// gives -1.
inline int number_of(const std::string& id)
{
  for (int n = 1; n <= RINQ_MSGTBL_SIZE; ++n)
    if (id == rinq_msgtbl[n - 1])
      return n;
  return -1;
}

inline std::vector<ParsedMsg> messages_of(const std::string& err)
{
  // The position of a prefix is the severity stored in ParsedMsg, from 0 for INFO to 3 for SEVERE,
  // so the order matters.
  static const char* const prefixes[] = {"INFO: ", "ATTENTION: ", "ERROR: ", "SEVERE: "};
  std::vector<ParsedMsg> msgs;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    ParsedMsg m{-1, -1, line};
    for (int s = 0; s < 4; ++s) {
      const size_t plen = strlen(prefixes[s]);
      if (line.compare(0, plen, prefixes[s]) == 0) {
        // For "ERROR: 0031-125  Too few", plen is 7 and the next space is at 15, so the eight
        // characters between them are the identifier. Without a space the rest of the line is
        // taken.
        const size_t sp = line.find(' ', plen);
        m.severity = s;
        m.number = number_of(line.substr(plen, sp == std::string::npos ? sp : sp - plen));
        break;
      }
    }
    msgs.push_back(m);
  }
  return msgs;
}

} // namespace parse_harness

// words: the command line after the launcher's own name.
inline Parsed run_parse(const std::vector<std::string>& words, const EnvList& env)
{
  const ChildResult c = run_in_child([&] {
    clearenv();
    // These two come before the caller's list, so a test can override them. %N in NLSPATH stands
    // for the catalog name, here kavrinq.cat.
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    for (auto& [k, v] : env)
      setenv(k.c_str(), v.c_str(), 1);
    rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    setMessageDestination_noX(MSG_DEST_STDERR, 2);
    // strdup gives the parser writable strings, as main would get. They are not freed, since the
    // child ends soon after.
    std::vector<char*> argv;
    argv.push_back(strdup("rinq"));
    for (auto& w : words)
      argv.push_back(strdup(w.c_str()));
    // The null pointer after the last word is not counted in argc, as in main.
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size()) + 1;
    const int rc = pm_parse_args(&argc, argv.data(), 1);
    printf("rc %d\n", rc);
    for (int i = 1; i < argc; ++i)
      printf("w %s\n", argv[static_cast<size_t>(i)]);
    // The parser updates argc to the words it leaves, and the null pointer has to move along with
    // them.
    puts(argv[static_cast<size_t>(argc)] == nullptr ? "terminated" : "not terminated");
    std::ostringstream o;
    parse_harness::report_settings(o);
    fputs(o.str().c_str(), stdout);
    for (char** e = environ; *e != nullptr; ++e)
      printf("v $%s\n", *e);
  });
  Parsed r;
  r.status = c.status;
  r.err = c.err;
  std::istringstream in(c.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("rc ", 0) == 0) {
      r.exited = true;
      r.rc = std::stoi(line.substr(3));
    } else if (line.rfind("w ", 0) == 0) {
      r.left.push_back(line.substr(2));
    } else if (line == "not terminated") {
      // Recorded just in the bad case, so a good run has no "argv" key.
      r.values["argv"] = "not terminated";
    } else if (line.rfind("v ", 0) == 0) {
      // Splits at the first =, so a value may contain more of them. In "v mp_procs=4" it is at 10,
      // which gives the 8-character key mp_procs and the value 4.
      const size_t eq = line.find('=');
      r.values[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
  }
  r.msgs = parse_harness::messages_of(r.err);
  return r;
}
