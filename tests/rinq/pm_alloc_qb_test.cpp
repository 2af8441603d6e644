// The scheduler allocation against the scheduler library's stand-in:
// loading and its refusals, the version levels, each result code of the
// tries, the retries and the reason, the batch job, the checkpoint pieces,
// and pm_exit's close of the session.
#include <gtest/gtest.h>

#include <chrono>

#include "qb_test_fixture.h"

namespace {

using namespace qb_test;

TEST(SchedulerLibrary, VersionTextsGiveTheFeatureLevels)
{
  struct Case {
    const char* text;
    // True reads the text as the version of an MP_RMLIB library, a bare number such as 340; false
    // reads the dotted version of the default library.
    bool rmlib;
    int rc;
    const char* levels; // 3.2, 3.3, 3.3.1, 3.4.2
  };
  // The levels build on one another: 3.3.1 brings 3.2 and 3.3 with it, so "231-". 2.5.0 is
  // accepted without a level, 2.1.0 is refused. For MP_RMLIB, 340 passes and counts as 3.3.1,
  // while 339 and even the dotted 3.4.2 are refused.
  const Case rows[] = {
      {"2.1.0", false, -1, "----"},  {"2.5.0", false, 0, "----"}, {"3.1.9", false, 0, "----"},
      {"3.2.0", false, 0, "2---"},   {"3.3.0", false, 0, "23--"}, {"3.3.1", false, 0, "231-"},
      {"3.4.1", false, 0, "231-"},   {"3.4.2", false, 0, "2314"}, {"3.5.0", false, 0, "2314"},
      {"4.0.0", false, 0, "2314"},   {"340", true, 0, "231-"},    {"339", true, -1, "----"},
      {"3.4.2", true, -1, "----"},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(std::string(c.text) + (c.rmlib ? " MP_RMLIB" : ""));
    QbLevels l;
    EXPECT_EQ(pm_qb_parse_version(c.text, c.rmlib, &l), c.rc);
    // One place per level, so a level set without the ones below it shows as a gap. The refused
    // rows expect "----": no level may be left on after a return of -1.
    const std::string got = std::string(l.v3_2 ? "2" : "-") + (l.v3_3 ? "3" : "-") +
                            (l.v3_3_1 ? "1" : "-") + (l.v3_4_2 ? "4" : "-");
    EXPECT_EQ(got, c.levels);
  }
}

TEST(SchedulerLibrary, LoadingRefusals)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  // The log checks fix how far a refusal gets: a wrong interface answer stops before qb_version
  // and qb_init_job, a wrong MP_RMLIB version before qb_init_job.
  check_rows({
      {"a library that cannot be loaded", "", [] {}, -1, {msg("ERROR", 150)},
       {.err_has = {"/nonexistent/libqb.so"}, .rmlib = "/nonexistent/libqb.so"}},
      {"no library at the fixed path", "", [] {}, -1, {msg("ERROR", 150)}, {.err_has = {"Bexla"},
       .library = Library::none}},
      {"an entry point missing", "", [] {}, -1, {msg("ERROR", 11)}, {.err_has = {"qb_get_job_info"},
       .rmlib = STANDINS + "libqb_standin_no_get_job_info.so"}},
      {"a wrong answer to the interface query", "answer 0\n", [] {}, -1, {msg("ERROR", 414)},
       {.log_lacks = {"qb_version", "qb_init_job"}}},
      {"an MP_RMLIB library that is not 340", "version 339\n", [] {}, -1, {msg("ERROR", 414)},
       {.log_lacks = {"qb_init_job"}}},
      {"a default library 2.1", "version 2.1.0\n", [] {}, -1, {msg("ERROR", 414)},
       {.err_has = {"Bexla"}, .library = Library::fixed_path}},
  });
}

// One row per message a different result code of the tries reaches. A
// parse refusal that lets the try go on meets the missing step next.
TEST(SchedulerAllocation, EachResultCodeOfATry)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  const std::string ok = THREE_NODES;
  auto qbfile = [] {
    // The file has to exist before the parse: the row with missing.cmd, which is not written, gets
    // -1 from qb_parse_file and message 400.
    write_file("job.cmd", "#@ queue\n");
    mp_qbfile = const_cast<char*>("job.cmd");
  };
  // The parse rows carry no node or task lines, so a try that goes on finds no step to read. The
  // -9 rows expect 155 alone, because that code ends the try before the step is reached.
  const std::string step_missing = msg("ERROR", 157);
  // "result" sets what a library call returns, "fail" makes the read of a data item return an
  // error. The message depends on the call as well as the code: -1 gives 155 from qb_parse_string
  // but 400 from qb_parse_file, and the event results 1 and 2 give 166 and 364.
  check_rows({
      {"init_job -16", "result qb_init_job -16\n", [] {}, -1, {msg("ERROR", 422)}},
      {"init_job -17", "result qb_init_job -17\n", [] {}, -1, {msg("ERROR", 423)}},
      {"init_job -18", "result qb_init_job -18\n", [] {}, -1, {msg("ERROR", 424)}},
      {"init_job -3", "result qb_init_job -3\n", [] {}, -1, {msg("ERROR", 154)},
       {.err_has = {"-3"}}},
      {"the request kind cannot be set", "result qb_set_data#1 -1\n", [] {}, -1,
       {msg("ERROR", 156)}},
      {"the class cannot be read", "fail QB_JobClass -4\n", [] {}, -1, {msg("ERROR", 157)},
       {.err_has = {"returned -4 reading data item 1"}}},
      {"parse -25: the account", "account acc7\nresult qb_parse_string -25\n", [] {}, -1,
       {msg("ERROR", 160), step_missing}, {.err_has = {"acc7"}}},
      {"parse -8", "result qb_parse_string -8\n", [] {}, -1, {msg("ERROR", 421), step_missing}},
      {"parse -5", "result qb_parse_string -5\n", [] {}, -1, {msg("ERROR", 420), step_missing}},
      {"parse -2", "result qb_parse_string -2\n", [] {}, -1, {msg("ERROR", 419), step_missing}},
      {"parse -1 of the text", "result qb_parse_string -1\n", [] {}, -1,
       {msg("ERROR", 155), step_missing}, {.err_has = {"qb_parse_string"}}},
      {"parse -9 of the text ends the try", "result qb_parse_string -9\n", [] {}, -1,
       {msg("ERROR", 155)}, {.err_has = {"-9"}}},
      {"parse -1 of a job command file", "", [] { mp_qbfile = const_cast<char*>("missing.cmd"); },
       -1, {msg("ERROR", 400), step_missing}, {.log_has = {"qb_parse_file missing.cmd -> -1"}}},
      {"parse -9 of a job command file", "result qb_parse_file -9\n", qbfile, -1,
       {msg("ERROR", 155)}, {.err_has = {"qb_parse_file"}}},
      {"the step cannot be read", "fail QB_JobFirstStep -2\n", [] {}, -1, {step_missing}},
      {"a job command file that asks for checkpointing", "checkpoint 1\n" + ok, qbfile, 0,
       {msg("ATTENTION", 188), msg("INFO", 376), msg("INFO", 374)},
       {.log_lacks = {"qb_parse_string"}}},
      {"parse_verify refuses", "result qb_parse_verify -1\n", [] {}, -1, {msg("ERROR", 399)}},
      {"request refuses", "result qb_request -1\n", [] {}, -1, {msg("ERROR", 363)}},
      {"event 1", "result qb_event 1\n", [] {}, -1, {msg("ERROR", 166)}},
      {"event 2", "result qb_event 2\n", [] {}, -1, {msg("ERROR", 364)}},
      {"allocated", ok, [] {}, 0, {},
       {.out_has = {"BEXLA_STEP_ID=step.1\n", "task 2 node3 127.0.0.3"},
       .log_has = {"qb_set_data QB_RequestKind 1", "qb_set_data QB_ErrorStream stderr",
                   "qb_set_data QB_StepNoWait 1", "qb_set_data QB_ErrorItem 0", "qb_request"}}},
      {"QBAPIERRORMSGS keeps the library's messages where they are", ok,
       [] { setenv("QBAPIERRORMSGS", "1", 1); }, 0, {},
       {.log_lacks = {"QB_ErrorStream", "QB_ErrorItem"}}},
      {"hosts named by a host list", "node\ntask\ninstance 0 nodeA 10.0.0.1\n"
                                     "adapter mpi ip 10.0.0.1\ninstance 1 nodeB 10.0.0.2\n"
                                     "adapter mpi ip 10.0.0.2\n",
       [] {
         write_file("hosts", "nodeA\nnodeB\n");
         mp_hostfile = const_cast<char*>("hosts");
         mp_rmpoolname = nullptr;
         mp_procs = 2;
         // With MP_RESD yes the host list goes to the scheduler: request kind 2 and one
         // QB_StepHostName per host, where the plain allocated row sends kind 1.
         mp_resd = 1;
       },
       0, {},
       {.log_has = {"qb_set_data QB_RequestKind 2", "qb_set_data QB_StepHostName nodeA",
                   "qb_set_data QB_StepHostName nodeB"}}},
  });
}

TEST(SchedulerAllocation, TriesRetriesAndTheReason)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  // The clock runs around a table of one row, so that no other row's time counts towards the two
  // seconds.
  const auto start = std::chrono::steady_clock::now();
  check_rows({
      {"13 twice with two tries and MP_RETRY 1: a wait after each try, then the reason",
       "states 13 13\nreason 42\n",
       [] {
         // Both tries meet state 13 and report 124 for their wait; 366 with the reason follows
         // once, after the last.
         mp_retrycount = 2;
         mp_retry = 1;
       },
       -1, {msg("ERROR", 124), msg("ERROR", 124), msg("ERROR", 366)},
       {.out_has = {"notrun=1"}, .err_has = {"(reason 42)"}}},
  });
  // Two waits of a second each: the last try waits too.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  check_rows({
      {"13 with MP_RETRY 0 ends the tries at once", "states 13\n",
       [] { mp_retrycount = 3; }, -1, {msg("ERROR", 366)}, {.out_has = {"notrun=1"}}},
      {"another state goes to the next try at once", "states 7 7\n",
       [] {
         // The interval of 30 must have no effect: state 7 goes on without a wait, so no 124 may
         // appear among the messages.
         mp_retrycount = 2;
         mp_retry = 30;
       },
       -1, {msg("ERROR", 366)}},
      {"the reason cannot be read", "states 13\nfail QB_StepReason -3\n", [] {}, -1,
       {msg("ERROR", 157)}, {.out_has = {"notrun=1"}}},
      {"wait through MP_RMLIB: one try without the no-wait flag", "states 13\n",
       [] {
         // Flag and interval are set together, as in the wait setup of the version test; the
         // library must then not be sent QB_StepNoWait.
         retry_wait = 1;
         mp_retry = -9999999;
       },
       -1, {msg("ERROR", 366)}, {.log_lacks = {"QB_StepNoWait"}}},
  });
  // The try counts of the rows above, in the call log of one more run each.
  TempDir dir;
  struct Count {
    std::string fixture;
    std::function<void()> set;
    // Expected number of qb_init_job lines in the call log; a try makes one such call.
    int tries;
  };
  // State 13 without an interval stops after 1 of 3 tries, 7 twice uses both tries, and 7 followed
  // by 3 goes on to the second. The runs share dir, so the log has to hold the latest run alone
  // for these exact counts to come out.
  for (const Count& c : {Count{"states 13\n", [] { mp_retrycount = 3; }, 1},
                         Count{"states 7 7\n", [] { mp_retrycount = 2; }, 2},
                         Count{"states 7 3\n" + THREE_NODES, [] { mp_retrycount = 2; }, 2}}) {
    auto r = run_allocation(dir, {.fixture = c.fixture, .set = c.set});
    EXPECT_EQ(count_of(calls(dir), "qb_init_job"), c.tries) << calls(dir) << r.err;
  }
}

// The levels through the default library: "wait" below 3.2, machine
// objects from 3.3 on, the continue window of a batch job.
TEST(SchedulerAllocation, EachVersionLevelsEffect)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  // Asks for waiting, which the version may overrule: 3.1.0 puts retry_wait back to 0 and sends
  // the no-wait flag, 3.2.0 keeps 1 and leaves the flag out.
  auto wait = [] {
    retry_wait = 1;
    mp_retry = -9999999;
  };
  auto batch = [] {
    mp_batch = 1;
    mp_rmpoolname = nullptr;
  };
  // Runs in the child after the allocation, because the answer rests on the levels loaded there,
  // and reaches the test through the output.
  auto window = [](int) { printf("skips_window=%d\n", pm_qb_skips_continue_window() ? 1 : 0); };
  TempDir dir;
  struct Case {
    const char* name;
    std::string version;
    std::function<void()> set;
    std::vector<std::string> out_has;
    // Whether QB_StepNoWait must appear in the call log. It is false for the batch rows as well,
    // since a batch job sends no request data.
    bool no_wait_flag;
  };
  const Case rows[] = {
      {"3.1 cannot wait", "3.1.0", wait, {"retry_wait=0", "machines=0"}, true},
      {"3.2 waits", "3.2.0", wait, {"retry_wait=1", "machines=0"}, false},
      {"3.3 keeps the machine objects", "3.3.0", [] {}, {"machines=3"}, true},
      {"a batch job under 3.2 opens the continue window", "3.2.0", batch, {"skips_window=0"},
       false},
      {"a batch job under 3.3 does not", "3.3.0", batch, {"skips_window=1"}, false},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.name);
    // Dotted versions need the library at the fixed path; one named by MP_RMLIB has to report 340.
    auto r = run_allocation(dir, {.fixture = "version " + c.version + "\n" + THREE_NODES,
                                  .set = c.set, .library = Library::fixed_path, .after = window});
    // GTEST_SKIP returns from the whole test, so the remaining rows and the MP_RMLIB run after the
    // loop are left out too.
    if (r.out.rfind("SKIP ", 0) == 0)
      GTEST_SKIP() << r.out;
    EXPECT_EQ(r.out.rfind("rc=0 ", 0), 0u) << r.out << r.err;
    for (const std::string& s : c.out_has)
      EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_EQ(calls(dir).find("QB_StepNoWait") != std::string::npos, c.no_wait_flag) << calls(dir);
  }
  // An MP_RMLIB library counts as 3.3.1: machine objects too.
  auto r = run_allocation(dir, {.fixture = "version 340\n" + THREE_NODES});
  EXPECT_NE(r.out.find("machines=3"), std::string::npos) << r.out;
}

TEST(SchedulerAllocation, BatchJobAndTheCheckpointPieces)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  auto batch = [] {
    mp_batch = 1;
    mp_rmpoolname = nullptr;
  };
  // The virtual address stands on the instance line and on the adapter line; the file rows expect
  // it in the task record and as the adapter's address, mpi ip 10.1.0.2.
  const std::string ckpt_nodes = "ckpt 7 10.1.0.1 255.255.0.0 net0 /ckpt\n"
                                 "node\ntask\ninstance 0 node1 127.0.0.1 vaddr=10.1.0.2\n"
                                 "adapter mpi ip 127.0.0.1 vaddr=10.1.0.2\n";
  // How the job is obtained depends on the run: a batch job asks qb_get_job, a checkpointable
  // batch job reads the file named by BEXLA_JOBINFO_FILE, and a restart reads the one named by
  // MP_I_QBJOBFILE. The log_lacks lists catch a run that takes another route as well.
  check_rows({
      {"batch: get_job refuses", "result qb_get_job -1\n", batch, -1, {msg("ERROR", 362)}},
      {"batch: the job of the step", THREE_NODES, batch, 0, {msg("INFO", 376), msg("INFO", 374)},
       {.out_has = {"task 1 node2 127.0.0.2"}, .log_has = {"qb_get_job ->"},
       .log_lacks = {"qb_request", "qb_set_data"}}},
      {"batch, checkpointable: no job-information file", "",
       [=] {
         batch();
         ckpt_ev_set = 1;
         // missing.info is not written, so the read fails with 779; the log check makes sure that
         // the run does not fall back on qb_get_job.
         setenv("BEXLA_JOBINFO_FILE", "missing.info", 1);
       },
       -1, {msg("ERROR", 779)}, {.err_has = {"Cannot get the job"},
       .log_lacks = {"qb_get_job ->"}}},
      {"batch, checkpointable: the job from its file", "tasks 1\n" + ckpt_nodes,
       [=] {
         batch();
         ckpt_ev_set = 1;
         write_file("job.info", "qb standin job step.9\n");
         setenv("BEXLA_JOBINFO_FILE", "job.info", 1);
       },
       0, {msg("ATTENTION", 409), msg("INFO", 376), msg("INFO", 374)},
       {.out_has = {"task 0 node1 127.0.0.1 vaddr=10.1.0.2", "mpi ip 10.1.0.2"},
       .log_has = {"qb_get_job_info 340 job.info -> 0"}}},
      {"interactive, checkpointable: the job saved for a restart", ckpt_nodes,
       [] {
         // The job goes into a file under /tmp whose name is exported as MP_I_QBJOBFILE, the
         // variable from which a restart takes it.
         ckpt_ev_set = 1;
         mp_procs = 1;
         setenv("MP_I_RINQ_DATFILE", "state", 1);
         setenv("MP_I_RINQ_JCFFILE", "jcf", 1);
       },
       0, {},
       {.out_has = {"MP_I_QBJOBFILE=/tmp/.rinq."},
        .log_has = {"qb_set_job_info 340 /tmp/.rinq."}}},
      {"interactive, checkpointable: the job cannot be saved",
       "result qb_set_job_info -1\n" + ckpt_nodes,
       [] {
         ckpt_ev_set = 1;
         mp_procs = 1;
       },
       -1, {msg("ERROR", 779)}, {.err_has = {"Cannot set the job"}}},
      {"a restart: the job from the saved file, which goes", ckpt_nodes,
       [] {
         // A restart keeps the allocation it had: the log may show neither a parse nor a request,
         // just the read of saved.qbjob.
         rum = 1;
         ckpt_ev_set = 1;
         mp_procs = 1;
         write_file("saved.qbjob", "qb standin job step.3\n");
         setenv("MP_I_QBJOBFILE", "saved.qbjob", 1);
       },
       0, {}, {.out_has = {"vaddr=10.1.0.2"},
       .log_has = {"qb_get_job_info 340 saved.qbjob -> 0"},
       .log_lacks = {"qb_request", "qb_parse"}}},
      {"a restart without the saved file", ckpt_nodes,
       [] {
         // ckpt_ev_set is not set here: rum by itself sends the run to the saved file, and an
         // absent file ends it with 779.
         rum = 1;
         mp_procs = 1;
         setenv("MP_I_QBJOBFILE", "gone.qbjob", 1);
       },
       -1, {msg("ERROR", 779)}},
  });
}

// The state files of a checkpointable interactive job, the job-information
// file and the restart's marker.
TEST(SchedulerAllocation, CheckpointStateFilesInSchedulerForm)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  TempDir dir;
  // A link left at the job command file's name is replaced, never followed.
  write_file(dir / "victim", "keep\n");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "jcf").c_str()), 0);
  auto r = run_allocation(dir, {.fixture = "node\ntask\ninstance 0 node1 127.0.0.1\n"
                                           "adapter mpi ip 127.0.0.1 vaddr=10.1.0.2\n",
                                .set = [] {
                                  ckpt_ev_set = 1;
                                  mp_procs = 1;
                                  // The relative names resolve in the child's directory, so the
                                  // parent finds the files under dir.
                                  setenv("MP_I_RINQ_DATFILE", "state", 1);
                                  setenv("MP_I_RINQ_JCFFILE", "jcf", 1);
                                },
                                .after = [](int) { printf("pid=%d\n", getpid()); }});
  // An ASSERT, since the pid cut from the output below is needed for the file names.
  ASSERT_EQ(r.out.rfind("rc=0 ", 0), 0u) << r.out << r.err;
  // The state key and the name under /tmp use the child's pid, which the parent learns from this
  // line. The 4 skips the text "pid=".
  const size_t at = r.out.find("pid=") + 4;
  const std::string pid = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_EQ(read_file(dir / "state"), "procs=1\nkey=" + pid + "\nbexla=1\nqbfile=0\npool=1\n");
  const std::string jcf = read_file(dir / "jcf");
  EXPECT_NE(jcf.find("#@ corvane_job = yes\n#@ ckpt_subdir = "), std::string::npos) << jcf;
  // The nine characters are "#@ queue" and its newline: that statement has to close the file,
  // after the lines checked above.
  EXPECT_EQ(jcf.substr(jcf.size() - 9), "#@ queue\n");
  EXPECT_EQ(read_file(dir / "victim"), "keep\n");
  EXPECT_EQ(read_file("/tmp/.rinq." + pid + ".qbjobfile"), "qb standin job step.1\n");

  r = run_allocation(dir, {.fixture = "node\ntask\ninstance 0 node1 127.0.0.1\n"
                                      "adapter mpi ip 127.0.0.1\n",
                           .set = [] {
                             rum = 1;
                             // On a restart the marker is named after snav_jobid, not the pid, so
                             // the path is known in advance.
                             snav_jobid = 4242;
                             mp_procs = 1;
                             write_file("saved.qbjob", "qb standin job step.3\n");
                             setenv("MP_I_QBJOBFILE", "saved.qbjob", 1);
                           }});
  EXPECT_EQ(r.out.rfind("rc=0 ", 0), 0u) << r.out << r.err;
  struct stat st {};
  EXPECT_EQ(stat("/tmp/.rinq.4242.qb", &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // stat must fail here, because the restart removes the saved job.
  EXPECT_NE(stat((dir / "saved.qbjob").c_str(), &st), 0);
}

// pm_exit closes the job of an interactive run, reports the reason after a
// close of -6 (unless the tries had run out), deallocates and unloads.
TEST(SchedulerSession, PmExitClosesReportsAndDeallocates)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  TempDir dir;
  // Ends the child from within its after step, so its status is 7 and what pm_exit reports lands
  // in r.err behind the allocation's own messages.
  auto exit_now = [](int) { pm_exit(7); };
  struct Case {
    const char* name;
    std::string fixture;
    std::vector<std::string> msgs;
    std::string err_has;
  };
  // In the last row state 13 uses up the tries and the allocation itself reports 366. The list has
  // a single 366, so pm_exit must not report the reason again although the close returns -6. A
  // reason that cannot be read gives 157 in its place.
  const Case rows[] = {
      {"close 0", THREE_NODES, {}, ""},
      {"close -6: the reason", "result qb_close -6\nreason 42\n" + THREE_NODES,
       {msg("ERROR", 366)}, "(reason 42)"},
      {"close -6 and the reason cannot be read",
       "result qb_close -6\nfail QB_StepReason -3\n" + THREE_NODES, {msg("ERROR", 157)},
       "returned -3 reading data item 23"},
      {"close -6 after the tries ran out: the reason once", "states 13\nresult qb_close -6\n",
       {msg("ERROR", 366)}, ""},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.name);
    auto r = run_allocation(dir, {.fixture = c.fixture, .after = exit_now});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(reported(r.err), c.msgs) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    const std::string log = calls(dir);
    EXPECT_NE(log.find("qb_close job"), std::string::npos) << log;
    EXPECT_NE(log.find("qb_deallocate_job job"), std::string::npos) << log;
    // The presence of both lines is checked first because a missing deallocate line would give
    // npos, which is larger than any position, and this comparison would still pass.
    EXPECT_LT(log.find("qb_close job"), log.find("qb_deallocate_job job")) << log;
  }
  // A batch job has no job of its own to close.
  auto r = run_allocation(dir, {.fixture = THREE_NODES,
                                .set = [] {
                                  mp_batch = 1;
                                  mp_rmpoolname = nullptr;
                                },
                                .after = exit_now});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(calls(dir).find("qb_close"), std::string::npos) << calls(dir);
}

} // namespace
