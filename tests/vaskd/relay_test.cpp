// The relay loop of the real vaskd between a scripted launcher and real
// tasks: standard input (queued in order, end of input once drained, the
// launcher held back by a full queue), standard output and error in the
// chunks the launcher takes, control messages by destination and type,
// the global network information, and profile exclusivity.
#include <gtest/gtest.h>

#include "task_harness.h"

using namespace vaskd_test;

namespace {

// Standard input as the launcher sends it: chunks of at most 1024 bytes.
std::string stdin_wire(const std::string& data, int dest)
{
  std::string w;
  for (size_t off = 0; off < data.size(); off += 1024)
    w += wire(19, data.substr(off, 1024), dest);
  return w;
}

// Bytes with every value, NULs included, that no chunk boundary repeats.
std::string binary_input(size_t n)
{
  std::string s = task_pattern(n);
  // Since 4099 is 4 * 1024 + 3, each NUL lies 3 bytes further into its 1024-byte chunk than the
  // one before: at 0, then 3, then 6. A chunk cut short at a NUL therefore changes the sum
  // wherever the NUL falls.
  for (size_t i = 0; i < n; i += 4099)
    s[i] = '\0';
  return s;
}

// One run with two tasks. A task whose flag is false must still end with the sum of empty input,
// so each row also shows that nothing strayed to the other task.
struct StdinCase {
  std::string name;
  std::vector<std::string> task0, task1;
  size_t size;
  int dest;              // of the data
  // -5 reaches both tasks with one message; otherwise each task needs an entry of its own, or its
  // sum would never finish.
  std::vector<int> eofs; // destinations of SSM_EOF, in order
  bool to0, to1;         // which tasks get the data
  std::string log_line;  // the log shows it
};

TEST(StandardInput, ReachesTheAddressedTasksUnchangedInOrderWithItsEnd)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  // In the second row task 0 gets no data, so its end can be delivered directly. In the third, 6
  // MiB still wait behind a slow reader when the end arrives, so the end has to wait too and the
  // log says "pending".
  std::vector<StdinCase> rows = {
      {"to every task", {"sum"}, {"sum"}, 3u << 20, -5, {-5}, true, true, "Wrote STDIN for task 1\n"},
      {"to one task", {"sum"}, {"sum"}, 1u << 20, 1, {1, 0}, false, true,
       "Delivering STDIN EOF for task 0\n"},
      {"to a task that reads slowly, past the queue limit",
       {"slowsum 4096 1"}, {"sum"}, 6u << 20, 0, {0, 1}, true, false,
       "Delivering pending STDIN EOF for task 0\n"},
  };
  in_nodes<StdinCase>(rows, [](const StdinCase& row) {
    prepare({});
    Launcher l;
    // Under MPMD each task has its own command string, which starts with TASKID and the task's
    // number and is addressed to that task.
    ASSERT_TRUE(l.job(tasks_job({0, 1}, {"MP_PGMMODEL=MPMD"}), 0));
    l.command("TASKID 0 " + task_command(row.task0), 0);
    l.command("TASKID 1 " + task_command(row.task1), 1);
    ASSERT_TRUE(l.until_type(35, 1));
    const std::string data = binary_input(row.size);
    std::string w = stdin_wire(data, row.dest);
    // The ends go behind all the data on the same connection, so an end that overtakes its data
    // would show up as a wrong sum.
    for (int e : row.eofs)
      w += wire(6, "", e);
    // A plain blocking write could deadlock here, with the daemon waiting for its output to be
    // read while the test waits for its input to be taken. The pump reads between writes.
    ASSERT_TRUE(l.pump(w)) << "only " << l.pumped << " bytes went out";
    // The sums are compared only after the connection has ended, because out() joins just the
    // frames read so far.
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0) << l.errors();
    EXPECT_EQ(l.out(0), sum_line(row.to0 ? data : ""));
    EXPECT_EQ(l.out(1), sum_line(row.to1 ? data : ""));
    EXPECT_EQ(l.errors(), "");
    std::string log = read_file("/tmp/mplog.77.0");
    EXPECT_NE(log.find(row.log_line), std::string::npos) << row.log_line;
  }, milliseconds(110000));
}

TEST(StandardInput, EndOfInputWithNothingQueuedClosesAtOnceAndTheBytesStillArrive)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    // The task reports that it runs and then waits for a file before it reads, so the test decides
    // when the first byte of input is consumed.
    l.command(task_command({"touch " + case_file("started"), "waitfile " + case_file("go"), "sum"}), 0);
    ASSERT_TRUE(wait_for_file_text(case_file("started"), "x"));
    const std::string data = binary_input(10000);
    // The input is small, 9 full chunks and one of 784 bytes, so that it can leave the daemon's
    // queue before the task reads any of it.
    ASSERT_TRUE(l.pump(stdin_wire(data, 0) + wire(6, "", 0)));
    // The log line has to be seen before the go file is written below. In the other order the task
    // might already have read its input, and the test would prove nothing.
    ASSERT_TRUE(wait_for_file_text("/tmp/mplog.77.0", "Delivering STDIN EOF for task 0\n"))
        << "closed while the task has not read";
    put_file(case_file("go"), "x");
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.out(0), sum_line(data));
    // The delayed path logs "Delivering pending STDIN EOF", so the absence of that word shows that
    // the end was not put off.
    EXPECT_EQ(read_file("/tmp/mplog.77.0").find("pending"), std::string::npos);
  });
}

TEST(StandardInput, AFullQueueHoldsTheLauncherBackAndLosesNothing)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    l.command(task_command({"waitfile " + case_file("go"), "sum"}), 0);
    ASSERT_TRUE(l.until_type(35, 0));
    const std::string data = binary_input(32u << 20);
    const std::string w = stdin_wire(data, 0) + wire(6, "", 0);
    // The task reads nothing until the go file exists, so a daemon that bounds its queue must stop
    // taking bytes. Here the pump is expected to run out of time.
    EXPECT_FALSE(l.pump(w, milliseconds(3000))) << "the daemon took everything at once";
    EXPECT_LT(l.pumped, w.size() / 2);
    // Saved because the next pump overwrites the count. The stop may fall inside a message, so the
    // rest has to continue at exactly this byte for the daemon to find the next header.
    size_t first = l.pumped;
    put_file(case_file("go"), "x");
    ASSERT_TRUE(l.pump(w.substr(first), milliseconds(90000)));
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.out(0), sum_line(data));
  }, milliseconds(110000));
}

TEST(Output, StandardOutputAndErrorArriveWholeInTheChunksTheLauncherTakes)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    // The only task has id 3, so the source checks below tell the task's id from its index 0 in
    // this daemon.
    ASSERT_TRUE(l.job(with(tasks_job({3}), "VASKDLOG", "0"), 3));
    l.command(task_command({"bytes 3000000", "errbytes 100000", "out tail"}), 3);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    // 3000000 bytes need at least 2930 messages of up to 1024 bytes, the last one partly filled.
    // The text written afterwards must still come last.
    EXPECT_EQ(l.out(3), task_pattern(3000000) + "tail");
    EXPECT_EQ(l.err(3), task_pattern(100000));
    int closed_out = -1, closed_err = -1, last_out = -1;
    for (size_t i = 0; i < l.frames.size(); ++i) {
      const Frame& f = l.frames[i];
      if (f.type == 20 || f.type == 21) {
        EXPECT_EQ(f.source, 3);
        EXPECT_EQ(f.dest, -1);
        EXPECT_GE(f.payload.size(), 1u);
        // The two streams have different limits: 1024 bytes in a message of standard output, 8192
        // in one of standard error.
        EXPECT_LE(f.payload.size(), f.type == 20 ? 1024u : 8192u);
      }
      if (f.type == 20)
        last_out = static_cast<int>(i);
      // A type 22 message reports a closed stream and names it in its payload. The conditional
      // picks the variable that receives the position.
      if (f.type == 22 && f.source == 3 && f.dest == -1)
        (f.payload == "STDOUT\n" ? closed_out : closed_err) = static_cast<int>(i);
    }
    // The closing notice must follow the last piece of output. A missing notice leaves -1 and
    // fails here as well.
    EXPECT_GT(closed_out, last_out);
    EXPECT_GE(closed_err, 0);
    // exit_code() gives INT32_MIN when no report came, so 0 also proves that the report was sent.
    EXPECT_EQ(l.exit_code(3), 0);
  });
}

TEST(ControlMessages, AreRoutedByDestinationAndType)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1}, {"MP_PGMMODEL=MPMD"}), 0));
    // Destination -1 goes to the launcher, and 3 is another task's number and is refused. Type 95
    // to -2 carries a type in its first byte, \x5e or 94, and the rest comes back to the task as a
    // message of that type.
    l.command("TASKID 0 " + task_command({"send 23 -1 0:abc", "send 44 3 x", "sendbig 98 -1 100000",
                                          "sendslow 93 -1 1\\s-1", "send 95 -2 \\x5eresent",
                                          "send 87 -2", "recv 2"}),
              0);
    l.command("TASKID 1 " + task_command({"recv 2"}), 1);
    // Type 87 is the last thing task 0 sends, so once it is here the daemon has handled the
    // earlier sends, and the messages below reach the task after the resent one.
    ASSERT_TRUE(l.until_type(87, 0)) << l.errors();
    l.send(94, "lost", 9);        // no task of this daemon
    l.send(63, "", -5);           // to every task, addressed to each
    l.send(94, "only1", 1);       // to task 1 alone, unchanged
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);

    // The pointer goes into l.frames and stays valid because nothing is read after the drain.
    // Reading more could move the vector's elements.
    auto find = [&](int type) -> const Frame* {
      for (const Frame& f : l.frames)
        if (f.type == type)
          return &f;
      return nullptr;
    };
    const Frame* f = find(23);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->source, 0);
    EXPECT_EQ(f->dest, -1);
    EXPECT_EQ(f->payload, "0:abc");
    f = find(16);
    ASSERT_NE(f, nullptr) << "the refusal of a task destination";
    EXPECT_EQ(f->source, 0);
    EXPECT_EQ(f->payload, "Bad destination: 3\n") << "19 bytes, no NUL";
    // The refused message itself must not reach the launcher, only the error about it.
    EXPECT_EQ(find(44), nullptr);
    f = find(98);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload, task_pattern(100000)) << "a message larger than the pipe arrives whole";
    f = find(93);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload, "1 -1") << "a message written in two pieces";
    f = find(87);
    EXPECT_EQ(f->payload, "");
    EXPECT_EQ(f->dest, -1);
    // Each recv line gives type, source, destination and the payload in hex, or "-" when it is
    // empty. The resent 94 comes first, and "lost" appears in neither task's output.
    EXPECT_EQ(l.out(0), "recv 94 -1 0 726573656e74\nrecv 63 -1 0 -\n");
    EXPECT_EQ(l.out(1), "recv 63 -1 1 -\nrecv 94 -1 1 6f6e6c7931\n");
  });
}

TEST(ControlMessages, TheGlobalInformationIsAskedOncePerTableAndFormAndAnswersEveryWaitingTask)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1}, {"MP_PGMMODEL=MPMD"}), 0));
    l.command("TASKID 0 " + task_command({"send 88 -2", "recv", "send 96 -2", "recv"}), 0);
    // Task 1 makes its second request only when the test allows it, which places that request
    // between the question for the binary form and its answer.
    l.command("TASKID 1 " + task_command({"send 88 -2", "recv", "waitfile " + case_file("binary"), "send 88 -2",
                                          "recv"}),
              1);
    // Either task may be the first to ask, so the source is not checked here but taken from the
    // message below.
    ASSERT_TRUE(l.until([](const Frame& f) { return f.type == 88; }));
    // The second task's request gets a second to arrive, otherwise a duplicate question could come
    // after the count.
    l.read_for(milliseconds(1000));
    ASSERT_EQ(l.of_type(88).size(), 1u) << "one request for both tasks";
    // A copy, not a pointer: later reads append to the frames and may move them.
    const Frame asked = *l.of_type(88)[0];
    EXPECT_EQ(asked.dest, -1);
    EXPECT_EQ(asked.payload, "");
    // The NUL belongs to the answer and shows as the final 00 in the hex below. Only the asking
    // task is addressed, yet both tasks must receive the table.
    l.send(88, std::string("mpi table") + '\0', asked.source);
    // until() looks only at frames read from now on. That is enough, because task 0 sends type 96
    // only after it has received the answer just sent.
    ASSERT_TRUE(l.until([](const Frame& f) { return f.type == 96; })) << "the binary form is asked too";
    EXPECT_EQ(l.of_type(96)[0]->source, 0);
    put_file(case_file("binary"), "x");
    // Task 1's repeated request has to reach the daemon before the binary answer, so that both
    // tasks are waiting when it comes.
    l.read_for(milliseconds(500));
    // The explicit length keeps the NUL in the middle, where a plain literal would end after its
    // first byte.
    l.send(96, std::string("\x01\x00\x02", 3), 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.of_type(88).size(), 1u) << "the stored answer serves the second request";
    EXPECT_EQ(l.out(0), "recv 88 -1 0 6d7069207461626c6500\nrecv 96 -1 0 010002\n");
    EXPECT_EQ(l.out(1), "recv 88 -1 1 6d7069207461626c6500\nrecv 96 -1 1 010002\n")
        << "a table once binary is answered in binary";
  });
}

TEST(ControlMessages, OnlyTheTaskHoldingTheProfileIsReadUntilItIsDone)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1}, {"MP_PGMMODEL=MPMD"}), 0));
    // Task 0 asks for the profile with 24, waits for the answer, writes its output and gives the
    // profile back with 28.
    l.command("TASKID 0 " + task_command({"send 24 -1", "recv", "out profiled", "send 28 -1"}), 0);
    l.command("TASKID 1 " + task_command({"waitfile " + case_file("go"), "out other"}), 1);
    // Task 1 may write only after the request has come through, otherwise its output could rightly
    // arrive before the exclusivity begins.
    ASSERT_TRUE(l.until_type(24, 0));
    put_file(case_file("go"), "x");
    l.read_for(milliseconds(1000));
    EXPECT_EQ(l.out(1), "") << "read during the exclusivity";
    l.send(3, "24\n", 0);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    int done = l.position([](const Frame& f) { return f.type == 28 && f.source == 0; });
    int other = l.position([](const Frame& f) { return f.type == 20 && f.source == 1; });
    ASSERT_GE(done, 0);
    // Output that never came would leave other at -1, so this also proves that task 1's text was
    // delayed and not lost.
    EXPECT_GT(other, done);
    EXPECT_EQ(l.out(0), "recv 3 -1 0 32340a\nprofiled");
    EXPECT_EQ(l.out(1), "other");
  });
}

TEST(ControlMessages, ATaskReportingThatItsProgramFailedEndsTheDaemon)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    // The sleep keeps the task from finishing right after its report, so the end comes from the
    // report and not from a task that is done.
    l.command(task_command({"send 999 -2", "sleep 3000"}), 0);
    l.drain(milliseconds(20000));
    EXPECT_EQ(l.d.wait_exit(), 255);
    EXPECT_NE(read_file("/tmp/mplog.77.0").find("vaskd_exit reached!, exit code is 1"),
              std::string::npos);
  });
}

} // namespace

namespace {

TEST(ControlMessages, ABrokenMessageFromATaskEndsTheDaemonWith650)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    // A total length of 5, below the header's own 12 bytes.
    l.command(task_command({"raw \\x05\\0\\0\\0\\x14\\0\\0\\0\\xff\\xff\\0\\0", "sleep 3000"}), 0);
    l.drain(milliseconds(30000));
    EXPECT_EQ(l.d.wait_exit(), 255);
    // errors() joins the text of all type 16 messages, so an exact match also rules out a second
    // complaint.
    EXPECT_EQ(l.errors(), "ERROR: 0031-718  Cannot read a control message from task 0.\n");
    ASSERT_EQ(l.of_type(16).size(), 1u);
    EXPECT_EQ(l.of_type(16)[0]->source, 0);
  });
}

TEST(ControlMessages, AfterATerminateRequestResentGlobalInformationIsDropped)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    // Both resend requests are made after the signal: \x58 is type 88, the global information, and
    // \x5e is type 94. Only one recv follows, so a type 88 let through would take the place of the
    // 94.
    l.command(task_command({"catch 15", "touch " + case_file("ready"), "pause", "send 95 -2 \\x58global",
                            "send 95 -2 \\x5eaddresses", "send 47 -2 4100", "recv", "exit 0"}),
              0);
    // Without this wait the signal could arrive before the task has set up its handler and end it.
    ASSERT_TRUE(wait_for_file_text(case_file("ready"), "x"));
    l.send(27, "15\n", -5);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.out(0), "signal 15\nrecv 94 -1 0 616464726573736573\n");
    std::string log = read_file("/tmp/mplog.77.0");
    for (const char* line : {"Resending message type 94 to task 0\n", "parent: childs version is 4100.\n",
                             "parent: this vaskd version is 4300.\n"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("Resending message type 88"), std::string::npos);
  });
}

TEST(StandardInput, InputForATaskThatHasEndedIsDroppedAndNeverHoldsTheLauncherBack)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0, 1}, {"MP_PGMMODEL=MPMD"}), 0));
    l.command("TASKID 0 " + task_command({"exit 0"}), 0);
    // Task 1 stays alive until the end file exists, which keeps the daemon's loop running while
    // input arrives for the finished task 0.
    l.command("TASKID 1 " + task_command({"waitfile " + case_file("end"), "sum"}), 1);
    // The notice that task 0's standard error is closed shows that the task is ending; the short
    // read after it gives the daemon time to see the rest.
    ASSERT_TRUE(l.until([](const Frame& f) { return f.type == 22 && f.source == 0 && f.payload == "STDERR\n"; }));
    l.read_for(milliseconds(300));
    // Twice the 6 MiB that pass the queue limit in the slow reader's case, so input kept for task
    // 0 would fill the queue and stall the pump.
    const std::string lost = binary_input(12u << 20);
    ASSERT_TRUE(l.pump(stdin_wire(lost, 0), milliseconds(60000))) << "held back by a task that has ended";
    // The end goes to both tasks, including the finished one. Task 1's sum then shows that none of
    // the dropped bytes reached it.
    ASSERT_TRUE(l.pump(stdin_wire("for one", 1) + wire(6, "", -5)));
    put_file(case_file("end"), "x");
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.out(1), sum_line("for one"));
  }, milliseconds(110000));
}

TEST(CommandStrings, MoreCommandStringsAnnouncedDuringTheLoopDoNotRestartRunningTasks)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    Launcher l;
    ASSERT_TRUE(l.job(tasks_job({0}), 0));
    l.command(task_command({"recv", "out done"}), 0);
    ASSERT_TRUE(l.until_type(35, 0));
    // The announcement and the new string are sent while the task waits in recv. The type 63
    // message comes last and lets the task go on, so by then the daemon has been given both.
    l.send(65, "1", -1);
    l.command(task_command({"out again"}), 0);
    l.send(63, "", -5);
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 0);
    EXPECT_EQ(l.of_type(35).size(), 1u) << "started once";
    // Only the first command's output may appear; "again" would mean that the second string had
    // been run.
    EXPECT_EQ(l.out(0), "recv 63 -1 0 -\ndone");
    EXPECT_NE(read_file("/tmp/mplog.77.0").find("parent: 1 more command strings announced\n"),
              std::string::npos);
  });
}

} // namespace

namespace {

TEST(StandardInput, ALauncherHeldBackByAFullQueueIsNotTakenForSilent)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  in_node([] {
    prepare({});
    // Made before the daemon's heartbeats begin: a launcher busy making its
    // input would be silent.
    const std::string data = binary_input(32u << 20);
    const std::string w = stdin_wire(data, 0) + wire(6, "", 0);
    // The pump reads frames without answering pulses, since an answer written there could land in
    // the middle of a half-sent message.
    Launcher l;
    // Answered whenever the launcher is not pumping, as the launcher does.
    l.answer_pulses = true;
    ASSERT_TRUE(l.job(tasks_job({0}, {"MP_PULSE=1"}), 0));
    l.command(task_command({"waitfile " + case_file("go"), "sum"}), 0);
    ASSERT_TRUE(l.until_type(35, 0));
    // Held back for more than two heartbeat intervals; its unread bytes
    // are its answer.
    EXPECT_FALSE(l.pump(w, milliseconds(8000)));
    EXPECT_GE(l.of_type(34).size(), 2u) << "pulses went on meanwhile";
    size_t first = l.pumped;
    put_file(case_file("go"), "x");
    ASSERT_TRUE(l.pump(w.substr(first), milliseconds(90000))) << l.errors();
    // This wait goes through take(), which answers pulses again while the task works through the
    // rest of the input.
    ASSERT_TRUE(l.until_type(1, 0, milliseconds(60000))) << l.errors();
    l.send(18, "", 0);
    l.drain();
    // A launcher wrongly taken for silent would leave an error here, even if the sum came out
    // right.
    EXPECT_EQ(l.errors(), "");
    EXPECT_EQ(l.out(0), sum_line(data));
  }, milliseconds(110000));
}

} // namespace
