// The broadcasts to the daemons, the daemons' shutdown and the launcher's
// exit, against scripted daemons on socket pairs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "launcher_fixture.h"
#include "pm_b2b_types.h"
#include "pm_manager.h"
#include "support/catalog_fixture.h"
#include "support/child.h"
#include "support/private_fs.h"

namespace {

using launcher_test::Daemons;
using launcher_test::messages;

// Daemon 0 serves tasks 0 and 2, daemon 1 task 1, daemon 2 task 3.
const std::vector<std::vector<int>> kThree = {{0, 2}, {1}, {3}};

// Writes each flag as decimal digits with nothing between them, so a whole array compares as one
// word: {1, 0, 1, 1} becomes "1011". Positions line up with task or daemon numbers only while the
// values are single digits.
std::string flags(const int32_t* f, int n)
{
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::to_string(f[i]);
  return s;
}

TEST(Broadcast, RoutesToEveryDaemonWithTheRightDestination)
{
  // With kThree the two kinds of selection differ in length: four flags for tasks 0 to 3, or three
  // for daemons 0 to 2. In the "0010" row the flag is for task 2, which daemon 0 serves, so daemon
  // 0 alone receives the message.
  struct Row {
    const char* name;
    int type;
    bool to_active;      // pm_broadcast_active, else pm_broadcast
    const char* select;  // the flags passed: per task, or per daemon
    // A received message reads as type, source, destination and text. "13 -1 1 ab" is type 13 from
    // -1 to task 1; destination -5 stands where the message is for all tasks of the daemon.
    std::string want;    // what daemons 0, 1 and 2 received, "|" between them
  } rows[] = {
      {"standard input to every daemon with a live task: -5", SSM_STDIN, false, "1111",
       "19 -1 -5 ab\n|19 -1 -5 ab\n|19 -1 -5 ab\n"},
      {"only daemons serving a flagged task", SSM_EOF, false, "0010", "6 -1 -5 ab\n||"},
      {"command strings go to the daemon's first task", SSM_CMD_STR, true, "111",
       "13 -1 0 ab\n|13 -1 1 ab\n|13 -1 3 ab\n"},
      {"so does the exit message", SSM_VASKD_EXIT, true, "101", "18 -1 0 ab\n||18 -1 3 ab\n"},
      {"signals go to every task of the daemon", SSM_SIG_REQ, true, "011", "|4 -1 -5 ab\n|4 -1 -5 ab\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Daemons ds(kThree);
    auto r = run_in_child([&] {
      launcher_test::open_catalog();
      ds.install();
      int32_t sel[4];
      // A three-character selection is still read four times: the fourth read meets the
      // terminating NUL, stays within the string and leaves sel[3] at 0.
      for (int i = 0; i < 4; ++i)
        sel[i] = row.select[i] == '1';
      const int rc = row.to_active ? pm_broadcast_active(sel, "ab", 2, row.type)
                                   : pm_broadcast(sel, "ab", 2, row.type);
      printf("rc=%d %s|%s|%s", rc, ds.received(0).c_str(), ds.received(1).c_str(),
             ds.received(2).c_str());
    });
    EXPECT_EQ(r.out, "rc=0 " + row.want) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The bytes on the wire: header in host order, no NUL behind the text.
TEST(Broadcast, BytesAreExact)
{
  // A single daemon whose only task is 5, so a destination taken from the daemon's position (0)
  // instead of its first task (5) would show in the bytes.
  Daemons ds(std::vector<std::vector<int>>{{5}});
  auto r = run_in_child([&] {
    ds.install();
    pm_broadcast_active(active, "15\n", 3, SSM_SIG_REQ);
    // A null text with length 0 still sends a message: the header alone, with a total length of
    // 12.
    pm_broadcast_active(active, nullptr, 0, SSM_VASKD_EXIT);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The 12 header bytes are a four-byte total length, then type, source and destination of two
  // bytes each, then two zero bytes. The first message has length 12 + 3 = 15, type 4, source -1
  // (ff ff) and destination -5 (fb ff). The array spells out little-endian order.
  const unsigned char want[] = {15, 0, 0, 0, 4, 0, 0xff, 0xff, 0xfb, 0xff, 0, 0, '1', '5', '\n',
                                12, 0, 0, 0, 18, 0, 0xff, 0xff, 5, 0, 0, 0};
  EXPECT_EQ(ds.raw(0), std::string(reinterpret_cast<const char*>(want), sizeof want));
}

// A loopback TCP pair whose far end resets the connection.
struct ResetPair {
  int ours = -1;
  ResetPair()
  {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address is bound with port 0, so the kernel picks a free port; getsockname writes it
    // back into a, which connect then uses.
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can play both ends because the connection completes in the listen queue, before
    // accept is called.
    if (connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      abort();
    int far = accept(l, nullptr, nullptr);
    // Linger switched on with a timeout of zero makes close drop the connection with a reset
    // instead of the normal closing sequence.
    linger lg{1, 0};
    setsockopt(far, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(far); // a reset, not an orderly end
    close(l);
    // Waits up to five seconds for the reset to arrive. Without this a test could write before the
    // reset is seen, and the write would succeed.
    pollfd p{ours, POLLIN, 0};
    poll(&p, 1, 5000);
  }
  ~ResetPair() { close(ours); }
};

TEST(Broadcast, ABrokenDaemonIsTakenOutOfUseAndTheOthersStillReceive)
{
  struct Row {
    const char* name;
    bool to_active;
    bool reset; // a reset connection instead of a closed one
    std::string want_flags;
  } rows[] = {
      {"closed peer, per-task broadcast: its tasks are no longer live", false, false,
       "state_mask=1011 active=111"},
      {"closed peer, per-daemon broadcast: the daemon is no longer active", true, false,
       "state_mask=1111 active=101"},
      {"reset connection counts as broken too", true, true, "state_mask=1111 active=101"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Daemons ds(kThree);
    ResetPair reset;
    // This must happen before the child starts: a copy of the far end inherited by the child would
    // keep the connection alive, and the write to daemon 1 would not fail.
    if (!row.reset) {
      close(ds.peer[1]); // the daemon's end is gone, in every process
      ds.peer[1] = -1;
    }
    auto r = run_in_child([&] {
      launcher_test::open_catalog();
      // With SIGPIPE ignored, a write to the closed peer returns an error that the broadcast can
      // handle; the default action would kill the child.
      signal(SIGPIPE, SIG_IGN);
      ds.install();
      if (row.reset)
        master_info[1].sockfd = reset.ours;
      // The live arrays themselves are passed as the selection, so the broadcast clears entries in
      // state_mask or active while it also reads them. Daemon 1 serves just task 1, hence 1011 per
      // task and 101 per daemon.
      const int rc = row.to_active ? pm_broadcast_active(active, "x", 1, SSM_SIG_NOACK)
                                   : pm_broadcast(state_mask, "x", 1, SSM_STDIN);
      printf("rc=%d d0=%d d2=%d state_mask=%s active=%s\n", rc, !ds.received(0).empty(),
             !ds.received(2).empty(), flags(state_mask, 4).c_str(), flags(active, 3).c_str());
    });
    // The result is -1 although daemons 0 and 2 were both served: a broken connection is
    // remembered while the loop goes on to the daemons after it.
    EXPECT_EQ(r.out, "rc=-1 d0=1 d2=1 " + row.want_flags + "\n");
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"ERROR 0031-633"}) << r.err;
    EXPECT_NE(r.err.find("node daemon of task 1 is broken"), std::string::npos) << r.err;
  }
}

TEST(Broadcast, AnyOtherFailureEndsTheBroadcastAtOnce)
{
  Daemons ds(kThree);
  auto r = run_in_child([&] {
    ds.install();
    master_info[1].sockfd = 1000; // not open: EBADF
    const int rc = pm_broadcast_active(active, "x", 1, SSM_SIG_NOACK);
    printf("rc=%d d0=%d d2=%d active=%s\n", rc, !ds.received(0).empty(), !ds.received(2).empty(),
           flags(active, 3).c_str());
  });
  // Daemon 0 comes before the failure and has its message, daemon 2 comes after it and has none.
  // The error number itself is returned, and no daemon is marked inactive.
  EXPECT_EQ(r.out, "rc=" + std::to_string(EBADF) + " d0=1 d2=0 active=111\n");
}

TEST(RemoteShutdown, EveryDaemonIsToldToExitWithoutBlocking)
{
  Daemons ds({{0, 2}, {1}, {3}, {4}, {5}});
  close(ds.peer[3]); // daemon 3 is gone: nothing reported
  ds.peer[3] = -1;
  auto r = run_in_child([&] {
    launcher_test::open_catalog();
    signal(SIGPIPE, SIG_IGN);
    ds.install();
    // Daemon 1 reads nothing: its socket is full.
    const int fd = master_info[1].sockfd;
    // Non-blocking mode is needed just for the filling, so that the loops end when the socket is
    // full instead of hanging.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    // A block of 4096 bytes can be refused while a little room is left, so single bytes use up the
    // rest. Otherwise the short exit message might still fit.
    while (write(fd, block, 1) > 0) {
    }
    // The socket blocks again from here, so the shutdown has to avoid waiting by its own means. A
    // plain write would hang until the child is timed out.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    master_info[4].sockfd = 1000; // daemon 4's write fails otherwise
    active[4] = 1;
    printf("rc=%d\n", pm_remote_shutdown());
    printf("d0=%sd2=%s", ds.received(0).c_str(), ds.received(2).c_str());
    printf("active=%s state_mask=%s state=", flags(active, 5).c_str(), flags(state_mask, 6).c_str());
    for (int t = 0; t < 6; ++t)
      printf("%d,", state[t]);
    // F_GETFD fails on a descriptor that is not open, so a 1 here means the shutdown closed that
    // socket.
    printf("\nclosed=%d,%d,%d\n", fcntl(ds.ours[0], F_GETFD) == -1, fcntl(ds.ours[1], F_GETFD) == -1,
           fcntl(ds.ours[2], F_GETFD) == -1);
    // A second call finds all daemons inactive and must again return 0, without further messages.
    printf("again rc=%d\n", pm_remote_shutdown());
  });
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out,
            "rc=0\nd0=18 -1 0 \nd2=18 -1 3 \nactive=00000 state_mask=000000 "
            "state=-1,-1,-1,-1,-1,-1,\nclosed=1,1,1\nagain rc=0\n");
  EXPECT_EQ(messages(r.err),
            (std::vector<std::string>{"ERROR 0031-627", "ERROR 0031-169", "ERROR 0031-619"}))
      << r.err;
  EXPECT_NE(r.err.find("daemon at position 1 does not take"), std::string::npos) << r.err;
}

// pm_exit removes its files, tells every daemon to exit and ends with the
// status's low 8 bits; a signal still queued is carried out first.
TEST(LauncherExit, RemovesItsFilesAndTellsEveryDaemonToExit)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  struct Row {
    const char* name;
    int status;
    bool quit_after_interrupt;
    int want_status;
    // What each daemon received, in order. In the last row the interrupt's message, type 27, must
    // arrive before the exit message, type 18.
    std::string want_d0, want_d1;
  } rows[] = {
      {"status 3", 3, false, 3, "18 -1 0 \n", "18 -1 1 \n"},
      {"status -1 leaves 255", -1, false, 255, "18 -1 0 \n", "18 -1 1 \n"},
      {"a quit queued after an interrupt makes it 255", 0, true, 255,
       "27 -1 -5 2\\n\n18 -1 0 \n", "27 -1 -5 2\\n\n18 -1 1 \n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Daemons ds({{0, 2}, {1}});
    // The number lies between 600000 and 699999, for example 623456 for process 123456. It is the
    // same for each row, as the process does not change.
    const int id = 600000 + static_cast<int>(getpid() % 100000);
    const std::string qb = "/tmp/.rinq." + std::to_string(id) + ".qb";
    const std::string no_qb = "/tmp/.rinq." + std::to_string(id) + ".no_qb";
    const std::string attach = "/tmp/.orv." + std::to_string(id) + ".attach.cfg";
    // The files must exist before the child runs, or the checks that they are gone would pass
    // without pm_exit doing anything.
    for (auto& f : {qb, no_qb, attach})
      write_file(f, "x");
    auto r = run_in_child([&] {
      launcher_test::open_catalog();
      ds.install();
      rum = 1;
      snav_jobid = id;
      if (row.quit_after_interrupt) {
        // The handlers have to be in place before the signals are raised; the default action of
        // SIGINT would end the child before pm_exit is reached.
        pm_set_mgr_handle();
        pm_respond_flag = 1;
        raise(SIGINT);
        raise(SIGQUIT);
      }
      pm_exit(row.status);
    });
    EXPECT_EQ(r.status, row.want_status) << r.err;
    EXPECT_EQ(ds.received(0), row.want_d0);
    EXPECT_EQ(ds.received(1), row.want_d1);
    struct stat st;
    EXPECT_NE(stat(qb.c_str(), &st), 0);
    EXPECT_NE(stat(no_qb.c_str(), &st), 0);
    EXPECT_NE(stat(attach.c_str(), &st), 0);
    // Clears up after a failed row, whose leftovers would otherwise meet the next row under the
    // same names.
    for (auto& f : {qb, no_qb, attach})
      unlink(f.c_str());
  }
}

TEST(LauncherExit, WithoutTheCheckpointProductNoMarkerIsTouchedAndLargeJobsSkipTheShutdown)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  Daemons ds(std::vector<std::vector<int>>{{0}});
  // The name carries job number 0, matching snav_jobid below, so the file would be the one to go
  // if the marker were removed without regard to rum.
  const std::string stray = "/tmp/.rinq.0.no_qb";
  write_file(stray, "x");
  auto r = run_in_child([&] {
    launcher_test::open_catalog();
    ds.install();
    snav_jobid = 0;
    rum = 0;
    mp_procs = PM_MAX_TASKS + 1;
    pm_reset_procs();
    // Set after pm_reset_procs so that daemon 0 is active when pm_exit runs; its silence then
    // comes from the task count and not from a cleared flag.
    active[0] = 1;
    pm_exit(7);
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(ds.received(0), ""); // above the limit nothing is sent
  struct stat st;
  EXPECT_EQ(stat(stray.c_str(), &st), 0);
}

} // namespace
