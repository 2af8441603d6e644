// The job description text: the whole of it byte for byte for a
// three-node, five-task job, then one rule per row: library paths, the
// environment block, the per-task items, the identity cipher and the
// refusal of one-line values that would end their line early.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common_args.h"
#include "pm_common_cipher.h"
#include "pm_contact.h"
#include "pm_contact_jobdesc.h"
#include "support/child.h"

namespace {

// Tests that compare message text call this first, inside the child process, so the changed
// environment and the global rinq_cat stay out of the test process. In NLSPATH, %N stands for the
// catalogue name.
void open_catalog()
{
  setenv("NLSPATH", CATALOG_DIR "/%N", 1);
  setenv("LANG", "C", 1);
  rinq_cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
}

// The values of the common lines for user alice (uid 1000, group users,
// gid 100) on the home node "node".
JobCommon alice()
{
  // Fields not set below are zero. The empty ozulibpath and the null libpath and ld_library_path
  // all stand for "not given". The home name and the user id also act as the key of the identity
  // cipher, so changing either changes the expected cipher text.
  JobCommon c{};
  c.homename = "node";
  c.uid = 1000;
  c.username = "alice";
  c.gid = 100;
  c.groupname = "users";
  c.cwd = "/home/alice/run";
  c.priority = 0;
  c.nprocs = 5;
  c.vaskdlog = 0;
  c.newjob = 0;
  c.ozulibpath = "";
  c.libpath = nullptr;
  c.ld_library_path = nullptr;
  c.jobid = 12345;
  return c;
}

// Host records with the host-list defaults: one MPI record "ip" in mode 1.
struct Hosts {
  // Each task record points into mpi, which gets its full size in the constructor and must not be
  // resized afterwards. A copy of this struct would still point at the adapters of the original.
  std::vector<TaskHost> h;
  std::vector<Adapter> mpi, klep;
  explicit Hosts(const std::vector<std::pair<const char*, const char*>>& tasks)
      : h(tasks.size()), mpi(tasks.size()), klep(tasks.size())
  {
    for (size_t t = 0; t < tasks.size(); ++t) {
      TaskHost& r = h[t];
      r = TaskHost{};
      snprintf(r.host, sizeof r.host, "%s", tasks[t].first);
      snprintf(r.addr, sizeof r.addr, "%s", tasks[t].second);
      r.node = -1;
      Adapter& a = mpi[t];
      a = Adapter{};
      snprintf(a.name, sizeof a.name, "ip");
      snprintf(a.addr, sizeof a.addr, "%s", tasks[t].second);
      // With the driver name "none", the per-task items show the adapter name instead, here "ip".
      snprintf(a.driver, sizeof a.driver, "none");
      r.mpi = &a;
      r.mpi_count = 1;
      r.mpi_mode = 1;
    }
  }
  // Groups the tasks into daemons as contact does.
  void group()
  {
    const int n = static_cast<int>(h.size());
    // The table lives on the heap and stays reachable through the global master_tbl after this
    // call. The tests call group only inside a child process, so it ends with that process.
    // Addresses are read from the records at this point, so changes to them must come first.
    master_tbl = static_cast<MasterTbl*>(calloc(static_cast<size_t>(n), sizeof(MasterTbl)));
    for (int t = 0; t < n; ++t)
      master_tbl[t] = {inet_addr(h[static_cast<size_t>(t)].addr), t};
    qsort(master_tbl, static_cast<size_t>(n), sizeof(MasterTbl), compare);
    setup_master_info(h.data(), n);
  }
};

// Copies by the stored length and does not look for a NUL, so the final NUL that follows the text
// is left out.
std::string text_of(const JobText& t) { return std::string(t.text, static_cast<size_t>(t.len)); }

// The daemons come in address order, so node1 with tasks 1 and 4 is first and node3 with tasks 0
// and 2 last. "TASKS 2:1:4" is the task count followed by the task numbers, and "4:1" in TASK_ENV
// is a task number with its count of items.
TEST(JobDescription, ThreeNodesFiveTasksByteForByte)
{
  auto r = run_in_child([] {
    open_catalog();
    // Tasks 0 and 2 on node3, 1 and 4 on node1, 3 on node2.
    Hosts hosts({{"node3", "127.0.0.3"},
                 {"node1", "127.0.0.1"},
                 {"node3", "127.0.0.3"},
                 {"node2", "127.0.0.2"},
                 {"node1", "127.0.0.1"}});
    hosts.group();
    JobText common;
    // The third entry holds a line end on purpose. The number before an entry is its length plus
    // one: "A=x\ny" has 5 characters and is sent as 6, which lets a reader take the value by
    // length rather than by line.
    char env0[] = "HOME=/home/alice", env1[] = "MP_PROCS=5", env2[] = "A=x\ny";
    char* const env[] = {env0, env1, env2, nullptr};
    // The shared part is built once, in the order in which its lines are sent. Different exit
    // codes tell a failure here from one in the daemon part below.
    if (pm_jobdesc_common(&common, alice()) != 0 || pm_jobdesc_environ(&common, env) != 0 ||
        pm_jobdesc_masters(&common, num_masters) != 0)
      exit(3);
    for (int d = 0; d < num_masters; ++d) {
      JobText t;
      // Each daemon gets its own copy of the shared text, because pm_jobdesc_daemon appends to
      // what it is given. Without the copy, the second daemon would also receive the task lines of
      // the first.
      if (pm_jobtext_copy(&t, common) != 0 || pm_jobdesc_daemon(&t, master_info[d], hosts.h.data(), {}) != 0)
        exit(4);
      // What travels: the text and its NUL.
      fwrite(t.text, 1, static_cast<size_t>(t.len) + 1, stdout);
      // This marker is not part of the job description. It separates the three texts in the output
      // and shows which daemon each one belongs to.
      printf("|first %d\n", master_info[d].first_task);
    }
  });
  // The user name is sent as two hexadecimal digits per byte, so the five letters of alice give
  // ten digits. The group id is enciphered as a four-byte number and always gives eight.
  const std::string common = "HOMENAME node\n"
                             "USERID 1000\n"
                             "USERNAME F24C10FE62\n"
                             "GROUPID 9D7920F7\n"
                             "GROUPNAME users\n"
                             "PWD /home/alice/run\n"
                             "PRIORITY 0\n"
                             "NPROCS 5\n"
                             "VASKDLOG 0\n"
                             "NEWJOB 0\n"
                             "TRUG 0\n"
                             "LIBPATH /opt/varnokhpc/orv.rinq/lib/libmpi\n"
                             "LD_LIBRARY_PATH _EMPTY_PATH_\n"
                             "VERSION 4300\n"
                             "JOBID 12345\n"
                             "ENVC 3\n"
                             "17 HOME=/home/alice\n"
                             "11 MP_PROCS=5\n"
                             "6 A=x\ny\n"
                             "MASTERS 3\n";
  // A NUL inside a string literal would end it when converted to std::string, so it is added as a
  // string of its own.
  const std::string nul(1, '\0');
  EXPECT_EQ(r.out,
            common + "TASKS 2:1:4\n"
                     "TASK_ENV 1:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip "
                     "4:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip \n" +
                nul + "|first 1\n" + common + "TASKS 1:3\n" +
                "TASK_ENV 3:1 MP_CHILD_INET_ADDR=@1:127.0.0.2,ip \n" + nul + "|first 3\n" + common +
                "TASKS 2:0:2\n"
                "TASK_ENV 0:1 MP_CHILD_INET_ADDR=@1:127.0.0.3,ip "
                "2:1 MP_CHILD_INET_ADDR=@1:127.0.0.3,ip \n" +
                nul + "|first 0\n");
  EXPECT_EQ(r.err, "");
}

// Runs the common lines with c and prints the text, or "refused" and the
// messages.
ChildResult common_lines(const JobCommon& c, int load_ntbl = 0)
{
  // Building the text in a child process captures its messages together with the text, and keeps
  // the catalogue settings away from the other tests.
  return run_in_child([&] {
    open_catalog();
    JobText t;
    JobCommon cc = c;
    // The argument overrides whatever load_ntbl the caller's record holds. The two table counts
    // are fixed at 1 and 0, and a test that turns the table on expects exactly these.
    cc.load_ntbl = load_ntbl;
    cc.ntbl_mpi = 1;
    cc.ntbl_klep = 0;
    if (pm_jobdesc_common(&t, cc) != 0)
      printf("refused");
    else
      fwrite(t.text, 1, static_cast<size_t>(t.len), stdout);
  });
}

std::string line_of(const std::string& text, const std::string& keyword)
{
  // The line end in front and the blank behind make the keyword match as a whole, so GROUPID
  // cannot match inside another line. The first line of a text has no line end before it, and a
  // caller who wants that line must put one in front.
  size_t p = text.find("\n" + keyword + " ");
  if (p == std::string::npos)
    return "(none)";
  p += 1;
  // If no line end follows, find returns npos and the length becomes so large that substr takes
  // the rest of the text.
  return text.substr(p, text.find('\n', p) - p);
}

// A given ozulibpath replaces the built-in directory in LIBPATH and also goes in front of
// LD_LIBRARY_PATH, whereas the built-in directory appears in LIBPATH only. With "/ozu" and an
// empty but non-null LD_LIBRARY_PATH the result is "/ozu:", which is not an empty value and is
// therefore sent as it stands.
TEST(JobDescription, LibraryPathLines)
{
  struct Row {
    const char* name;
    const char* ozulibpath;
    const char* libpath;
    const char* ld;
    const char* want_libpath;
    const char* want_ld;
  } rows[] = {
      {"defaults", "", nullptr, nullptr, "LIBPATH /opt/varnokhpc/orv.rinq/lib/libmpi",
       "LD_LIBRARY_PATH _EMPTY_PATH_"},
      {"launcher paths behind the default", "", "/l1", "/d1",
       "LIBPATH /opt/varnokhpc/orv.rinq/lib/libmpi:/l1", "LD_LIBRARY_PATH /d1"},
      {"library path first", "/ozu", "/l1", "/d1", "LIBPATH /ozu:/l1", "LD_LIBRARY_PATH /ozu:/d1"},
      {"library path alone", "/ozu", nullptr, nullptr, "LIBPATH /ozu", "LD_LIBRARY_PATH /ozu"},
      // An empty value would make the daemon take the next line as the value.
      {"empty LD_LIBRARY_PATH is sent as not set", "", nullptr, "",
       "LIBPATH /opt/varnokhpc/orv.rinq/lib/libmpi", "LD_LIBRARY_PATH _EMPTY_PATH_"},
      {"empty LD_LIBRARY_PATH behind the library path", "/ozu", nullptr, "", "LIBPATH /ozu",
       "LD_LIBRARY_PATH /ozu:"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    JobCommon c = alice();
    c.ozulibpath = row.ozulibpath;
    c.libpath = row.libpath;
    c.ld_library_path = row.ld;
    auto r = common_lines(c);
    EXPECT_EQ(line_of(r.out, "LIBPATH"), row.want_libpath);
    EXPECT_EQ(line_of(r.out, "LD_LIBRARY_PATH"), row.want_ld);
    // Falling back to a default path is normal and must not print a message.
    EXPECT_EQ(r.err, "");
  }
}

TEST(JobDescription, NetworkTableCountsSitOnTwoLinesBeforeTheJobId)
{
  auto r = common_lines(alice(), 1);
  // The MPI count shares the line with the keyword, and the KLEP count 0 stands alone on the next
  // line. Searching for the neighbouring lines as well fixes the position of the block.
  EXPECT_NE(r.out.find("VERSION 4300\nLOAD_NTBL 1\n0\nJOBID 12345\n"), std::string::npos) << r.out;
  auto none = common_lines(alice(), 0);
  EXPECT_EQ(none.out.find("LOAD_NTBL"), std::string::npos);
}

// A value such as "/home/a\nUSERID 0" would otherwise reach the daemon as two lines, the second of
// them a user id. The check covers the joined path, so the LIBPATH message quotes the built-in
// directory too and shows the line end as a visible \n.
TEST(JobDescription, OneLineValuesThatWouldEndTheirLineEarlyAreRefused)
{
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(JobCommon&);
    const char* message; // what the launcher prints
  } rows[] = {
      {"working directory with a line end", [](JobCommon& c) { c.cwd = "/home/a\nUSERID 0"; },
       "ERROR: 0031-126  "},
      {"empty working directory", [](JobCommon& c) { c.cwd = ""; }, "ERROR: 0031-126  "},
      {"library path with a line end", [](JobCommon& c) { c.libpath = "/l\nUSERID 0"; },
       "ERROR: 0031-619  The job is not started: the LIBPATH value of the job description holds a "
       "line end (\"/opt/varnokhpc/orv.rinq/lib/libmpi:/l\\nUSERID 0\")"},
      {"LD_LIBRARY_PATH with a line end", [](JobCommon& c) { c.ld_library_path = "x\nPWD /"; },
       "the LD_LIBRARY_PATH value of the job description holds a line end"},
      {"communication library path with a line end",
       [](JobCommon& c) { c.ozulibpath = "/o\nNPROCS 1"; },
       "the LIBPATH value of the job description holds a line end"},
      {"empty group name", [](JobCommon& c) { c.groupname = ""; },
       "the GROUPNAME value of the job description is empty"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    JobCommon c = alice();
    row.change(c);
    auto r = common_lines(c);
    // Nothing but the word may be printed, which shows that the call failed and no text was sent
    // out.
    EXPECT_EQ(r.out, "refused");
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
}

// The first three rows share home name, user id and group id, so their GROUPID lines are equal
// while the user name alone differs. The last row changes only the home name, and alice then gives
// different cipher text.
TEST(JobDescription, IdentityIsEncipheredWithTheHomeNameAndUserId)
{
  struct Row {
    const char* homename;
    int uid;
    const char* user;
    int gid;
    const char* username_line;
    const char* groupid_line;
  } rows[] = {
      {"node", 1000, "alice", 100, "USERNAME F24C10FE62", "GROUPID 9D7920F7"},
      {"node", 1000, "u", 100, "USERNAME E6", "GROUPID 9D7920F7"},
      {"node", 1000, "root1234", 100, "USERNAME 77C835C8CE8B6919", "GROUPID 9D7920F7"},
      {"ab", 1000, "alice", 100, "USERNAME BDE8C59C20", nullptr},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.user);
    JobCommon c = alice();
    c.homename = row.homename;
    c.uid = row.uid;
    c.username = row.user;
    c.gid = row.gid;
    auto r = common_lines(c);
    EXPECT_EQ(line_of("\n" + r.out, "USERNAME"), row.username_line);
    // A null group line means that the row does not check it.
    if (row.groupid_line != nullptr) {
      EXPECT_EQ(line_of(r.out, "GROUPID"), row.groupid_line);
    }
  }
}

// Hexadecimal text back to bytes, deciphered with the explicit length, as
// the daemon does: the name and the group come back whatever bytes the
// cipher text holds (NUL included).
TEST(JobDescription, IdentityRoundTripsThroughTheDaemonsReading)
{
  auto unhex = [](const std::string& h) {
    std::string b;
    // Two digits are read per byte. A single digit left at the end would be ignored.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
  };
  int with_nul = 0;
  for (int i = 0; i < 300; ++i) {
    JobCommon c = alice();
    // The record keeps only a pointer to these characters, so the string must live until the text
    // has been built.
    const std::string name = "user" + std::to_string(i);
    c.username = name.c_str();
    // The user id changes along with the name and group id, so every round uses another cipher
    // key.
    c.gid = 5000 + i;
    c.uid = 1000 + i;
    JobText t;
    ASSERT_EQ(pm_jobdesc_common(&t, c), 0);
    // The text is copied before its buffer is freed, and the lines are then cut out of the copy.
    const std::string text = text_of(t);
    pm_jobtext_free(&t);
    // Nine characters are skipped, the keyword USERNAME and its blank. For GROUPID below it is
    // eight.
    std::string bytes = unhex(line_of("\n" + text, "USERNAME").substr(9));
    ASSERT_EQ(bytes.size(), name.size());
    with_nul += bytes.find('\0') != std::string::npos;
    // The bytes are deciphered in place with the same home name and user id. The length is passed
    // along because the cipher text may hold a NUL, where strlen would stop too early.
    pmb2b(bytes.data(), "node", c.uid, 0, static_cast<int>(bytes.size()));
    EXPECT_EQ(bytes, name);
    // The eight digits may exceed the range of a signed int, as 9D7920F7 does, so they are read as
    // an unsigned number first.
    uint32_t g = static_cast<uint32_t>(std::stoul(line_of(text, "GROUPID").substr(8), nullptr, 16));
    pmb2b(&g, "node", c.uid, 0, 4); // the daemon's 4-byte int (little-endian host)
    EXPECT_EQ(static_cast<int>(g), c.gid);
  }
  // Makes sure the loop really met the NUL case. If the names or ids above are changed and none
  // gives a NUL byte, this fails rather than letting the case go untested.
  EXPECT_GT(with_nul, 0) << "no cipher text with a NUL byte among the names tried";
}

// A warning never drops an entry: all seven are counted and sent. MP_PROCS and names starting with
// MP_S_ or MP_I_ pass silently. For the entry without an equals sign the reported name ends at the
// tab. "two\n\nlines\n" has 11 characters and is sent as 12, with its own line end kept before the
// one that closes the entry.
TEST(JobDescription, EnvironmentBlockCarriesEveryEntryAndWarnsOfUnknownNames)
{
  auto r = run_in_child([] {
    open_catalog();
    char e0[] = "MP_FOO=1", e1[] = "MP_S_X=2", e2[] = "MP_I_Y=3", e3[] = "MP_PROCS=4",
         e4[] = "MP_BAR\tx", e5[] = "two\n\nlines\n", e6[] = "PLAIN=";
    char* const env[] = {e0, e1, e2, e3, e4, e5, e6, nullptr};
    JobText t;
    if (pm_jobdesc_environ(&t, env) != 0)
      exit(3);
    fwrite(t.text, 1, static_cast<size_t>(t.len), stdout);
  });
  EXPECT_EQ(r.out, "ENVC 7\n9 MP_FOO=1\n9 MP_S_X=2\n9 MP_I_Y=3\n11 MP_PROCS=4\n9 MP_BAR\tx\n"
                   "12 two\n\nlines\n\n7 PLAIN=\n");
  EXPECT_EQ(r.err, "ATTENTION: 0031-606  MP_FOO is not a known MP_ environment variable; it is "
                   "passed on all the same.\n"
                   "ATTENTION: 0031-606  MP_BAR is not a known MP_ environment variable; it is "
                   "passed on all the same.\n");
}

// Both tasks share one address, so there is a single daemon and master_info[0] covers them. Mode 1
// yields MP_CHILD_INET_ADDR with an address, mode 3 yields MP_MPI_NETWORK with a window number.
// The count after each task number must match the items that follow: the I/O task list raises it
// to 2 for task 0 and leaves it at 1 for task 1.
TEST(JobDescription, PerTaskItems)
{
  struct Row {
    const char* name;
    void (*change)(Hosts&, JobTaskEnv&);
    const char* task_env;
  } rows[] = {
      {"IP addresses", [](Hosts&, JobTaskEnv&) {},
       "TASK_ENV 0:1 MP_CHILD_INET_ADDR=@1:10.0.0.5,ip 1:1 MP_CHILD_INET_ADDR=@1:10.0.0.5,ip \n"},
      {"user-space windows with no driver name carry the adapter name",
       [](Hosts& h, JobTaskEnv& e) {
         e.devnum = 7;
         for (auto& a : h.mpi)
           a.window = 12;
         for (auto& t : h.h)
           t.mpi_mode = 3;
       },
       "TASK_ENV 0:2 MP_MPI_NETWORK=@1:12,ip MP_DEVNUM=7 1:2 MP_MPI_NETWORK=@1:12,ip MP_DEVNUM=7 \n"},
      {"a named driver replaces the adapter name; MP_DEVTYPE set: no device number",
       [](Hosts& h, JobTaskEnv& e) {
         e.devtype_set = 1;
         for (auto& a : h.mpi)
           snprintf(a.driver, sizeof a.driver, "fenn0");
         for (auto& t : h.h)
           t.mpi_mode = 3;
       },
       "TASK_ENV 0:1 MP_MPI_NETWORK=@1:0,fenn0 1:1 MP_MPI_NETWORK=@1:0,fenn0 \n"},
      {"I/O task list for task 0 only",
       [](Hosts&, JobTaskEnv& e) { e.iotasklist = "2:0:1"; },
       "TASK_ENV 0:2 MP_CHILD_INET_ADDR=@1:10.0.0.5,ip MP_IOTASKLIST=2:0:1 "
       "1:1 MP_CHILD_INET_ADDR=@1:10.0.0.5,ip \n"},
      {"MPI and KLEP, instances by tag, a missing tag adds nothing",
       [](Hosts& h, JobTaskEnv&) {
         // The records keep pointers to these adapters after the lambda has returned, so the array
         // has to be static.
         static Adapter two[2][2];
         for (int t = 0; t < 2; ++t) {
           two[t][0] = Adapter{};
           two[t][1] = Adapter{};
           snprintf(two[t][0].name, 64, "en1");
           snprintf(two[t][0].addr, 16, "10.1.0.5");
           // The tags run against the storage order: en1 is stored first with tag 1, en0 second
           // with tag 0. The expected text lists en0 first, so the order comes from the tag and
           // not from the array.
           two[t][0].tag = 1;
           snprintf(two[t][1].name, 64, "en0");
           snprintf(two[t][1].addr, 16, "10.0.0.5");
           two[t][1].tag = 0;
           h.h[static_cast<size_t>(t)].klep = two[t];
           h.h[static_cast<size_t>(t)].klep_count = 2;
           h.h[static_cast<size_t>(t)].klep_mode = 1;
         }
         // The instance count stays in the text, so task 1 shows "@1" with no address behind it,
         // and the item still counts towards its two.
         h.mpi[1].tag = 5; // task 1's only MPI record matches no instance
       },
       "TASK_ENV 0:2 MP_CHILD_INET_ADDR=@1:10.0.0.5,ip MP_KLEP_INET_ADDR=@2:10.0.0.5,en0:10.1.0.5,en1 "
       "1:2 MP_CHILD_INET_ADDR=@1 MP_KLEP_INET_ADDR=@2:10.0.0.5,en0:10.1.0.5,en1 \n"},
      {"no adapters: a task without items", [](Hosts& h, JobTaskEnv&) {
         for (auto& t : h.h)
           t.mpi_count = 0;
       },
       "TASK_ENV 0:0 1:0 \n"},
      {"a line end in a record is refused", [](Hosts& h, JobTaskEnv&) {
         snprintf(h.mpi[1].name, 64, "ip\nUSERID 0");
       },
       "refused"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run_in_child([&] {
      open_catalog();
      Hosts h({{"a", "10.0.0.5"}, {"a", "10.0.0.5"}});
      JobTaskEnv e{};
      // The row changes the records before they are grouped and before any text is built, so both
      // steps see the changed values.
      row.change(h, e);
      h.group();
      JobText t;
      if (pm_jobdesc_daemon(&t, master_info[0], h.h.data(), e) != 0) {
        printf("refused");
        return;
      }
      fwrite(t.text, 1, static_cast<size_t>(t.len), stdout);
    });
    const std::string want = row.task_env;
    if (want == "refused") {
      EXPECT_EQ(r.out, "refused");
      // The bad adapter name belongs to task 1, yet the whole daemon text is refused, and the
      // message names the line and not the adapter.
      EXPECT_NE(r.err.find("the TASK_ENV value of the job description holds a line end"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.out, "TASKS 2:0:1\n" + want);
    }
  }
}

} // namespace
