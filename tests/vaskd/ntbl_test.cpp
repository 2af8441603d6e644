// The real daemon's side of the network-table exchange against a scripted
// launcher, with the network-services stand-in at the library's path: the
// report it sends, and what it does with an answer that is not the job's
// table.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pm_b2b_types.h"
#include "task_harness.h"

using namespace vaskd_test;

namespace {

std::string le16(int v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
std::string le32(int v) { return le16(v & 0xffff) + le16((v >> 16) & 0xffff); }

// The daemon logs of the case, joined.
std::string logs()
{
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("mplog.", 0) == 0)
      all += read_file(e.path());
  return all;
}

struct Answer {
  std::string name;
  int type;
  std::string payload; // "" with type 0: the connection is closed instead
  std::string log;     // a line of the daemon's log
};

TEST(NtblDaemon, ReportsItsWindowsAndRefusesAnythingButTheJobsTable)
{
  SKIP_UNLESS_ROOT_AND_TEST_USER();
  // Node 1 (the stand-in's node number on 127.0.0.1), device wx0, tasks 0
  // and 1.
  const std::string block = le32(1) + std::string(1, 3) + "wx0" + le16(2);
  std::vector<Answer> rows = {
      {"the job's table", 102, block + le16(0) + le16(100) + le16(1) + le16(101),
       "TASK INFO FOR NTBL 0:\nTaskid\t Window\t Node#\t Device\n======\t ======\t =====\t ======\n"
       "0\t 100\t 1\t wx0\n1\t 101\t 1\t wx0\n"},
      {"another message", 13, std::string("x") + '\0',
       "vaskd: error reading global ntbl info, SSM_type is 13, rc from SSM read is 0\n"},
      {"a table cut short", 102, block + le16(0) + le16(100) + le16(1),
       "vaskd: the global ntbl info does not fit the job"},
      {"a table with more tasks than the job", 102,
       le32(1) + std::string(1, 3) + "wx0" + le16(3) + le16(0) + le16(100) + le16(1) + le16(101) +
           le16(2) + le16(102),
       "vaskd: the global ntbl info does not fit the job"},
      {"the launcher's end of the connection", 0, "",
       "vaskd: error reading global ntbl info, SSM_type is 0, rc from SSM read is -1\n"},
  };
  const JobIdentity user = user_identity();
  in_nodes<Answer>(rows, [&](const Answer& row) {
    prepare({});
    put_wexd_standin();
    Launcher l;
    JobLines lines = with(standard_job(user, job_env({"MP_DEVTYPE=fenn", "MP_S_NTBL_DEBUG=1"})),
                          "LOAD_NTBL", "1\n0");
    ASSERT_TRUE(l.job(lines, 0));
    ASSERT_TRUE(l.until_type(101, 0));
    const Frame* report = l.of_type(101).back();
    EXPECT_EQ(report->dest, -1);
    EXPECT_EQ(report->payload, std::string("1 wx0 77 100 101 ") + '\0');
    if (row.type == 0)
      shutdown(l.d.fd(), SHUT_WR);
    else
      l.send(row.type, row.payload, -5);
    if (row.name == "the job's table") {
      const auto end = Clock::now() + milliseconds(20000);
      while (logs().find(row.log) == std::string::npos && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(20));
      EXPECT_NE(logs().find(row.log), std::string::npos) << logs();
      // Loaded: the daemon goes on to wait for command strings, and ends
      // when told to.
      EXPECT_EQ(printed(l.frames), "");
      l.send(SSM_VASKD_EXIT, "", 0);
      l.drain();
      l.d.wait_exit();
      return;
    }
    l.drain();
    EXPECT_EQ(l.d.wait_exit(), 255);
    EXPECT_NE(logs().find(row.log), std::string::npos) << logs();
    EXPECT_NE(printed(l.frames).find("ERROR: 0031-220  The daemon of task 0 did not receive the "
                                     "network table of the job from the home node."),
              std::string::npos)
        << printed(l.frames);
  });
}

} // namespace
