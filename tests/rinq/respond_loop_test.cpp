// The partition-manager loop against scripted daemons on socket pairs: the
// daemons' messages are written into their ends before the loop runs (the
// socket buffers hold them), the loop runs in a test child, and the test
// reads back what the loop printed and what each daemon was sent.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

#include "launcher_fixture.h"
#include "pm_b2b_types.h"
#include "pm_manager.h"
#include "pm_respond.h"
#include "pm_respond_exchange.h"
#include "support/child.h"

namespace {

using launcher_test::Daemons;
using launcher_test::messages;

// src and dst are task numbers, with -1 as dst where no task is addressed. For kRaw only the
// payload is used.
struct Msg {
  int type;
  int src;
  int dst;
  std::string payload;
};
std::string nul(const std::string& s) { return s + '\0'; }
// The code travels as decimal text with its NUL; a negative one stands for a signal or for a
// status above 128, as -72 does for 200.
Msg exited(int t, int code) { return {SSM_EXITED, t, -1, nul(std::to_string(code))}; }
Msg out(int t, const std::string& s) { return {SSM_STDOUT, t, -1, s}; }
Msg err(int t, const std::string& s) { return {SSM_STDERR, t, -1, s}; }
// The command goes out without a NUL, so its end is known only from the message length.
Msg io(int t, const std::string& command) { return {SSM_IO_COMMAND, t, -1, command}; }
// Bytes written as they are (type kRaw).
constexpr int kRaw = -1000;
Msg raw(const std::string& bytes) { return {kRaw, 0, 0, bytes}; }
// Ignored by the loop: one pass each.
Msg idle(int t) { return {SSM_PROMPT, t, -1, ""}; }

// Plain integers only, because the child fills this in shared memory, where a pointer into its own
// heap would mean nothing to the parent.
struct Results {
  int rc, max, step, stdout_mode, signal_sent;
};

// Fill in daemons and script, change the optional members if needed, call run() once, then read r,
// res and sent. daemons[d] lists the tasks that daemon d serves, and script[d] holds its messages
// in sending order.
struct Loop {
  std::vector<std::vector<int>> daemons;
  std::vector<std::vector<Msg>> script;
  std::vector<int> eof{};              // daemons whose end is shut after their script
  std::vector<int> closed{};           // daemons whose end is closed after their script
  std::function<void()> setup = [] {}; // in the child, before the loop
  std::string input{};                 // standard input of the loop

  ChildResult r{};
  Results res{};
  std::vector<std::string> sent{};

  // The order is fixed: queue the scripts, end the chosen connections, run the loop in a child,
  // then collect what the daemons were sent. Nothing is written while the loop runs, so the
  // outcome depends on the script alone and not on timing between two processes.
  Loop& run()
  {
    Daemons ds(daemons);
    for (size_t d = 0; d < script.size(); ++d)
      for (const Msg& m : script[d]) {
        // Raw bytes go round pm_SSM_write, which would build a proper header of its own.
        if (m.type == kRaw)
          EXPECT_EQ(write(ds.peer[d], m.payload.data(), m.payload.size()),
                    static_cast<ssize_t>(m.payload.size()));
        else
          EXPECT_EQ(pm_SSM_write(ds.peer[d], m.payload.data(), static_cast<int>(m.payload.size()),
                                 m.type, m.src, m.dst),
                    0);
      }
    // Only the sending direction is shut: the loop meets the end of the connection behind the
    // queued messages, yet what it sends can still be read here.
    for (int d : eof)
      shutdown(ds.peer[static_cast<size_t>(d)], SHUT_WR);
    // A full close also makes the loop's own sends fail. The -1 keeps the old descriptor number
    // from being used again, when it could belong to something else.
    for (int d : closed) {
      close(ds.peer[static_cast<size_t>(d)]);
      ds.peer[static_cast<size_t>(d)] = -1;
    }
    // The mapping is shared across the fork, so the child's results reach the parent. If the child
    // dies before it stores them, the -99 values remain and show up in the comparisons.
    auto* shared = static_cast<Results*>(
        mmap(nullptr, sizeof(Results), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *shared = {-99, -99, -99, -99, -99};
    r = run_in_child(
        [&] {
          launcher_test::open_catalog();
          ds.install();
          // These defaults mean no standard input (-9) and unordered output (-3), with heartbeats
          // off. setup runs after them so that a test can override each, and the message level is
          // set after setup because setup may change mp_infolevel.
          mp_stdinmode = -9;
          mp_stdoutmode = -3;
          mp_labelio = 0;
          mp_pulse = 0;
          mp_infolevel = 1;
          // With SIGPIPE ignored, a send to a closed daemon returns an error that the loop can
          // handle; otherwise the signal would kill the child.
          signal(SIGPIPE, SIG_IGN);
          setup();
          pm_set_msglevels(mp_infolevel);
          if (!input.empty()) { // all of it is in the pipe before the loop reads
            // POLLHUP appears once the writer has closed the pipe. Until then waiting data makes
            // poll return at once, so the empty poll sleeps 5 ms between looks. Without this wait
            // the loop could read the input in pieces, and the expected chunks would vary.
            pollfd p{0, POLLIN, 0};
            while (poll(&p, 1, 10000) > 0 && (p.revents & POLLHUP) == 0)
              poll(nullptr, 0, 5);
          }
          const int rc = pm_respond();
          *shared = {rc, max_errcode, step_errcode, io_mode[1], static_cast<int>(signal_sent)};
        },
        30000, input);
    // The results are copied out before the mapping goes away.
    res = *shared;
    munmap(shared, sizeof(Results));
    // Each message becomes one line, "type source destination payload", with the payload's
    // newlines and NULs escaped.
    for (size_t d = 0; d < daemons.size(); ++d)
      sent.push_back(ds.received(d));
    EXPECT_FALSE(r.timed_out);
    return *this;
  }
};

// One daemon with tasks 0 and 1; the message, then both exit reports.
TEST(RespondDispatch, WhatEachTypePrints)
{
  // Standard output, standard error and the bytes sent to the daemon are compared exactly, so a
  // message too many fails a row just as a missing one does.
  struct Row {
    const char* name;
    std::vector<Msg> before; // ahead of the exit reports
    std::vector<Msg> after;  // behind them
    std::string out, err, sent;
    int info = 1;
  } rows[] = {
      {"standard output", {out(0, "hello\n")}, {}, "hello\n", "", ""},
      {"empty standard error is accepted", {err(1, "")}, {}, "", "", ""},
      {"an empty error text prints nothing", {{SSM_ERROR, 0, -1, nul("")}}, {}, "", "", ""},
      {"an error text loses its NUL and gets its newline", {{SSM_ERROR, 0, -1, nul("x")}}, {}, "",
       "x\n", ""},
      {"an error text that ends its line keeps it",
       {{SSM_ERROR, 1, -1, "Bad destination: 3\n"}}, {}, "", "Bad destination: 3\n", ""},
      {"a stream closed before the exit report is reported at info level 2",
       {{SSM_IO_CLOSED, 1, -1, "STDOUT\n"}}, {}, "",
       "INFO: 0031-656  The STDOUT of task 1 has been closed.\n"
       "INFO: 0031-251  Task 0 exited with code 0.\n"
       "INFO: 0031-251  Task 1 exited with code 0.\n",
       "", 2},
      {"after its exit report nothing", {exited(1, 0), {SSM_IO_CLOSED, 1, -1, "STDERR\n"}}, {}, "",
       "", ""},
      {"an empty stream name is no harm", {{SSM_IO_CLOSED, 1, -1, ""}}, {}, "",
       "INFO: 0031-656  The  of task 1 has been closed.\n"
       "INFO: 0031-251  Task 0 exited with code 0.\n"
       "INFO: 0031-251  Task 1 exited with code 0.\n",
       "", 2},
      {"accounting, prompts and unknown types are ignored",
       {{SSM_ACCT, 0, -1, std::string(72, '\0')}, idle(0), {77, 0, -1, "zz"},
        {SSM_ATTACH_DATA, 0, -1, nul("0\n")}},
       {}, "", "", ""},
      {"the node name goes back to the asking task", {{SSM_NODE_NAME, 1, -1, ""}}, {}, "", "",
       "103 -1 1 node1\\x00\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Msg> s = row.before;
    // A task whose exit report opens the row gets no second one. In the row where task 1 ends
    // first, only task 0's report is added here.
    for (int t : {0, 1})
      if (!(row.before.size() > 0 && row.before[0].type == SSM_EXITED && row.before[0].src == t))
        s.push_back(exited(t, 0));
    s.insert(s.end(), row.after.begin(), row.after.end());
    Loop l{{{0, 1}}, {s}};
    // The level is captured by value, as the function runs later, in the child.
    l.setup = [info = row.info] { mp_infolevel = info; };
    l.run();
    EXPECT_EQ(l.res.rc, 0) << l.r.err;
    EXPECT_EQ(l.r.out, row.out);
    EXPECT_EQ(l.r.err, row.err);
    EXPECT_EQ(l.sent[0], row.sent);
  }
}

TEST(RespondDispatch, HostileSourcesAreDropped)
{
  // 20000 lies far above the job's tasks, -7 below them, and 2 is the first number past tasks 0
  // and 1, which catches a bound that is off by one.
  for (int src : {20000, -7, 2}) {
    SCOPED_TRACE(src);
    // Each source also claims an exit code of 1, so a maximum of 0 shows that the claim was not
    // counted. The two real reports behind it must still end the loop normally.
    Loop l{{{0, 1}},
           {{out(src, "x\n"), exited(src, 1), {SSM_UDP_INIT, src, -1, "1:addr"},
             {SSM_IO_COMMAND, src, -1, "12 1"}, {SSM_NODE_NAME, src, -1, ""}, exited(0, 0),
             exited(1, 0)}}};
    l.run();
    EXPECT_EQ(l.res.rc, 0) << l.r.err;
    EXPECT_EQ(l.res.max, 0);
    EXPECT_EQ(l.r.out, "");
    EXPECT_EQ(l.sent[0], "");
  }
}

TEST(RespondRelay, TaskAddressedMessages)
{
  // The idle messages set the order between the two daemons. In the second row task 1's exit
  // report is taken in the first pass and the message for it in the third; in the first row the
  // message comes one pass ahead of the exit report.
  struct Row {
    const char* name;
    std::vector<Msg> d0;
    std::vector<Msg> d1;
    int rc;
    std::string sent1;
    std::vector<std::string> msgs;
  } rows[] = {
      {"to a live task on another daemon: forwarded unchanged",
       {{50, 0, 1, "abc"}, idle(0), exited(0, 0)}, {idle(1), exited(1, 0)}, 0, "50 0 1 abc\n", {}},
      {"to a task that has ended: dropped", {idle(0), idle(0), {50, 0, 1, "abc"}, exited(0, 0)},
       {exited(1, 0)}, 0, "", {}},
      {"to no task: refused", {{50, 0, 99, "abc"}}, {}, 1, "", {"ERROR 0031-672", "ERROR 0031-655"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loop l{{{0}, {1}}, {row.d0, row.d1}};
    l.run();
    EXPECT_EQ(l.res.rc, row.rc) << l.r.err;
    EXPECT_EQ(l.sent[1], row.sent1);
    EXPECT_EQ(messages(l.r.err), row.msgs);
  }
}

TEST(RespondLostDaemon, ConnectionEnds)
{
  struct Row {
    const char* name;
    // The broken header is built with an explicit length of 12, since its zero bytes would
    // otherwise cut the string short.
    std::vector<Msg> d0;
    int rc, max;
    std::vector<std::string> msgs;
    std::string sent1;
  } rows[] = {
      {"after its tasks' exit reports: quiet", {exited(0, 0)}, 0, 0, {}, ""},
      {"with a live task: lost, the others told to exit", {out(0, "x\n")}, -1, 255,
       {"ERROR 0031-161"}, "18 -1 1 \n"},
      {"a broken header loses the daemon too",
       {raw(std::string("\x05\0\0\0\x14\0\0\0\xff\xff\0\0", 12))}, -1, 255,
       {"ERROR 0031-161"}, "18 -1 1 \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Daemon 0's connection ends in every row. The idle messages keep task 1 live for three
    // passes, so that it is still there to be told to exit when the loss is noticed.
    Loop l{{{0}, {1}}, {row.d0, {idle(1), idle(1), idle(1), exited(1, 0)}}, {0}};
    l.run();
    EXPECT_EQ(l.res.rc, row.rc) << l.r.err;
    EXPECT_EQ(l.res.max, row.max);
    EXPECT_EQ(messages(l.r.err), row.msgs);
    EXPECT_EQ(l.sent[1], row.sent1);
  }
}


// Standard input by mode; the daemons' exit reports come after a few idle
// passes, so the whole input has been read by then.
TEST(RespondStdin, ByMode)
{
  // Mode -1 sends to all, -9 reads nothing, and a number from 0 up names a task. Type 19 carries
  // input and type 6 marks its end.
  struct Row {
    const char* name;
    int mode;
    std::vector<int> ended; // tasks that report their end first
    std::string sent0, sent1;
    std::vector<std::string> msgs;
    // The length is given because of the NUL inside, which also shows that input is forwarded by
    // byte count and not as a C string.
    std::string input = std::string("a\0b\n", 4);
    bool gone = false; // task 1 has ended before the loop starts
  } rows[] = {
      {"to a task that has already ended: dropped", 1, {}, "", "", {"ATTENTION 0031-650"},
       std::string("a\0b\n", 4), true},
      {"to all: every daemon, destination -5, bytes exact", -1, {},
       "19 -1 -5 a\\x00b\\n\n6 -1 -5 \n", "19 -1 -5 a\\x00b\\n\n6 -1 -5 \n", {}},
      {"to task 1: its daemon alone", 1, {}, "", "19 -1 1 a\\x00b\\n\n6 -1 1 \n", {}},
      // The input is read before the exit report (input first in a pass), in
      // one read that goes out as two messages.
      {"to a task that has ended: its end of input reported", 1, {1}, "",
       "19 -1 1 " + std::string(1024, 'x') + "\n19 -1 1 " + std::string(976, 'x') + "\n",
       {"ATTENTION 0031-650"}, std::string(2000, 'x')},
      {"none: not read", -9, {}, "", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each task's script is an early exit report if the row asks for one, then four idle passes,
    // then the exit report if none was sent before.
    std::vector<std::vector<Msg>> script(2);
    for (int t : row.ended)
      script[static_cast<size_t>(t)].push_back(exited(t, 0));
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < 4; ++i)
        script[static_cast<size_t>(t)].push_back(idle(t));
      if (std::find(row.ended.begin(), row.ended.end(), t) == row.ended.end())
        script[static_cast<size_t>(t)].push_back(exited(t, 0));
    }
    // A task that is gone before the start must not report its end as well, so its daemon stays
    // silent.
    if (row.gone)
      script[1].clear();
    Loop l{{{0}, {1}}, script};
    l.input = row.input;
    // The mask is changed in setup, after the fixture has installed the tasks as live.
    l.setup = [mode = row.mode, gone = row.gone] {
      mp_stdinmode = mode;
      if (gone)
        state_mask[1] = 0;
    };
    l.run();
    EXPECT_EQ(l.res.rc, 0) << l.r.err;
    EXPECT_EQ(l.sent[0], row.sent0);
    EXPECT_EQ(l.sent[1], row.sent1);
    EXPECT_EQ(messages(l.r.err), row.msgs);
  }
}

TEST(RespondStdin, LargeInputGoesInChunksOfAtMost1024InOrder)
{
  // 7 is odd, so the low byte of i * 7 runs through all 256 values, NUL and newline among them,
  // before it repeats.
  std::string input;
  for (int i = 0; i < 5000; ++i)
    input += static_cast<char>(i * 7);
  // The ten idle passes hold task 0 live until the input and its end have been forwarded.
  std::vector<Msg> s(10, idle(0));
  s.push_back(exited(0, 0));
  Loop l{{{0}}, {s}};
  l.input = input;
  l.setup = [] { mp_stdinmode = 0; };
  l.run();
  EXPECT_EQ(l.res.rc, 0) << l.r.err;
  // Count the messages and their sizes from the escaped transcript.
  size_t lines = 0;
  // Newlines inside a payload are escaped, so a real one ends exactly one message. 5000 bytes make
  // four chunks of 1024 and one of 904, and the end marker is the sixth line.
  for (char c : l.sent[0])
    lines += c == '\n';
  EXPECT_EQ(lines, 5u + 1) << "5 chunks of standard input and its end";
  // The end marker's line is 8 characters long, so finding it at size - 8 proves that it was sent
  // last.
  EXPECT_EQ(l.sent[0].rfind("6 -1 0 \n"), l.sent[0].size() - 8);
}

TEST(RespondProfile, GoAheadThenTheEnd)
{
  // next is what task 0 sends right after its profile request, where the loop expects
  // SSM_PROFILE_DONE. Anything else is reported but must then be handled as usual, not swallowed.
  struct Row {
    const char* name;
    Msg next;
    std::string out;
    std::vector<std::string> msgs;
  } rows[] = {
      {"the end comes: nothing printed", {SSM_PROFILE_DONE, 0, -1, ""}, "", {}},
      {"output comes instead: reported, and still printed", out(0, "late\n"), "late\n",
       {"ATTENTION 0031-662", "ATTENTION 0031-679"}},
      {"an exit report comes instead: it still ends the task", exited(0, 0), "",
       {"ATTENTION 0031-662", "ATTENTION 0031-679"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Msg> s = {{SSM_PROFILE, 0, -1, ""}, row.next};
    // When next is itself the exit report, a second one would come from a task that has already
    // ended.
    if (row.next.type != SSM_EXITED)
      s.push_back(exited(0, 0));
    Loop l{{{0}}, {s}};
    l.run();
    EXPECT_EQ(l.res.rc, 0) << l.r.err;
    EXPECT_EQ(l.r.out, row.out);
    EXPECT_EQ(messages(l.r.err), row.msgs);
    EXPECT_EQ(l.sent[0], "3 -1 0 24\\n\n");
  }
}

TEST(RespondIoCommand, Table)
{
  // The go-ahead is 80 bytes: "5", a newline and 78 NULs, written here in the escaped form of the
  // transcript.
  const std::string go80 = "5\\n" + [] {
    std::string z;
    for (int i = 0; i < 78; ++i)
      z += "\\x00";
    return z;
  }();
  // mode is the output mode left at the end: -3 unordered, which is also the starting value, -2
  // ordered, and 1 for task 1 alone. A refused command must leave it at -3. The collective
  // commands get one answer addressed to -5, not one for each task.
  struct Row {
    const char* name;
    std::vector<Msg> cmds; // tasks 0 and 1 on one daemon
    int rc, mode, step;
    std::vector<std::string> msgs;
    std::string sent;
  } rows[] = {
      {"single task output for task 1", {io(0, "0 1 1")}, 0, 1, 0, {}, ""},
      {"single task needs 1 as its second number", {io(0, "0 2 1")}, 1, -3, 0, {"ERROR 0031-665"},
       ""},
      {"single task for no task of the job", {io(0, "0 1 99")}, 1, -3, 0, {"ERROR 0031-666"}, ""},
      {"single task without its task", {io(0, "0 1")}, 1, -3, 0, {"ERROR 0031-666"}, ""},
      {"ordered", {io(0, "1")}, 0, -2, 0, {}, ""},
      {"unordered", {io(0, "1"), io(1, "2 1")}, 0, -3, 0, {}, ""},
      {"unordered needs 1", {io(0, "2 0")}, 1, -3, 0, {"ERROR 0031-667"}, ""},
      {"flush from every live task: one go-ahead", {io(0, "3"), io(1, "3")}, 0, -3, 0, {},
       "5 -1 -5 " + go80 + "\n"},
      {"sync from every live task: 2-byte acknowledgement", {io(1, "4"), io(0, "4")}, 0, -3, 0, {},
       "3 -1 -5 5\\n\n"},
      {"stop all twice: one shutdown, the step code is the first code", {io(0, "7 5"), io(1, "7 6")},
       0, -3, 5, {}, "27 -1 0 15\\n\n"},
      {"mode query", {io(1, "12 1")}, 0, -3, 0, {}, "5 -1 1 13\\n-3" + std::string(
                                                      "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                                                      "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00") +
                                                      "\n"},
      {"mode query of no stream", {io(1, "12 7")}, 1, -3, 0, {"ERROR 0031-164"}, ""},
      {"not carried out", {io(0, "5")}, 0, -3, 0, {"ATTENTION 0031-171"}, ""},
      {"unknown", {io(0, "42")}, 1, -3, 0, {"ERROR 0031-164"}, ""},
      {"empty", {io(0, "")}, 1, -3, 0, {"ERROR 0031-164"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Msg> s = row.cmds;
    s.push_back(exited(0, 0));
    s.push_back(exited(1, 0));
    Loop l{{{0, 1}}, {s}};
    l.run();
    EXPECT_EQ(l.res.rc, row.rc) << l.r.err;
    EXPECT_EQ(l.res.stdout_mode, row.mode);
    EXPECT_EQ(l.res.step, row.step);
    EXPECT_EQ(messages(l.r.err), row.msgs);
    EXPECT_EQ(l.sent[0], row.sent);
  }
}

// Ordered output waits for the flush collective, then comes in task order.
TEST(RespondIoCommand, FlushWritesOrderedOutputInTaskOrder)
{
  // b1 arrives first but is held. The flush is complete only with task 1's request, and then task
  // 0's a1 is written ahead of b1. b2 comes after the flush and is written later.
  Loop l{{{0, 1}},
         {{out(1, "b1\n"), out(0, "a1\n"), io(0, "3"), io(1, "3"), out(1, "b2\n"), exited(0, 0),
           exited(1, 0)}}};
  l.setup = [] {
    mp_stdoutmode = -2;
    mp_labelio = 1;
  };
  l.run();
  EXPECT_EQ(l.r.out, "   0:a1\n   1:b1\n   1:b2\n");
}

TEST(RespondExitCodes, AFailingTaskShutsTheStepDownOnce)
{
  // Task 0's code of 1 triggers the shutdown of both daemons. Task 1 then fails too, but no second
  // request may go out, and task 2's -15 does not replace the kept 1.
  Loop l{{{0, 1}, {2}},
         {{exited(0, 1), idle(0), exited(1, 1)}, {idle(2), idle(2), idle(2), exited(2, -15)}}};
  l.run();
  // The loop's own result stays 0: a failing task is not a failure of the loop, and its code is
  // passed on through step and max.
  EXPECT_EQ(l.res.rc, 0) << l.r.err;
  EXPECT_EQ(l.res.step, 1);
  EXPECT_EQ(l.res.max, 1);
  EXPECT_EQ(messages(l.r.err), (std::vector<std::string>{"ERROR 0031-300", "ERROR 0031-250"}));
  // Each daemon gets one request, addressed to its first task: 0 on the first and 2 on the second.
  EXPECT_EQ(l.sent[0], "27 -1 0 15\\n\n");
  EXPECT_EQ(l.sent[1], "27 -1 2 15\\n\n");
}

TEST(RespondExitCodes, StepCodeTable)
{
  // There is only one step, so the job's maximum must equal the step code. In the signal row the
  // idle messages put task 2's 5 behind the -9, which by then is kept and gives 137.
  struct Row {
    const char* name;
    std::vector<std::vector<Msg>> script; // daemons {0,1} and {2}
    int step;
  } rows[] = {
      {"largest code, reports from both daemons in any order",
       {{exited(1, 3), exited(0, 0)}, {exited(2, 2)}}, 3},
      {"a signal after a 0", {{exited(0, 0), exited(1, -9)}, {idle(2), idle(2), exited(2, 5)}}, 137},
      {"a code above 128 reported negative", {{exited(0, -72), exited(1, 0)}, {exited(2, 0)}}, 200},
      {"stop-all with code 7, then every task ends with 0",
       {{io(0, "7 7"), exited(0, 0), exited(1, 0)}, {idle(2), exited(2, 0)}}, 7},
      {"stop-all with code 0 sets no step code",
       {{io(0, "7 0"), exited(0, 0), exited(1, 4)}, {idle(2), exited(2, 0)}}, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loop l{{{0, 1}, {2}}, row.script};
    l.run();
    EXPECT_EQ(l.res.rc, 0) << l.r.err;
    EXPECT_EQ(l.res.step, row.step);
    EXPECT_EQ(l.res.max, row.step);
  }
}

// A daemon that cannot be told to end its tasks is taken out of use; the
// step then ends through "no live task" and must not report 0.
TEST(RespondExitCodes, ADaemonTakenOutOfUseCountsAsLost)
{
  // Task 0's code of 1 makes the loop tell daemon 1 to end its task. That send fails, and task 1
  // never reports, so the 255 of a lost daemon must win over the 1.
  Loop l{{{0}, {1}}, {{exited(0, 1)}, {}}};
  l.setup = [] {
    // Daemon 1's end is closed: the terminate request cannot be sent.
    close(master_info[1].sockfd);
    const int fd = open("/dev/null", O_RDONLY);
    dup2(fd, master_info[1].sockfd);
    close(fd);
    shutdown(master_info[1].sockfd, SHUT_RDWR);
  };
  l.run();
  EXPECT_EQ(l.res.step, 255) << l.r.err;
  EXPECT_EQ(l.res.max, 255);
}

TEST(RespondCollectives, AnswersGoToEveryDaemonOnce)
{
  const std::string go80 = [] {
    std::string z = "5\\n";
    for (int i = 0; i < 78; ++i)
      z += "\\x00";
    return z;
  }();
  // An answer is due only when every live task has asked, and it then goes once to each daemon. In
  // the second row task 0 ends in the first pass and the requests come in the second, so tasks 1
  // and 2 alone complete the cycle.
  struct Row {
    const char* name;
    std::vector<std::vector<Msg>> script;
    std::string sent0, sent1;
  } rows[] = {
      {"exit requests from every live task",
       {{{SSM_EXIT_REQ, 0, -1, ""}, {SSM_EXIT_REQ, 1, -1, ""}, exited(0, 0), exited(1, 0)},
        {{SSM_EXIT_REQ, 2, -1, ""}, idle(2), idle(2), exited(2, 0)}},
       "5 -1 -5 " + go80 + "\n", "5 -1 -5 " + go80 + "\n"},
      {"a task that ended before the cycle started is not expected",
       {{exited(0, 0), {SSM_EXIT_REQ, 1, -1, ""}, exited(1, 0)},
        {idle(2), {SSM_EXIT_REQ, 2, -1, ""}, exited(2, 0)}},
       "5 -1 -5 " + go80 + "\n", "5 -1 -5 " + go80 + "\n"},
      {"finalize",
       {{{SSM_FINALIZE_REQ, 0, -1, ""}, {SSM_FINALIZE_REQ, 1, -1, ""}, exited(0, 0), exited(1, 0)},
        {{SSM_FINALIZE_REQ, 2, -1, ""}, idle(2), idle(2), exited(2, 0)}},
       "63 -1 -5 \n", "63 -1 -5 \n"},
      {"connection reports",
       {{{SSM_CONNECT_DATA, 0, -1, "0"}, {SSM_CONNECT_DATA, 1, -1, "1 2"}, exited(0, 0),
         exited(1, 0)},
        {{SSM_CONNECT_DATA, 2, -1, "0"}, idle(2), idle(2), exited(2, 0)}},
       "3 -1 -5 \n", "3 -1 -5 \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loop l{{{0, 1}, {2}}, row.script};
    l.run();
    EXPECT_EQ(l.res.rc, 0) << l.r.err;
    EXPECT_EQ(l.sent[0], row.sent0);
    EXPECT_EQ(l.sent[1], row.sent1);
  }
}

TEST(RespondExchange, AddressAndInformationAnswers)
{
  // The first request comes between the two deposits and is answered with what is there, one
  // entry; the next one gets both. Instance 4 has no deposits and still gets an answer, "4;0;".
  // The information deposit reads id, length, bytes, and its NUL must survive.
  Loop l{{{0, 1}},
         {{{SSM_UDP_INIT, 0, -1, "3:addr0"}, {SSM_UDP_REQ, 1, -1, "3 -1"},
           {SSM_UDP_INIT, 1, -1, "3:addr1"}, {SSM_UDP_REQ, 0, -1, "3 -1"},
           {SSM_UDP_REQ, 0, -1, "3 1"}, {SSM_UDP_REQ, 0, -1, "4 -1"},
           {SSM_KAV_INIT, 1, -1, std::string("8:3:a\0c", 7)}, {SSM_KAV_REQ, 0, -1, "8 -1"},
           exited(0, 0), exited(1, 0)}}};
  l.run();
  EXPECT_EQ(l.res.rc, 0) << l.r.err;
  EXPECT_EQ(l.sent[0], "94 -1 1 3;1;0:addr0;\n"
                       "94 -1 0 3;2;0:addr0;1:addr1;\n"
                       "94 -1 0 3;1;1:addr1;\n"
                       "94 -1 0 4;0;\n"
                       "100 -1 0 8;1;\\x01\\x00\\x03\\x00a\\x00c\n");
}

// Task 0 with one MPI adapter record (window 5 at 10.0.0.1, network id
// -3), task 1 with one (window 6 at 10.0.0.2, the smallest network id) or,
// short, with none.
void adapters(bool task1_short)
{
  // The array is static because nodes keeps pointers into it after this function returns, while
  // the loop is running.
  static Adapter a[2];
  a[0] = {};
  a[1] = {};
  snprintf(a[0].addr, sizeof a[0].addr, "10.0.0.1");
  a[0].window = 5;
  a[0].netid = -3;
  snprintf(a[1].addr, sizeof a[1].addr, "10.0.0.2");
  a[1].window = 6;
  // The smallest value has no positive counterpart in 64 bits, so code that simply negates it
  // would overflow. In text it is printed whole; in binary it leaves just the sign bit, 0x80.
  a[1].netid = INT64_MIN;
  nodes[0].mpi = &a[0];
  nodes[0].mpi_count = 1;
  nodes[1].mpi = task1_short ? nullptr : &a[1];
  nodes[1].mpi_count = task1_short ? 0 : 1;
}

// The exchange through the loop, one row per rule: the answers as the
// asking task's daemon receives them, and what the loop prints.
TEST(RespondExchange, ThroughTheLoop)
{
  // In the binary form the first address byte, 10, shows as an escaped newline. The id -3 appears
  // as \x83.
  const std::string text = "1;5,10.0.0.1,-3;6,10.0.0.2,-9223372036854775808;\\x00";
  const std::string binary = "\\x01\\x05\\n\\x00\\x00\\x01\\x83\\x06\\n\\x00\\x00\\x02\\x80";
  const std::vector<Msg> end = {exited(0, 0), exited(1, 0)};
  // The script is taken by value, so appending the exit reports leaves the caller's list alone.
  const auto with_end = [&](std::vector<Msg> m) {
    m.insert(m.end(), end.begin(), end.end());
    return m;
  };
  // In the saved-answer row the third deposit raises the count to 3 although only two tasks have
  // entries: the number counts deposits, not tasks.
  struct Row {
    const char* name;
    // The large ids test for truncation: cut to 32 bits, 4294967299 would become 3, 4294967304
    // would become 8, and the task 4294967295 would become -1, which means all tasks. The length 5
    // in "8:5:abc" claims more bytes than follow.
    std::vector<Msg> script; // of the one daemon, tasks 0 and 1
    std::string sent;
    // These are pieces of standard error, not whole lines. In the peers row task 1 is mentioned by
    // tasks 0 and 2, so it alone is named; in the tie tasks 0 and 1 have one mention each and both
    // are.
    std::vector<std::string> err; // in order
    int rc = 0;
    bool task1_short = false;
    bool closed = false;
    // Rows with a closed connection carry no exit reports, because the failed send itself ends the
    // loop with 1.
    std::vector<std::vector<int>> daemons = {{0, 1}};
  } rows[] = {
      {"global information: text first, then binary for good, to the asking task",
       with_end({{SSM_MPI_GLOBAL_INFO, 0, -1, ""}, {SSM_MPI_GLOBAL_INFO_BIN, 1, -1, ""},
                 {SSM_MPI_GLOBAL_INFO, 0, -1, ""}}),
       "88 -1 0 " + text + "\n96 -1 1 " + binary + "\n96 -1 0 " + binary + "\n", {}},
      {"a task with fewer adapter records than task 0: window 0 at 0.0.0.0",
       with_end({{SSM_MPI_GLOBAL_INFO, 0, -1, ""}, {SSM_MPI_GLOBAL_INFO_BIN, 0, -1, ""}}),
       "88 -1 0 1;5,10.0.0.1,-3;0,0.0.0.0,0;\\x00\n96 -1 0 \\x01\\x05\\n\\x00\\x00\\x01\\x83"
       "\\x00\\x00\\x00\\x00\\x00\\x00\n",
       {"Task 1 has fewer MPI adapter records than task 0"}, 0, true},
      {"the complete all-tasks answer is saved and sent again; one more deposit rebuilds it",
       with_end({{SSM_UDP_INIT, 0, -1, "3:a"}, {SSM_UDP_INIT, 1, -1, "3:b"},
                 {SSM_UDP_REQ, 0, -1, "3 -1"}, {SSM_UDP_REQ, 0, -1, "3 -1"},
                 {SSM_UDP_INIT, 1, -1, "3:c"}, {SSM_UDP_REQ, 0, -1, "3 -1"}}),
       "94 -1 0 3;2;0:a;1:b;\n94 -1 0 3;2;0:a;1:b;\n94 -1 0 3;3;0:a;1:c;\n",
       {"About to send SSM_UDP_INFO for instance number 3, task -1, to task:0: <3;2;0:a;1:b;>",
        "Sending saved string for instance 3 to task 0",
        "About to send SSM_UDP_INFO for instance number 3, task -1, to task:0: <3;3;0:a;1:c;>"}},
      {"hostile requests and deposits: every request is answered, nothing bad is kept",
       with_end({{SSM_UDP_INIT, 0, -1, "3:a"}, {SSM_UDP_INIT, 1, -1, "abc"},
                 {SSM_UDP_INIT, 1, -1, "x:y"}, {SSM_UDP_INIT, 1, -1, "4294967299:z"},
                 {SSM_UDP_REQ, 0, -1, "3 99"}, {SSM_UDP_REQ, 0, -1, "3 -7"},
                 {SSM_UDP_REQ, 0, -1, "3"}, {SSM_UDP_REQ, 0, -1, ""},
                 {SSM_UDP_REQ, 0, -1, "4294967299 -1"}, {SSM_UDP_REQ, 0, -1, "3 4294967295"},
                 {SSM_UDP_REQ, 0, -1, "3 -1"},
                 {SSM_KAV_INIT, 1, -1, "8:5:abc"}, {SSM_KAV_INIT, 1, -1, "8:70000:abc"},
                 {SSM_KAV_INIT, 1, -1, "4294967304:1:a"}, {SSM_KAV_REQ, 0, -1, "8 -1"},
                 {SSM_KAV_REQ, 0, -1, "9"}, {SSM_KAV_REQ, 0, -1, "4294967304 -1"}}),
       "94 -1 0 3;0;\n94 -1 0 3;0;\n94 -1 0 3;0;\n94 -1 0 0;0;\n94 -1 0 4294967299;0;\n"
       "94 -1 0 3;0;\n94 -1 0 3;1;0:a;\n100 -1 0 8;0;\n100 -1 0 9;0;\n100 -1 0 4294967304;0;\n",
       {"About to send SSM_UDP_INFO for instance number 3, task 99, to task:0: <3;0;>",
        "About to send SSM_UDP_INFO for instance number 3, task -7, to task:0: <3;0;>",
        "Address request of task 0 is malformed",
        "Address request of task 0 names 4294967299, which is no id"}},
      {"connection reports without a peer: message 426 only",
       with_end({{SSM_CONNECT_DATA, 0, -1, "0"}, {SSM_CONNECT_DATA, 1, -1, "0"}}), "3 -1 -5 \n",
       {"INFO: 0031-425", "<C O N N E C T   D A T A>", "0\t0\t\t\n", "1\t0\t\t\n"}},
      {"peers reported: 139, then 555 for the task mentioned most",
       {{SSM_CONNECT_DATA, 0, -1, "1 1"}, {SSM_CONNECT_DATA, 1, -1, "0"},
        {SSM_CONNECT_DATA, 2, -1, "2 1 1000000"}, exited(0, 0), exited(1, 0), exited(2, 0)},
       "3 -1 -5 \n",
       {"INFO: 0031-425", "2\t2\t\t1 1000000 \n", "ERROR: 0031-138", "0031-623  Task 1 on host node1"},
       0, false, false, {{0, 1, 2}}},
      {"a tie: 555 for every task mentioned most",
       with_end({{SSM_CONNECT_DATA, 0, -1, "1 1"}, {SSM_CONNECT_DATA, 1, -1, "1 0"}}), "3 -1 -5 \n",
       {"ERROR: 0031-138", "0031-623  Task 0 on host node1", "0031-623  Task 1 on host node1"}},
      {"the global table cannot be sent", {{SSM_MPI_GLOBAL_INFO, 0, -1, ""}}, "",
       {"ERROR: 0031-163  Cannot send SSM_MPI_GLOBAL_INFO to the node daemon on node1 (result 32)"},
       1, false, true},
      {"an address answer cannot be sent", {{SSM_UDP_REQ, 0, -1, "3 -1"}}, "",
       {"ERROR: 0031-657"}, 1, false, true},
      {"an information answer cannot be sent", {{SSM_KAV_REQ, 0, -1, "3 -1"}}, "",
       {"ERROR: 0031-684"}, 1, false, true},
      {"the connection answer cannot be sent",
       {{SSM_CONNECT_DATA, 0, -1, "0"}, {SSM_CONNECT_DATA, 1, -1, "0"}}, "",
       {"ERROR: 0031-137  Cannot answer the connect collective"}, 1, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loop l{row.daemons, {row.script}};
    if (row.closed)
      l.closed = {0};
    const bool task1_short = row.task1_short;
    // The adapters are set in the child, where the loop reads them. Level 4 lets through the
    // progress messages that some rows look for.
    l.setup = [task1_short] {
      adapters(task1_short);
      mp_infolevel = 4;
    };
    l.run();
    EXPECT_EQ(l.res.rc, row.rc) << l.r.err;
    // A closed end has nothing left to read, so only the result and the messages count there.
    if (!row.closed) {
      EXPECT_EQ(l.sent[0], row.sent) << l.r.err;
    }
    // The search resumes behind each match, so pieces must appear in order and two equal ones
    // would need two occurrences. A missing piece leaves the position alone, and the rest are
    // still checked.
    size_t at = 0;
    for (const auto& e : row.err) {
      const size_t found = l.r.err.find(e, at);
      EXPECT_NE(found, std::string::npos) << "\"" << e << "\" (in order) in\n" << l.r.err;
      if (found != std::string::npos)
        at = found + e.size();
    }
  }
}

// A deposit that would make the all-tasks answer larger than one message
// can be is not kept: the answer stays sendable. (Deposits taken directly:
// the socket buffers cannot hold them ahead of the loop.)
TEST(RespondExchange, DepositsThatWouldOverflowTheAnswerAreNotKept)
{
  Daemons ds({{0, 1}});
  auto r = run_in_child([&] {
    launcher_test::open_catalog();
    ds.install();
    pm_set_msglevels(4);
    // One deposit of 40 MiB fits into an answer, two do not: task 0's is kept and task 1's is
    // dropped.
    const std::string big = "3:" + std::string(40 * 1024 * 1024, 'x');
    int32_t mask[2] = {1, 1};
    pm_init_response(2, mask, 0, big.data(), static_cast<int>(big.size()));
    pm_init_response(2, mask, 1, big.data(), static_cast<int>(big.size()));
    // Dropping the large deposit must not shut task 1 out; its small one, 7 bytes without a NUL,
    // is accepted afterwards.
    pm_init_response(2, mask, 1, "3:small", 7);
    // Only task 1's entry is asked for, which keeps the answer short enough to read back without
    // task 0's 40 MiB.
    pm_address(3, 1, 0, 0, 2);
  });
  EXPECT_EQ(ds.received(0), "94 -1 0 3;1;1:small;\n") << r.err;
  EXPECT_NE(r.err.find("Address deposit of task 1 for instance 3 would make the answer too large, "
                       "dropped"),
            std::string::npos)
      << r.err;
}

// A deposit from a task that has ended ends the loop with -1.
TEST(RespondExchange, DepositFromATaskNoLongerLive)
{
  // Task 1's exit report is handled first, so its deposit then comes from a task that is no longer
  // in the mask.
  Loop l{{{0, 1}}, {{exited(1, 0), {SSM_UDP_INIT, 1, -1, "3:late"}, exited(0, 0)}}};
  l.run();
  EXPECT_EQ(l.res.rc, -1) << l.r.err;
}

TEST(RespondHeartbeat, APulseIsAnsweredWithTheInputModeAsDestination)
{
  Loop l{{{0}}, {{{SSM_PULSE, 0, -1, ""}, exited(0, 0)}}};
  // The interval of 600 turns heartbeats on but is far too long to run out during the test. The -9
  // in the answer is the input mode that run() sets.
  l.setup = [] { mp_pulse = 600; };
  l.run();
  EXPECT_EQ(l.res.rc, 0) << l.r.err;
  EXPECT_EQ(l.sent[0], "34 -1 -9 \n");
}

// A stop forwarded to two daemons: once both have acknowledged, the
// launcher stops itself; a continue resumes it.
TEST(RespondAcknowledgements, StopThenContinue)
{
  Daemons ds(std::vector<std::vector<int>>{{0}, {1}});
  for (int d = 0; d < 2; ++d) {
    // The bytes behind "4\n" are zero, as the language fills the rest of the array. The exit
    // report queued next lets the loop finish once it has been resumed.
    const char ack[SSM_ACK_SIZE] = "4\n";
    pm_SSM_write(ds.peer[static_cast<size_t>(d)], ack, sizeof ack, SSM_ACK, d, -1);
    pm_SSM_write(ds.peer[static_cast<size_t>(d)], "0", 2, SSM_EXITED, d, -1);
  }
  // The test forks by itself because it has to see the child stopped, not just ended.
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2); // its message 592 is not the test's output
    launcher_test::open_catalog();
    ds.install();
    mp_stdinmode = -9;
    mp_pulse = 0;
    sigemptyset(&contsigset);
    sigaddset(&contsigset, SIGCONT);
    // The loop is entered as though a stop had just been forwarded and not yet acknowledged. Both
    // variables must be back at -1 and 0 when it returns.
    signal_sent = SIGSTOP;
    mp_waiting_for_stop = 1;
    const int rc = pm_respond();
    // _exit skips the exit handlers and stream buffers that the child inherited from the test
    // program.
    _exit(rc == 0 && signal_sent == -1 && mp_waiting_for_stop == 0 ? 0 : 1);
  }
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops. The continue may be sent only after that:
  // one that came before the stop would not resume it, and the second wait would hang.
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  EXPECT_TRUE(WIFSTOPPED(status));
  kill(pid, SIGCONT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RespondAcknowledgements, ActionByTheAcknowledgedSignal)
{
  // signal is the one whose acknowledgement is outstanding, with -1 for none. Once both daemons
  // have answered, signal_sent must be -1 again, and only SIGUSR1 leaves a message.
  struct Row {
    int signal;
    int after;
    std::vector<std::string> msgs;
  } rows[] = {{SIGTERM, -1, {}}, {SIGQUIT, -1, {}}, {SIGUSR1, -1, {"ATTENTION 0031-661"}}, {-1, -1, {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.signal);
    // The acknowledgement has a fixed size, so the text is set into a string already filled with
    // NULs.
    std::string ack(SSM_ACK_SIZE, '\0');
    ack[0] = '4';
    ack[1] = '\n';
    Loop l{{{0}, {1}},
           {{{SSM_ACK, 0, -1, ack}, idle(0), exited(0, 0)}, {{SSM_ACK, 1, -1, ack}, exited(1, 0)}}};
    l.setup = [s = row.signal] { signal_sent = s; };
    l.run();
    EXPECT_EQ(l.res.signal_sent, row.after);
    EXPECT_EQ(messages(l.r.err), row.msgs);
  }
}

// With one-second heartbeats and nothing to do, the loop waits: a few
// seconds of it cost little processor time.
TEST(RespondHeartbeat, TheWaitDoesNotSpinWithOneSecondPulses)
{
  Daemons ds(std::vector<std::vector<int>>{{0}});
  const pid_t pid = fork();
  if (pid == 0) {
    launcher_test::open_catalog();
    ds.install();
    mp_stdinmode = -9;
    // The daemon never answers a pulse, but a single daemon is never failed, so the loop simply
    // keeps waiting.
    mp_pulse = 1;
    pm_respond();
    _exit(0);
  }
  // With no descriptors this is a plain sleep of three seconds, in which the child should be idle;
  // the exit report after it ends the loop.
  poll(nullptr, 0, 3000);
  pm_SSM_write(ds.peer[0], "0", 2, SSM_EXITED, 0, -1);
  int status;
  rusage ru{};
  ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
  // User and system time are added, since a loop that spins on poll spends much of its time in the
  // kernel.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // A spinning loop would use close to the whole three seconds, while a waiting one uses almost
  // nothing, so a limit of one second separates them even on a slow machine.
  EXPECT_LT(cpu, 1.0) << "the loop spun while it had nothing to do";
}

} // namespace
