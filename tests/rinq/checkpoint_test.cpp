// The launcher under the checkpoint product, in a child with a private
// /tmp and the checkpoint control stand-in at its fixed path: checkpoint
// requests (the copies, the refusals, a request before the library is
// loaded), restarts (markers, the new nodes in the host records and the
// attach file, the failures that end the launcher) and the virtual node
// file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "pm_alloc.h"
#include "pm_common_args.h"
#include "pm_common_paths.h"
#include "pm_contact.h"
#include "pm_contact_internal.h"
#include "pm_manager.h"
#include "pm_respond_attach.h"
#include "pm_respond_snav.h"
#include "pm_rinq.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/private_fs.h"
#include "common/private_mounts.h"

namespace {

using launcher_test::messages;
using launcher_test::open_catalog;

// The search resumes behind each match, so the parts must appear in the given order without
// overlapping. A missing part fails but leaves the position alone, and the later parts are still
// looked for.
void expect_lines_in_order(const std::string& text, const std::vector<std::string>& parts)
{
  size_t at = 0;
  for (const auto& p : parts) {
    const size_t found = text.find(p, at);
    EXPECT_NE(found, std::string::npos) << p << " (in order) in\n" << text;
    if (found != std::string::npos)
      at = found + p.size();
  }
}

const std::string STANDINS = TEST_BIN_DIR "/standins/";

// Runs body in a child with a fresh /tmp and /usr/lib overlaid (the
// control stand-in at its path); the child's output is returned.
ChildResult in_product(const std::function<void()>& body)
{
  // Held by the parent's frame, so the directory behind the overlay lasts until the child has
  // ended.
  TempDir scratch;
  return run_in_child([&] {
    std::string err = overlay_in_private_namespace(scratch.path(), {"/usr/lib"});
    // The overlay is set up first because its backing directory is given by path: if that lies
    // under /tmp, a new mount there would hide it.
    if (err.empty())
      err = private_fs::fresh_tmpfs("/tmp");
    // A failed set-up goes to standard output and ends with status 1, apart from the 3 and 4 the
    // bodies use, so an assertion that prints r.out shows the cause.
    if (!err.empty()) {
      printf("SETUP %s\n", err.c_str());
      exit(1);
    }
    write_file(PM_PLOV_LIB, read_file(STANDINS + "libplov_standin.so"));
    open_catalog();
    // Level 2 lets INFO messages through, which the rows expecting INFO 0031-842 depend on.
    pm_set_msglevels(2);
    body();
  });
}

void put(const std::string& path, const std::string& text) { write_file(path, text); }

// Every file of dir as "name: content" lines, by name.
std::string listing(const std::string& dir)
{
  // The map sorts the names, since readdir promises no order. Expected listings are therefore
  // joined in name order: .rinq.77.hosts, .rinq.77.jcf, .rinq.77.map, .rinq.rstdat.
  std::map<std::string, std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        files[e->d_name] = read_file(dir + "/" + e->d_name);
    closedir(d);
  }
  std::string out;
  for (auto& [name, text] : files)
    out += name + ": " + text;
  return out;
}

// The run's state files (as the first launcher left them) and the
// launcher's settings of a checkpointable run under the product.
void state_files()
{
  rum = 1;
  // Differs from the 4343 of the restart fixtures, so a printed 4343 proves the restart replaced
  // the id.
  snav_jobid = 4242;
  put("/tmp/.rinq.77.rstdat", "procs=3\n");
  put("/tmp/.rinq.77.map", "2 0 2\n1 1\n");
  put("/tmp/.rinq.77.hosts", "nodeA\nnodeB\nnodeA\n");
  put("/tmp/.rinq.77.jcf", "# job\n");
  // These overwrite what the environment held, so a test that wants another value must set it
  // after this call.
  setenv("MP_I_RINQ_DATFILE", "/tmp/.rinq.77.rstdat", 1);
  setenv("MP_I_RINQ_MAPFILE", "/tmp/.rinq.77.map", 1);
  setenv("MP_I_RINQ_HFILE", "/tmp/.rinq.77.hosts", 1);
  setenv("MP_I_RINQ_JCFFILE", "/tmp/.rinq.77.jcf", 1);
  mkdir("/tmp/ck", 0755);
  snprintf(ckptdir, sizeof ckptdir, "/tmp/ck");
  setenv("PLOV_STANDIN_LOG", "/tmp/plov.log", 1);
}

struct RequestRow {
  const char* name;
  std::vector<std::string> env;
  int batch = 0, interactive = 0;
  const char* qbfile = nullptr;
  const char* dir = "/tmp/ck";
  std::vector<std::string> msgs;
  std::string copies; // the checkpoint directory afterwards
  int status;         // of the answer
};

TEST(CheckpointRequest, CopiesTheStateFilesOrRefuses)
{
  // The state file loses its number when copied, from .rinq.77.rstdat to .rinq.rstdat, while the
  // other files keep their names.
  const std::string state = ".rinq.rstdat: procs=3\n";
  const std::string map = ".rinq.77.map: 2 0 2\n1 1\n";
  const std::string hosts = ".rinq.77.hosts: nodeA\nnodeB\nnodeA\n";
  const std::string jcf = ".rinq.77.jcf: # job\n";
  // Pipes refuse a request except in a batch job, which copies the state file alone. The job
  // command file is copied for an interactive scheduler job that named none of its own. Copies
  // made before a failure stay: with the hosts file gone, the state and map files are still in the
  // directory although the answer is 1.
  const RequestRow rows[] = {
      {"standard input a pipe", {"MP_I_STDIN_PIPE=1"}, 0, 0, nullptr, "/tmp/ck",
       {"INFO 0031-842", "ERROR 0031-189"}, "", 1},
      {"standard output a pipe", {"MP_I_STDOUT_PIPE=1"}, 0, 0, nullptr, "/tmp/ck",
       {"INFO 0031-842", "ERROR 0031-190"}, "", 1},
      {"both a pipe", {"MP_I_STDIN_PIPE=1", "MP_I_STDOUT_PIPE=1"}, 0, 0, nullptr, "/tmp/ck",
       {"INFO 0031-842", "ERROR 0031-189", "ERROR 0031-190"}, "", 1},
      {"batch job: the state file only, pipes or not", {"MP_I_STDIN_PIPE=1"}, 1, 0, nullptr,
       "/tmp/ck", {"INFO 0031-842"}, state, 0},
      {"host list", {}, 0, 0, nullptr, "/tmp/ck", {"INFO 0031-842"}, hosts + map + state, 0},
      {"interactive scheduler job", {}, 0, 1, nullptr, "/tmp/ck", {"INFO 0031-842"},
       hosts + jcf + map + state, 0},
      {"interactive scheduler job with its own job command file", {}, 0, 1, "my.jcf", "/tmp/ck",
       {"INFO 0031-842"}, hosts + map + state, 0},
      {"no checkpoint directory", {}, 0, 0, nullptr, "/tmp/none",
       {"INFO 0031-842", "ERROR 0031-838"}, "", 1},
      {"hosts file missing: the map file was copied first", {"MP_I_RINQ_HFILE=/tmp/gone"}, 0, 0,
       nullptr, "/tmp/ck", {"INFO 0031-842", "ERROR 0031-838"}, map + state, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChildResult r = in_product([&] {
      state_files();
      setenv("PLOV_STANDIN_RESTART", "-", 1);
      // Applied after state_files so that a row can replace one of its settings, as
      // MP_I_RINQ_HFILE=/tmp/gone does. putenv keeps the pointer it is given, hence the copy that
      // is not freed.
      for (const auto& e : row.env)
        putenv(strdup(e.c_str()));
      mp_batch = row.batch;
      interactive_qb = row.interactive;
      mp_qbfile = row.qbfile != nullptr ? strdup(row.qbfile) : nullptr;
      snprintf(ckptdir, sizeof ckptdir, "%s", row.dir);
      // The entry points must be there before the handler is called, since a request without the
      // library is left waiting instead of answered.
      if (get_plov_dlsyms() != 0)
        exit(3);
      pm_snav_handler(SIGVTALRM);
      pm_snav_handler(SIGUSR1); // not a checkpoint request
      // The log is compared whole, so its single ready line also proves that SIGUSR1 caused no
      // answer.
      printf("%s--\n%s", listing("/tmp/ck").c_str(), read_file("/tmp/plov.log").c_str());
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(messages(r.err), row.msgs) << r.err;
    EXPECT_EQ(r.out, row.copies + "--\nplov_ready_for_checkpoint flags=" +
                         std::to_string(row.status) + " reserved=0 handler=none\n");
  }
}

TEST(CheckpointRequest, FailedCopyNamesSourceAndTarget)
{
  ChildResult r = in_product([] {
    state_files();
    setenv("PLOV_STANDIN_RESTART", "-", 1);
    // The state file is the first to be copied, so with no target directory it is the one the
    // message names.
    snprintf(ckptdir, sizeof ckptdir, "/tmp/none");
    get_plov_dlsyms();
    pm_snav_handler(SIGVTALRM);
  });
  EXPECT_NE(r.err.find("ERROR: 0031-838  Saving or restoring the checkpoint state failed: cp "
                       "/tmp/.rinq.77.rstdat /tmp/none/.rinq.rstdat\n"),
            std::string::npos)
      << r.err;
}

// The signal's way: the handler queues it, the main flow answers it; a
// request before the library is loaded waits for the loop's start.
TEST(CheckpointRequest, QueuedSignalIsAnsweredOnceTheLibraryIsLoaded)
{
  ChildResult r = in_product([] {
    state_files();
    setenv("PLOV_STANDIN_RESTART", "-", 1);
    // This has to precede the raise: the default action of SIGVTALRM would end the child.
    if (pm_set_mgr_handle() != 0)
      exit(3);
    raise(SIGVTALRM);
    pm_handle_signals(); // during contact: no library yet
    printf("before: %s|\n", read_file("/tmp/plov.log").c_str());
    // Loads and initialises the library, then answers the request still pending, so the log gains
    // the init line and one ready line in that order.
    if (pm_snav_step_start() != 0)
      exit(4);
    printf("after:\n%s", read_file("/tmp/plov.log").c_str());
    raise(SIGVTALRM);
    pm_handle_signals();
    // The log is read from its beginning each time. The second request adds one more ready line
    // and no second init line.
    printf("again:\n%s", read_file("/tmp/plov.log").c_str());
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // 26 is the number of SIGVTALRM on Linux, the signal the library is asked to use for its
  // requests.
  const std::string init = "plov_init port=0 signal=26 SNAV_PLOV_PORT=unset\n";
  const std::string ready = "plov_ready_for_checkpoint flags=0 reserved=0 handler=none\n";
  EXPECT_EQ(r.out, "before: |\nafter:\n" + init + ready + "again:\n" + init + ready + ready);
}

TEST(CheckpointLibrary, LauncherNeedsAllThreeEntries)
{
  ChildResult r = in_product([] {
    put(PM_PLOV_LIB, read_file(STANDINS + "libplov_standin_no_ready.so"));
    printf("%d\n", get_plov_dlsyms());
  });
  EXPECT_EQ(r.out, "-1\n");
  EXPECT_EQ(r.err, "ERROR: 0031-840  The checkpoint control library /usr/lib/libplov.so lacks "
                   "the entry point plov_ready_for_checkpoint.\n");
}

// Three tasks on two daemons: tasks 0 and 2 on nodeA, task 1 on nodeB.
void three_tasks()
{
  mp_procs = 3;
  nodes = static_cast<TaskHost*>(calloc(3, sizeof(TaskHost)));
  // Static because master_info and the task lists inside it are still used after this function
  // returns. Each test child calls it once, so changes made to them do not reach another case.
  static int d0[] = {0, 2}, d1[] = {1};
  static MasterInfo masters[] = {{-1, 0, 2, d0}, {-1, 1, 1, d1}};
  master_info = masters;
  num_masters = 2;
  const char* hosts[] = {"nodeA", "nodeB", "nodeA"};
  const char* addrs[] = {"10.0.0.1", "10.0.0.2", "10.0.0.1"};
  pm_attach_reset(3);
  for (int t = 0; t < 3; ++t) {
    snprintf(nodes[t].host, sizeof nodes[t].host, "%s", hosts[t]);
    snprintf(nodes[t].addr, sizeof nodes[t].addr, "%s", addrs[t]);
    nodes[t].daemon = t == 1 ? 1 : 0;
    // The texts make the task recognisable in the attach file: task 1 keeps 501 and 601.
    pm_attach_keep(t, std::to_string(500 + t).c_str(), std::to_string(600 + t).c_str(), "a.out");
  }
}

// One restart. When the handler ends the launcher, exit_status is 255 and out is empty, because
// nothing is printed before the handler is called.
struct RestartRow {
  const char* name;
  std::string fixture; // the restarted environment
  int batch = 0, interactive = 0;
  std::string names = "home newA newB"; // the node array, entry 0 the launcher's
  std::vector<std::string> msgs;
  int exit_status = 0;
  std::string out; // after the handler returned
};

TEST(CheckpointRestart, MarkersNewNodesAndTheAttachFile)
{
  // Daemon d takes entry d + 1 of the node array, as entry 0 is the launcher's. Tasks 0 and 2
  // share daemon 0 and both move to newA, and task 1 moves to newB.
  const std::string moved = "hosts newA newB newA\n";
  // A task's line has its number, its daemon's index plus one, address, host and the three kept
  // texts. Only the host is new after the restart: task 1 reads newB but still 10.0.0.2.
  const std::string attach = "4300 ;\n3 ;\n0 1 10.0.0.1 newA 500 600 a.out ;\n"
                             "1 2 10.0.0.2 newB 501 601 a.out ;\n"
                             "2 1 10.0.0.1 newA 502 602 a.out ;\n";
  // A host list run leaves the no_qb marker holding the checkpoint directory, and scheduler and
  // batch runs leave an empty qb marker. A name of 80 characters is cut to 63, which with the NUL
  // fills a 64-byte record. The job id becomes part of file names, so one that is not a number
  // ends the launcher. The 255 is what a parent sees of exit(-1).
  const RestartRow rows[] = {
      {"host list", "SNAV_JOBID=4343\n", 0, 0, "home newA newB", {}, 0,
       "rc 0\nrestarted 1 jobid 4343\n" + moved + "/tmp/.rinq.4343.no_qb: /tmp/ck\n|" + attach},
      {"interactive scheduler job", "SNAV_JOBID=4343\n", 0, 1, "home newA newB", {}, 0,
       "rc 0\nrestarted 1 jobid 4343\n" + moved + "/tmp/.rinq.4343.qb: |" + attach},
      {"batch job: the state file restored", "BEXLABATCH=yes\nSNAV_JOBID=4343\n", 1, 0,
       "home newA newB", {}, 0,
       "rc 0\nrestarted 1 jobid 4343\n" + moved + "/tmp/.rinq.4343.qb: |" + attach +
           "state: saved=1\n"},
      {"names longer than a host record are cut", "SNAV_JOBID=4343\n", 0, 0,
       "home " + std::string(80, 'x') + " newB", {}, 0,
       "rc 0\nrestarted 1 jobid 4343\nhosts " + std::string(63, 'x') + " newB " + std::string(63, 'x') +
           "\n/tmp/.rinq.4343.no_qb: /tmp/ck\n|4300 ;\n3 ;\n0 1 10.0.0.1 " + std::string(63, 'x') +
           " 500 600 a.out ;\n1 2 10.0.0.2 newB 501 601 a.out ;\n2 1 10.0.0.1 " +
           std::string(63, 'x') + " 502 602 a.out ;\n"},
      {"a batch restart for a launcher outside a batch job", "BEXLABATCH=yes\nSNAV_JOBID=4343\n",
       0, 0, "home newA newB", {"ERROR 0031-108"}, 255, ""},
      {"a job id that is not a number", "SNAV_JOBID=../../etc/x\n", 0, 0, "home newA newB",
       {"ERROR 0031-836"}, 255, ""},
      {"no job id, scheduler job", "", 0, 1, "home newA newB", {"ERROR 0031-838"}, 255, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChildResult r = in_product([&] {
      state_files();
      three_tasks();
      mp_batch = row.batch;
      interactive_qb = row.interactive;
      put("/tmp/env", row.fixture);
      setenv("PLOV_STANDIN_ENV", "/tmp/env", 1);
      setenv("PLOV_STANDIN_RESTART", "-", 1);
      // Present in each row, but only a batch restart copies it back, turning procs=3 into
      // saved=1.
      put("/tmp/ck/.rinq.rstdat", "saved=1\n");
      if (get_plov_dlsyms() != 0)
        exit(3);
      std::vector<std::string> words;
      // Splits at single blanks. For "home newA newB", 14 characters long, the words end at 4, 9
      // and 14, and the next start, 15, ends the loop.
      for (size_t at = 0; at <= row.names.size();) {
        const size_t end = std::min(row.names.find(' ', at), row.names.size());
        words.push_back(row.names.substr(at, end - at));
        at = end + 1;
      }
      // The pointers are taken once words is complete, since a growing vector moves its strings
      // and would leave earlier pointers dangling. The null entry ends the array.
      std::vector<char*> names;
      for (auto& w : words)
        names.push_back(w.data());
      names.push_back(nullptr);
      printf("rc %d\n", pm_snav_rst_hdlr(names.data()));
      printf("restarted %d jobid %d\nhosts", restarted, snav_jobid);
      for (int t = 0; t < 3; ++t)
        printf(" %s", nodes[t].host);
      printf("\n");
      // Both names are tried, so a marker of the wrong kind would show up in the output too.
      for (const char* m : {"/tmp/.rinq.4343.no_qb", "/tmp/.rinq.4343.qb"})
        if (access(m, F_OK) == 0)
          printf("%s: %s", m, read_file(m).c_str());
      printf("|%s", read_file("/tmp/.orv.4343.attach.cfg").c_str());
      if (row.batch)
        printf("state: %s", read_file("/tmp/.rinq.77.rstdat").c_str());
    });
    EXPECT_EQ(r.status, row.exit_status) << r.out << r.err;
    EXPECT_EQ(messages(r.err), row.msgs) << r.err;
    EXPECT_EQ(r.out, row.out) << r.err;
  }
}

TEST(CheckpointRestart, FailuresThatLetTheLauncherGoOn)
{
  // A batch job whose saved state is gone answers with status 1 and writes
  // no marker.
  ChildResult batch = in_product([] {
    state_files();
    three_tasks();
    mp_batch = 1;
    // A sleep of 0 brings out the notice without delaying the test. Nothing has put a saved state
    // file into /tmp/ck, so the copy back fails.
    put("/tmp/env", "MP_S_RINQ_RESTART_SLEEP=0\nBEXLABATCH=yes\nSNAV_JOBID=4343\n");
    setenv("PLOV_STANDIN_ENV", "/tmp/env", 1);
    setenv("PLOV_STANDIN_RESTART", "-", 1);
    get_plov_dlsyms();
    printf("handler %d\n", pm_snav_rst_hdlr(nullptr));
    printf("qb marker %d\n%s", access("/tmp/.rinq.4343.qb", F_OK) == 0,
           read_file("/tmp/plov.log").c_str());
  });
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(messages(batch.err), (std::vector<std::string>{"ERROR 0031-838"})) << batch.err;
  EXPECT_NE(batch.err.find("RINQ restart handler about to sleep for 0 seconds...\n"),
            std::string::npos)
      << batch.err;
  EXPECT_NE(batch.err.find("cp /tmp/ck/.rinq.rstdat /tmp/.rinq.77.rstdat\n"), std::string::npos)
      << batch.err;
  // The handler still returns 0, and the failure travels in the flags of the answer. SNAV_JOBID is
  // not among the logged lookups, so the restart stopped before asking for the new id.
  EXPECT_EQ(batch.out, "handler 0\nqb marker 0\n"
                       "plov_getenv MP_S_RINQ_RESTART_SLEEP=0\n"
                       "plov_getenv BEXLABATCH=yes\n"
                       "plov_ready_for_checkpoint flags=1 reserved=0 handler=none\n");

  // An attach file that cannot be made is reported (407); the marker is
  // written all the same.
  ChildResult attach = in_product([] {
    state_files();
    three_tasks();
    put("/tmp/env", "SNAV_JOBID=4343\n");
    setenv("PLOV_STANDIN_ENV", "/tmp/env", 1);
    get_plov_dlsyms();
    // A directory in the file's place makes the creation fail even for root, whom file permissions
    // would not stop.
    mkdir("/tmp/.orv.4343.attach.cfg", 0755);
    const int rc = pm_snav_rst_hdlr(nullptr);
    printf("handler %d marker %d\n", rc, access("/tmp/.rinq.4343.no_qb", F_OK) == 0);
  });
  EXPECT_EQ(attach.status, 0) << attach.err;
  EXPECT_EQ(messages(attach.err), (std::vector<std::string>{"ATTENTION 0031-406"})) << attach.err;
  EXPECT_EQ(attach.out, "handler 0 marker 1\n");
}

struct VnodeRow {
  const char* name;
  const char* file; // nullptr: SNAV_VNODEFILE unset; "" : a file that does not exist
  int daemons;
  int rc;
  std::vector<std::string> msgs;
  std::string vaddrs; // per task, then the first MPI adapter's address
};

TEST(VirtualNodeFile, ParsedIntoTheHostRecords)
{
  const VnodeRow rows[] = {
      {"a whole 15-character address", "home\n192.168.100.200\n", 1, 0, {}, "192.168.100.200 "
                                                                            "192.168.100.200 "
                                                                            "192.168.100.200|"},
      {"CR LF line ends", "home\r\n10.1.1.1\r\n10.1.1.2\r\n", 2, 0, {},
       "10.1.1.1 10.1.1.2 10.1.1.1|"},
      {"no final newline", "home\n10.1.1.1\n10.1.1.2", 2, 0, {}, "10.1.1.1 10.1.1.2 10.1.1.1|"},
      {"fewer lines than daemons", "home\n10.1.1.1\n", 2, -1, {"ERROR 0031-619"}, ""},
      {"an empty file", "", 2, -1, {"ERROR 0031-619"}, ""},
      {"a line too long for the fields", "home\n192.168.100.2000\n10.1.1.2\n", 2, -1,
       {"ERROR 0031-619"}, ""},
      {"no address at all", "home\nnode7\n10.1.1.2\n", 2, -1, {"ERROR 0031-619"}, ""},
      {"not named", nullptr, 2, -1, {"ERROR 0031-848"}, ""},
      {"cannot be opened", "<missing>", 2, -1, {"ERROR 0031-836"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ChildResult r = run_in_child([&] {
      open_catalog();
      // A null leaves the variable unset and "<missing>" names a file that is not there. Other
      // text, the empty string included, becomes the content of a real file.
      if (row.file == nullptr) {
        unsetenv("SNAV_VNODEFILE");
      } else if (std::string(row.file) == "<missing>") {
        setenv("SNAV_VNODEFILE", (dir / "none").c_str(), 1);
      } else {
        put(dir / "vnodes", row.file);
        setenv("SNAV_VNODEFILE", (dir / "vnodes").c_str(), 1);
      }
      three_tasks();
      // Rewrites the first record so that one daemon has all three tasks and a single address line
      // is enough.
      if (row.daemons == 1) {
        static int all[] = {0, 1, 2};
        master_info[0] = {-1, 0, 3, all};
        num_masters = 1;
      }
      nodes[0].mpi_count = 1;
      nodes[0].mpi = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
      ContactState cs;
      cs.nprocs = 3;
      cs.hosts = nodes;
      const int rc = checkpoint_virtual_addresses(cs);
      printf("%d\n", rc);
      if (rc == 0)
        printf("%s %s %s|", nodes[0].vaddr, nodes[1].vaddr, nodes[2].vaddr);
      fflush(stdout);
      // Prints only on a difference, so expected text that stops at the bar means the adapter took
      // the task's virtual address.
      if (rc == 0 && strcmp(nodes[0].mpi[0].addr, nodes[0].vaddr) != 0)
        printf("adapter %s", nodes[0].mpi[0].addr);
      master_info = nullptr; // static, not contact's to free
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(row.rc) + "\n" + row.vaddrs) << r.err;
    EXPECT_EQ(messages(r.err), row.msgs) << r.err;
  }
}

// The init callback of the product's execute entry writes the joined
// command prefix, each string followed by one blank and no NUL, into the
// checkpoint pipe; the virtual addresses show at debug level 4.
TEST(CheckpointCallbacks, InitCallbackWritesTheCommandPrefix)
{
  ChildResult r = run_in_child([] {
    open_catalog();
    pm_set_msglevels(6);
    int p[2];
    if (pipe(p) != 0)
      exit(3);
    snav_pipe_write_fd = p[1];
    char s0[] = "/opt/x/snav_insert", s1[] = "--restore", s2[] = "7";
    char* strs[] = {s0, s1, s2};
    char v0[] = "10.9.0.1", v1[] = "10.9.0.2";
    char* vips[] = {v0, v1};
    printf("rc %d\n", pm_snav_execute_initcb(0, 2, nullptr, nullptr, vips, 3, strs));
    pm_snav_execute_execcb();
    // With the write end closed, the read below meets the end of the pipe instead of blocking if
    // the callback wrote nothing. The prefix is far smaller than a pipe's buffer, so one process
    // can write it and then read it.
    close(p[1]);
    char buf[256];
    const ssize_t n = read(p[0], buf, sizeof buf);
    printf("[%s]\n", std::string(buf, static_cast<size_t>(n > 0 ? n : 0)).c_str());
  });
  EXPECT_EQ(r.out, "rc 0\n[/opt/x/snav_insert --restore 7 ]\n");
  expect_lines_in_order(r.err, {"init callback: SNAVS string is: /opt/x/snav_insert --restore 7 ",
                                "vip[0]: 10.9.0.1", "vip[1]: 10.9.0.2"});
}

} // namespace
