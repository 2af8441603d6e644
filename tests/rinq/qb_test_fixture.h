// Runs the scheduler allocation of the launcher in a test child against the
// scheduler library's stand-in, with a fixture of the test's own.
//
// The stand-in is loaded the two ways the launcher knows: named by MP_RMLIB,
// or put at the library's fixed path (PM_QB_LIB) in a mount namespace of the
// child's own. The test process must have entered a private /tmp first.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "pm_command.h"
#include "pm_manager.h"
#include "pm_alloc_qb.h"
#include "pm_common_paths.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/private_fs.h"

namespace qb_test {

inline const std::string STANDINS = TEST_BIN_DIR "/standins/";
inline const std::string STANDIN = STANDINS + "libqb_standin.so";

// How the child reaches the library.
enum class Library { rmlib, fixed_path, none };

// "SEVERITY id" of message n as messages() lists it, from the message
// source.
inline std::string msg(const char* severity, int n)
{
  static std::map<int, std::string> ids = [] {
    std::map<int, std::string> m;
    std::ifstream in(SOURCE_DIR "/common/msg/kavrinq.msg");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      int number = 0;
      std::string id;
      if (w >> number >> id)
        m[number] = id;
    }
    return m;
  }();
  return std::string(severity) + " " + ids[n];
}

// The messages of an allocation without the ones every allocation prints
// (library named, library used, step, requested and allocated hosts and
// addresses).
inline std::vector<std::string> reported(const std::string& err)
{
  const std::vector<std::string> routine = {msg("INFO", 765), msg("INFO", 365), msg("INFO", 381),
                                            msg("INFO", 119), msg("INFO", 120), msg("INFO", 121)};
  std::vector<std::string> out;
  for (const std::string& m : launcher_test::messages(err))
    if (std::find(routine.begin(), routine.end(), m) == routine.end())
      out.push_back(m);
  return out;
}

// The task host records, one line per task and one per adapter record.
inline std::string records()
{
  std::string out;
  for (int t = 0; t < mp_procs; ++t) {
    const TaskHost& h = nodes[t];
    char line[512];
    snprintf(line, sizeof line, "task %d %s %s vaddr=%s mpi=%d/%d klep=%d/%d\n", t, h.host, h.addr,
             h.vaddr, h.mpi_count, h.mpi_mode, h.klep_count, h.klep_mode);
    out += line;
    for (int k = 0; k < h.mpi_count + h.klep_count; ++k) {
      const bool klep = k >= h.mpi_count;
      const Adapter& a = klep ? h.klep[k - h.mpi_count] : h.mpi[k];
      snprintf(line, sizeof line,
               "  %s %s %s window=%d tag=%d netid=%lld driver=%s devtype=%d port=%d\n",
               klep ? "klep" : "mpi", a.name, a.addr, a.window, a.tag,
               static_cast<long long>(a.netid), a.driver, a.devtype, a.port);
      out += line;
    }
  }
  return out;
}

inline int machines()
{
  int n = 0;
  for (int t = 0; qb_machine_objs != nullptr && t < mp_procs; ++t)
    n += qb_machine_objs[t] != nullptr;
  return n;
}

// What the child prints after the allocation.
inline std::string outcome(int rc)
{
  std::string out = "rc=" + std::to_string(rc) + " procs=" + std::to_string(mp_procs) +
                    " notrun=" + std::to_string(notrun) + " job_key=" + std::to_string(job_key) +
                    " devnum=" + std::to_string(mp_devnum) + " fed=" + std::to_string(fed_device) +
                    " retry_wait=" + std::to_string(retry_wait) +
                    " machines=" + std::to_string(machines()) + "\n";
  for (const char* v : {"MP_PROCS", "MP_RCXT_BLKS", "MP_USE_BULK_XFER", "MP_MSG_API",
                        "BEXLA_STEP_ID", "MP_I_QBJOBFILE"})
    if (const char* s = getenv(v))
      out += std::string(v) + "=" + s + "\n";
  if (ckpt_ev_set)
    out += "ckpt " + std::to_string(qb_ckpt_jobid) + " " + qb_vip + " " + qb_netmask + " " +
           qb_physnet + " " + ckptdir + "\n";
  return out + (rc == 0 ? records() : "");
}

// Puts the stand-in at the library's fixed path in the child's own mount
// namespace; empty, or what failed.
inline std::string place_at_fixed_path(const std::string& library)
{
  using namespace private_fs;
  if (unshare(CLONE_NEWNS) != 0)
    return failed("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making / private");
  const std::string layers = "/tmp/qb-layers." + std::to_string(getpid());
  std::string err = overlay_dir("/usr/lib", layers);
  if (!err.empty())
    return err;
  unlink(PM_QB_LIB);
  if (library.empty())
    return "";
  write_file(PM_QB_LIB, read_file(library));
  return chmod(PM_QB_LIB, 0755) == 0 ? "" : failed("placing " + std::string(PM_QB_LIB));
}

struct Run {
  std::string fixture;
  std::function<void()> set = [] {};
  Library library = Library::rmlib;
  std::string rmlib = STANDIN; // with Library::rmlib
  std::function<void(int rc)> after = [](int) {}; // runs after the output
};

// A pool job of three tasks (pool "1") unless set changes it, allocated
// in a child working in dir: the child prints outcome(); the stand-in's
// call log is dir/log.
inline ChildResult run_allocation(const TempDir& dir, const Run& run)
{
  write_file(dir / "fixture", run.fixture);
  unlink((dir / "log").c_str());
  return run_in_child([&] {
    if (chdir(dir.path().c_str()) != 0)
      _exit(3);
    if (run.library != Library::rmlib) {
      const bool placed = run.library == Library::fixed_path;
      const std::string err = place_at_fixed_path(placed ? STANDIN : "");
      if (!err.empty()) {
        printf("SKIP %s\n", err.c_str());
        fflush(stdout);
        _exit(0);
      }
      unsetenv("MP_RMLIB");
    } else {
      setenv("MP_RMLIB", run.rmlib.c_str(), 1);
    }
    setenv("QB_STANDIN", (dir / "fixture").c_str(), 1);
    setenv("QB_STANDIN_LOG", (dir / "log").c_str(), 1);
    launcher_test::open_catalog();
    pm_set_msglevels(2);
    mp_procs = 3;
    procs_set = 1;
    mp_hostfile = nullptr;
    mp_rmpoolname = const_cast<char*>("1");
    mp_ozulib = const_cast<char*>("ip");
    pm_resolve_host = launcher_test::fake_resolver;
    run.set();
    pm_reset_procs();
    const int rc = pm_alloc(&mp_procs);
    printf("%s", outcome(rc).c_str());
    fflush(stdout);
    run.after(rc);
  });
}

// The stand-in's call log without get_data lines.
inline std::string calls(const TempDir& dir)
{
  std::istringstream in(read_file(dir / "log"));
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("qb_get_data", 0) != 0)
      out += line + "\n";
  return out;
}

inline int count_of(const std::string& text, const std::string& what)
{
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// One allocation per row: its result, its messages (without the routine
// ones), what the child printed and what the stand-in was called with.
struct Row {
  const char* name;
  std::string fixture;
  std::function<void()> set;
  int rc;
  std::vector<std::string> msgs;
  struct More {
    std::vector<std::string> out_has{}; // in the child's output
    std::vector<std::string> err_has{}; // in its standard error
    std::vector<std::string> log_has{}; // in the stand-in's call log
    std::vector<std::string> log_lacks{};
    Library library = Library::rmlib;
    std::string rmlib = STANDIN;
  } x{};
};

inline void check_rows(const std::vector<Row>& rows)
{
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Run run{.fixture = row.fixture, .set = row.set, .library = row.x.library, .rmlib = row.x.rmlib};
    auto r = run_allocation(dir, run);
    ASSERT_FALSE(r.timed_out);
    if (r.out.rfind("SKIP ", 0) == 0)
      GTEST_SKIP() << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), "rc=" + std::to_string(row.rc))
        << "status " << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(reported(r.err), row.msgs) << r.err;
    for (const std::string& s : row.x.out_has)
      EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const std::string& s : row.x.err_has)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    const std::string log = calls(dir);
    for (const std::string& s : row.x.log_has)
      EXPECT_NE(log.find(s), std::string::npos) << s << "\n" << log;
    for (const std::string& s : row.x.log_lacks)
      EXPECT_EQ(log.find(s), std::string::npos) << s << "\n" << log;
  }
}

// Three tasks on the three nodes of the test cluster, one IP adapter each.
inline const std::string THREE_NODES = R"(node
task
instance 0 node1 127.0.0.1
adapter mpi ip 127.0.0.1 device=eth0 netid=7 tag=1
node
task
instance 1 node2 127.0.0.2
adapter mpi ip 127.0.0.2 device=eth0 netid=7 tag=1
node
task
instance 2 node3 127.0.0.3
adapter mpi ip 127.0.0.3 device=eth0 netid=7 tag=1
)";

} // namespace qb_test
