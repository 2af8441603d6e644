// Runs the launcher's flag parser in a forked child with a controlled
// environment (the parser exports into the process environment and fills
// process-wide settings, so every case starts from a fresh copy) and
// brings back its result, the words left, the settings, the environment and
// the catalog messages it printed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

struct ParsedMsg {
  int severity; // -1: a line that is not a catalog message
  int number;
  std::string line;
};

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
  for (auto& [name, p] : ints)
    o << "v " << name << "=" << (*p == PM_NOT_GIVEN ? std::string("not given") : std::to_string(*p))
      << "\n";
  for (auto& [name, p] : texts)
    o << "v " << name << "=" << (*p == nullptr ? "(null)" : *p) << "\n";
}

// Reads both pipes until they close or the deadline passes.
inline void drain(int out_fd, int err_fd, std::string& out, std::string& err, pid_t pid)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    if (ms <= 0) {
      kill(pid, SIGKILL);
      return;
    }
    if (poll(p, 2, static_cast<int>(ms)) <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0)
        continue;
      char buf[4096];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        p[i].fd = -1;
        --open_count;
      }
    }
  }
}

inline int number_of(const std::string& id)
{
  for (int n = 1; n <= RINQ_MSGTBL_SIZE; ++n)
    if (id == rinq_msgtbl[n - 1])
      return n;
  return -1;
}

inline std::vector<ParsedMsg> messages_of(const std::string& err)
{
  static const char* const prefixes[] = {"INFO: ", "ATTENTION: ", "ERROR: ", "SEVERE: "};
  std::vector<ParsedMsg> msgs;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    ParsedMsg m{-1, -1, line};
    for (int s = 0; s < 4; ++s) {
      const size_t plen = strlen(prefixes[s]);
      if (line.compare(0, plen, prefixes[s]) == 0) {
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
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0)
    abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    clearenv();
    setenv("NLSPATH", CATALOG_DIR "/%N", 1);
    setenv("LANG", "C", 1);
    for (auto& [k, v] : env)
      setenv(k.c_str(), v.c_str(), 1);
    rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
    setMessageDestination_noX(MSG_DEST_STDERR, 2);
    std::vector<char*> argv;
    argv.push_back(strdup("rinq"));
    for (auto& w : words)
      argv.push_back(strdup(w.c_str()));
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size()) + 1;
    const int rc = pm_parse_args(&argc, argv.data(), 1);
    std::ostringstream o;
    o << "rc " << rc << "\n";
    for (int i = 1; i < argc; ++i)
      o << "w " << argv[static_cast<size_t>(i)] << "\n";
    o << (argv[static_cast<size_t>(argc)] == nullptr ? "terminated\n" : "not terminated\n");
    parse_harness::report_settings(o);
    for (char** e = environ; *e != nullptr; ++e)
      o << "v $" << *e << "\n";
    const std::string s = o.str();
    fflush(stderr);
    if (write(1, s.data(), s.size()) < 0)
      _exit(3);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  std::string o;
  Parsed r;
  parse_harness::drain(out[0], err[0], o, r.err, pid);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::istringstream in(o);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("rc ", 0) == 0) {
      r.exited = true;
      r.rc = std::stoi(line.substr(3));
    } else if (line.rfind("w ", 0) == 0) {
      r.left.push_back(line.substr(2));
    } else if (line == "not terminated") {
      r.values["argv"] = "not terminated";
    } else if (line.rfind("v ", 0) == 0) {
      const size_t eq = line.find('=');
      r.values[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
  }
  r.msgs = parse_harness::messages_of(r.err);
  return r;
}
