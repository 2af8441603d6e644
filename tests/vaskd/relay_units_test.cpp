// The daemon's pure rules, fed values in this process: the words of a
// command string, MP_COMMON_TASKS, the attach text, the exit-code rule,
// the heartbeat steps on a scripted clock, and the reassembly of SSM
// messages that arrive in pieces.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_vaskd.h"
#include "pm_vaskd_inbox.h"

namespace {

// Splits a command and returns copies of the words, checking on the way that the reported count,
// the null-terminated array and pm_countargs agree.
std::vector<std::string> words(const char* command)
{
  // Starting at -1 exposes a count that was never set: converted to size_t it equals no real
  // number of words.
  int argc = -1;
  char** argv = pm_putargs(&argc, command, 0);
  std::vector<std::string> out;
  for (int i = 0; argv[i] != nullptr; ++i)
    out.emplace_back(argv[i]);
  EXPECT_EQ(static_cast<size_t>(argc), out.size());
  int counted = -1;
  pm_countargs(&counted, command);
  EXPECT_EQ(counted, argc);
  // The words and the array are separate allocations owned by the caller, so the words go first,
  // while the array can still be read.
  for (int i = 0; argv[i] != nullptr; ++i)
    free(argv[i]);
  free(argv);
  return out;
}

TEST(CommandWords, SplitOnBlanksWithQuotes)
{
  using W = std::vector<std::string>;
  const std::string long_word(5000, 'x');
  // A quote counts only at the start of a word, so a"b keeps it, and the closing quote ends the
  // word, so 'ab'cd makes two. Only blanks separate, not tabs. Two quotes make one empty word,
  // whereas blanks alone make none.
  const struct {
    const char* command;
    W words;
  } rows[] = {
      {"prog 'a b' \"\" c", {"prog", "a b", "", "c"}},
      {"'ab'cd", {"ab", "cd"}},
      {"\"ab\"'cd'", {"ab", "cd"}},
      {"a\"b c", {"a\"b", "c"}},
      {"prog 'unterminated to the end", {"prog", "unterminated to the end"}},
      {"   lead  and   trail   ", {"lead", "and", "trail"}},
      {"tab\tis ordinary", {"tab\tis", "ordinary"}},
      {"", {}},
      {"   ", {}},
      {"''", {""}},
      {long_word.c_str(), {long_word}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(words(row.command), row.words) << "<" << row.command << ">";
}

// The functions under test read the globals task_info and num_tasks, so the fixture points them at
// records of its own.
class TaskRecords : public ::testing::Test {
protected:
  void set(const std::vector<int>& ids)
  {
    // The records are replaced before the pointer is taken below, because assign() may move the
    // storage and leave an earlier pointer dangling.
    records.assign(ids.size(), vaskd_task{});
    for (size_t i = 0; i < ids.size(); ++i)
      records[i].taskid = ids[i];
    task_info = records.data();
    num_tasks = static_cast<int>(ids.size());
  }
  void TearDown() override
  {
    // The records die with the fixture while the globals live on, so the pointer must not outlast
    // the test.
    task_info = nullptr;
    num_tasks = 0;
  }
  std::vector<vaskd_task> records;
};

TEST_F(TaskRecords, CommonTasksNameTheOtherTasksOfTheDaemon)
{
  set({5});
  // The argument is the index in the task table, not the task id. A task alone on its daemon has
  // no others to name, which leaves just the count 0.
  EXPECT_EQ(vaskd_common_tasks(0), "0");
  set({4, 5, 6});
  // Index 1 is task 5, so the text gives the count 2 and then the ids of the others, 4 and 6, in
  // table order.
  EXPECT_EQ(vaskd_common_tasks(1), "2:4:6");
  EXPECT_EQ(vaskd_common_tasks(0), "2:5:6");
  EXPECT_EQ(vaskd_common_tasks(2), "2:4:5");
}

TEST_F(TaskRecords, NetworkWindowsAreTheTasksEntryOfEveryInstance)
{
  set({7, 8, 9});
  // Instance 0 for the three tasks, then instance 1.
  const uint16_t windows[] = {10, 11, 12, 20, 21, 22};
  // The windows lie instance by instance, one per task. For index 1 of three tasks the entries are
  // windows[1] = 11 and windows[3 + 1] = 21, each followed by the network's name.
  EXPECT_EQ(vaskd_network_value(2, windows, "sn0", 1), "@2:11,sn0:21,sn0");
  EXPECT_EQ(vaskd_network_value(1, windows, "ml1", 2), "@1:12,ml1");
}

TEST_F(TaskRecords, AttachTextCarriesTheTaskTheHostAndTheCommand)
{
  set({3});
  vaskd_task& t = records[0];
  t.forked_pid = 4242;
  t.attach_pid = 17;
  char command[] = "prog a b";
  t.command = command;
  // The host id's bytes in memory order.
  uint32_t id;
  const unsigned char bytes[4] = {10, 1, 2, 3};
  memcpy(&id, bytes, 4);
  // The order of the lines matters to readers of the text: the launcher harness takes the task's
  // process id from the fourth line, here 4242.
  EXPECT_EQ(vaskd_attach_text(t, id, "node9"), "3\n10.1.2.3\nnode9\n4242\n17\nprog a b\n");
  // The command is a local array, so the record must not keep pointing to it after the test.
  t.command = nullptr;
}

// Runs the function in a forked child and returns what waitpid reports, so the rule is tested on
// real wait statuses and not on values built by hand.
int status_of(const std::function<void()>& child)
{
  pid_t p = fork();
  if (p == 0) {
    child();
    // _exit skips the exit handlers and buffered output copied from the test process, which would
    // otherwise run or print twice.
    _exit(0);
  }
  int st = 0;
  waitpid(p, &st, 0);
  return st;
}

TEST(ExitCodeRule, FollowsTheWaitStatus)
{
  // Statuses up to 128 pass unchanged; above that the code is 128 minus the status, so 137 gives
  // -9 and 255 gives -127. A task killed by signal 9 gives the same -9.
  const struct {
    int exit_status; // -n: killed by signal n
    int code;
  } rows[] = {{0, 0}, {1, 1}, {2, 2}, {128, 128}, {129, -1}, {130, -2},
              {137, -9}, {255, -127}, {-9, -9}, {-15, -15}};
  for (const auto& row : rows) {
    int st = status_of([&] {
      if (row.exit_status < 0) {
        // The child inherits ignored signals, and an ignored one would let it run on to _exit with
        // a negative status.
        signal(-row.exit_status, SIG_DFL);
        raise(-row.exit_status);
      }
      _exit(row.exit_status);
    });
    EXPECT_EQ(vaskd_exit_code(st), row.code) << row.exit_status;
  }
}

// ---- Heartbeat on a scripted clock

struct Pass {
  long long now;
  bool timed_out;
  bool answer;    // the launcher's connection was ready in this pass
  bool pulse;     // what it sent was a pulse
  std::string expect; // actions of the pass: "" none, "A" / "B" pulse, "F" failure
};

// Plays the passes in the order step a, answer, step b. Each pass adds its actions and a bar to
// the log, and a failure ends the run.
std::string run_passes(vaskd_heartbeat& h, const std::vector<Pass>& passes, std::vector<int>* timeouts)
{
  std::string log;
  for (const Pass& p : passes) {
    std::string got;
    HeartbeatAction a = heartbeat_step_a(h, p.now);
    if (a == HeartbeatAction::fail) {
      log += "F|";
      break;
    }
    if (a == HeartbeatAction::send) {
      // The step only decides. The sending has to be recorded separately, or the next step would
      // not know that a pulse is out.
      heartbeat_sent(h, p.now);
      got += "A";
    }
    if (p.answer) {
      // Readiness is reported first, before it is known what was sent; a second call follows only
      // if it was a pulse.
      heartbeat_answer(h, false, p.now);
      if (p.pulse)
        heartbeat_answer(h, true, p.now);
    }
    HeartbeatAction b = heartbeat_step_b(h, p.timed_out, false, p.now);
    if (b == HeartbeatAction::fail) {
      log += got + "F|";
      break;
    }
    if (b == HeartbeatAction::send) {
      heartbeat_sent(h, p.now);
      got += "B";
    }
    // A failing pass leaves the loop before this point, so the list holds only the waits of
    // completed passes.
    if (timeouts != nullptr)
      timeouts->push_back(h.timeout);
    log += got + "|";
  }
  return log;
}

TEST(HeartbeatSteps, ASilentLauncherIsGivenUpTwoIntervalsAfterTheLoopStarts)
{
  vaskd_heartbeat h;
  heartbeat_setup(h, "10", 1000);
  EXPECT_EQ(h.timeout, 0) << "the first wait does not wait";
  std::vector<int> timeouts;
  std::string log = run_passes(h, {{1000, true, false, false, ""}, {1010, true, false, false, ""},
                                   {1020, true, false, false, ""}},
                               &timeouts);
  EXPECT_EQ(log, "A|A|F|") << "a pulse, a second one an interval later, then the end";
  // Three passes but two waits, because the third one fails.
  EXPECT_EQ(timeouts, (std::vector<int>{10, 10}));
  EXPECT_EQ(h.retried, 1);
}

TEST(HeartbeatSteps, AnAnsweringLauncherIsNeverRetried)
{
  vaskd_heartbeat h;
  heartbeat_setup(h, "10", 1000);
  std::vector<Pass> passes;
  // Ten passes, from 1000 to 1090, each exactly one interval after the last and each answered, so
  // ten pulses go out and none is a retry.
  for (long long t = 1000; t < 1100; t += 10)
    passes.push_back({t, true, true, true, ""});
  std::string log = run_passes(h, passes, nullptr);
  EXPECT_EQ(log.find('F'), std::string::npos) << log;
  EXPECT_EQ(h.retried, 0);
  EXPECT_EQ(h.sent_count, 10);
}

TEST(HeartbeatSteps, AnyLauncherMessageCountsAsAnAnswer)
{
  vaskd_heartbeat h;
  heartbeat_setup(h, "10", 1000);
  // Output arrives every few seconds; the launcher sends standard input.
  std::vector<Pass> passes;
  // 67 passes, 3 seconds apart, with no pulse among the answers. If only pulses counted, the
  // launcher would be given up early in the run.
  for (long long t = 1000; t < 1200; t += 3)
    passes.push_back({t, false, true, false, ""});
  std::string log = run_passes(h, passes, nullptr);
  EXPECT_EQ(log.find('F'), std::string::npos) << log;
  EXPECT_EQ(h.retried, 0);
}

TEST(HeartbeatSteps, ActivityCountsTheWaitDownAndPulsesStillGoOutOnTime)
{
  vaskd_heartbeat h;
  heartbeat_setup(h, "10", 1000);
  std::vector<int> timeouts;
  std::string log = run_passes(h, {{1000, true, false, false, ""}, {1003, false, false, false, ""},
                                   {1007, false, false, false, ""}, {1010, true, false, false, ""}},
                               &timeouts);
  EXPECT_EQ(log, "A|||A|");
  // The wait shrinks by the time passed since the pulse at 1000: 10, then 7 at 1003 and 3 at 1007.
  // The pulse at 1010 starts a full interval again.
  EXPECT_EQ(timeouts, (std::vector<int>{10, 7, 3, 10}));
}

TEST(HeartbeatSteps, UnsetMeansEveryTenMinutesAndBelowOneMeansOff)
{
  vaskd_heartbeat h;
  heartbeat_setup(h, nullptr, 5000);
  EXPECT_EQ(h.interval, 600);
  EXPECT_EQ(h.timeout, 600);
  EXPECT_EQ(h.pass_end, 5000);
  vaskd_heartbeat off;
  heartbeat_setup(off, "0", 5000);
  EXPECT_EQ(off.interval, 0);
  // poll() takes a negative timeout as no limit, so with heartbeats off the wait ends only when
  // something happens.
  EXPECT_EQ(off.timeout, -1);
}

// ---- Reassembly

int pipe_with(const std::string& bytes, int* write_end)
{
  // Both ends are non-blocking, so an empty pipe makes fill() return instead of hanging the test.
  // The caller closes both.
  int p[2];
  EXPECT_EQ(pipe2(p, O_NONBLOCK), 0);
  if (!bytes.empty()) {
    EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  *write_end = p[1];
  return p[0];
}

std::string frame(int type, const std::string& payload, int source, int dest)
{
  unsigned char head[SSM_HEADER_SIZE];
  pm_SSM_header(head, static_cast<int>(payload.size()), type, source, dest);
  return std::string(reinterpret_cast<char*>(head), SSM_HEADER_SIZE) + payload;
}

TEST(Inbox, HandsOutWholeMessagesInOrderWhateverPiecesTheyCameIn)
{
  // The second message has NULs at both ends of its payload and negative addresses, so text
  // handling or a lost sign would show.
  const std::string two = frame(23, "0:abc", 3, -1) + frame(999, std::string("\0x\0", 3), -7, -2);
  // Every split is tried, inside either header, inside a payload and between the messages. Cuts at
  // 0 and at the full size leave one of the two pieces empty.
  for (size_t cut = 0; cut <= two.size(); ++cut) {
    int w;
    int r = pipe_with(two.substr(0, cut), &w);
    SsmInbox in;
    std::vector<SsmMessage> got;
    SsmMessage m;
    // With a cut at 0 the pipe is still empty and fill() would not report bytes.
    if (cut > 0) {
      EXPECT_EQ(in.fill(r), SsmInbox::Fill::bytes);
    }
    // Popping between the pieces shows that an incomplete message stays in the inbox and is
    // finished by the bytes that follow.
    while (in.pop(m))
      got.push_back(m);
    EXPECT_EQ(write(w, two.data() + cut, two.size() - cut), static_cast<ssize_t>(two.size() - cut));
    // Without closing the write end the loop below would stop at would_block and the end would
    // never be seen.
    close(w);
    while (in.fill(r) == SsmInbox::Fill::bytes) {
    }
    EXPECT_EQ(in.fill(r), SsmInbox::Fill::end);
    // Messages completed by the last bytes must still come out after the end has been reported.
    while (in.pop(m))
      got.push_back(m);
    close(r);
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[0].type, 23);
    EXPECT_EQ(got[0].source, 3);
    EXPECT_EQ(got[0].dest, -1);
    EXPECT_EQ(got[0].payload, "0:abc");
    EXPECT_EQ(got[1].type, 999);
    EXPECT_EQ(got[1].source, -7);
    EXPECT_EQ(got[1].dest, -2);
    EXPECT_EQ(got[1].payload, std::string("\0x\0", 3));
    EXPECT_EQ(in.size(), 0u);
  }
}

TEST(Inbox, AHeaderThatIsNoMessageIsRefusedBeforeAnythingIsAllocated)
{
  const struct {
    const char* name;
    // The total counts the header too, so 11 is one less than an empty message needs.
    int32_t total;
  } rows[] = {{"shorter than its header", 11}, {"negative", -5}, {"beyond the largest payload", INT32_MAX}};
  for (const auto& row : rows) {
    std::string head = frame(20, "", 0, -1);
    // The total is the header's first four bytes in the machine's own order; overwriting it leaves
    // the other fields valid.
    memcpy(head.data(), &row.total, 4);
    int w;
    int r = pipe_with(head, &w);
    SsmInbox in;
    EXPECT_EQ(in.fill(r), SsmInbox::Fill::bytes);
    // Reading the bytes succeeds and only the check of the header fails. The -1 differs from 0,
    // which means that more bytes are needed.
    EXPECT_EQ(in.ready(), -1) << row.name;
    SsmMessage m;
    EXPECT_FALSE(in.pop(m));
    close(r);
    close(w);
  }
}

TEST(Inbox, ANonBlockingReadWithNothingThereWouldBlock)
{
  int w;
  int r = pipe_with("", &w);
  SsmInbox in;
  EXPECT_EQ(in.fill(r), SsmInbox::Fill::would_block);
  EXPECT_EQ(in.ready(), 0);
  close(r);
  close(w);
}

} // namespace
