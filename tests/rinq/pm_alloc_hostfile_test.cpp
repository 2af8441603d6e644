// The host list grammar and the saved host list, over in-memory files and
// a resolver that never reaches the network.
#include <gtest/gtest.h>

#include "launcher_fixture.h"
#include "support/catalog_fixture.h"
#include "support/child.h"

namespace {

using launcher_test::messages;

// One host list with its expected outcome. Rows are filled by position, so a new field belongs at
// the end and needs a default.
struct ListCase {
  const char* name;
  std::string text;
  int tasks;
  int mode = 0;           // alloc_mode while reading
  // Each record reads "task host addr node usage pool". A node of -1 means none was given, and an
  // empty field leaves two blanks in a row, as in "1 nameB  2 10", which has no address.
  std::string out;        // "rc=N pools=P" then the records filled
  std::vector<std::string> msgs{};
  const char* qbfile = nullptr;
  int adapter_use = 0, cpu_use = 0;
  std::string lookups{};  // the resolver calls when checked ("none": no call)
};

ChildResult read_list(const ListCase& c);

// A mode-0 read of text for the given tasks.
ChildResult read_text(const std::string& text, int tasks)
{
  // Value initialization leaves the file name null and both usage settings 0, the same as a row
  // that stops at its messages.
  ListCase c{};
  c.name = "";
  c.text = text;
  c.tasks = tasks;
  return read_list(c);
}

ChildResult read_list(const ListCase& c)
{
  // Reading changes launcher globals and may print messages; the child contains the first and
  // captures the second.
  return run_in_child([&] {
    launcher_test::open_catalog();
    mp_procs = c.tasks;
    pm_reset_procs();
    alloc_mode = c.mode;
    mp_qbfile = const_cast<char*>(c.qbfile);
    mp_adapter_use = c.adapter_use;
    mp_cpu_use = c.cpu_use;
    pm_resolve_host = launcher_test::fake_resolver;
    // The stream is opened for reading only, so the text is not written to despite the cast.
    FILE* f = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
    const int rc = pm_read_hostfile(f, c.tasks);
    fclose(f);
    // A fatal list returns -1, and a negative count must not reach the loop over the records, so
    // it prints none.
    printf("rc=%d pools=%d\n%s", rc, hostfile_had_pools,
           launcher_test::records(rc > 0 ? rc : 0).c_str());
    // The lookups come last, so that check_rows can cut the output at the first "lookup ".
    for (auto& l : launcher_test::lookups())
      fprintf(stdout, "lookup %s\n", l.c_str());
  });
}

// Compares the records and the messages of every row (the resolver calls
// are left out).
template <size_t N>
void check_rows(const ListCase (&rows)[N])
{
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_list(row);
    // A failed ASSERT leaves this function, so the remaining rows are skipped, but the calling
    // test goes on.
    ASSERT_FALSE(r.timed_out);
    // Without any lookup this is npos, and the substr below then takes the whole output.
    const size_t at = r.out.find("lookup ");
    EXPECT_EQ(r.out.substr(0, at), row.out);
    EXPECT_EQ(messages(r.err), row.msgs) << r.err;
    // Rows that name no expected lookups are not checked for them; "none" demands that the
    // resolver was not called at all.
    if (!row.lookups.empty()) {
      EXPECT_EQ(at == std::string::npos ? "" : r.out.substr(at),
                row.lookups == "none" ? "" : row.lookups);
    }
  }
}

// Two kinds of failure differ in the count returned: a bad node number stops reading and returns
// the records filled so far, 1 for "nodeB, nodeA:x, nodeB", while an unknown host returns -1 even
// when records were filled before it.
TEST(HostList, EveryLineForm)
{
  // The first piece of 1023 characters holds nodeA and 1018 blanks. The other 82 blanks and nodeB
  // are then read as a line of their own, which fills the second record.
  const std::string long_line = "nodeA" + std::string(1100, ' ') + "nodeB\n";
  const ListCase rows[] = {
      {"a host line per task, official names and addresses", "nodeA\nnodeB\n", 2, 0,
       "rc=2 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n1 nodeB.cluster 10.0.0.2 -1 10 \n"},
      {"comments, empty lines and leading white space fill no record",
       "! a comment\n\n   \n* another\n\t nodeA\n  !nodeB\nnodeB\n", 2, 0,
       "rc=2 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n1 nodeB.cluster 10.0.0.2 -1 10 \n"},
      {"three hosts for four tasks: the count read", "nodeA\nnodeB\nnodeA\n", 4, 0,
       "rc=3 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n1 nodeB.cluster 10.0.0.2 -1 10 \n"
       "2 nodeA.cluster 10.0.0.1 -1 10 \n"},
      {"lines after the last needed record are not read", "nodeA\nnodeB\nnowhere\n", 2, 0,
       "rc=2 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n1 nodeB.cluster 10.0.0.2 -1 10 \n"},
      {"a node number after the colon", "nodeA:7\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 7 10 \n"},
      {"anything but digits after the colon: the count so far", "nodeB\nnodeA:x\nnodeB\n", 3, 0,
       "rc=1 pools=0\n0 nodeB.cluster 10.0.0.2 -1 10 \n", {"ERROR 0031-604"}},
      {"nothing after the colon", "nodeA:\n", 1, 0, "rc=0 pools=0\n", {"ERROR 0031-604"}},
      {"the colon is checked before the lookup", "nowhere:x\n", 1, 0, "rc=0 pools=0\n",
       {"ERROR 0031-604"}, nullptr, 0, 0, "none"},
      {"an unknown host is fatal", "nodeA\nnowhere\n", 2, 0, "rc=-1 pools=0\n",
       {"ERROR 0031-018"}},
      {"a dotted address is looked up by address", "10.0.0.3\n", 1, 0,
       "rc=1 pools=0\n0 nodeC.cluster 10.0.0.3 -1 10 \n", {}, nullptr, 0, 0,
       "lookup addr 10.0.0.3\n"},
      {"mode 2 takes a name as written, an address is still looked up", "10.0.0.3\nnameB:2\n", 2, 2,
       "rc=2 pools=0\n0 nodeC.cluster 10.0.0.3 -1 10 \n1 nameB  2 10 \n", {}, nullptr, 0, 0,
       "lookup addr 10.0.0.3\n"},
      {"mode 2 ignores usage words once and takes the settings", "nodeA D U\nnodeB S\n", 2, 2,
       "rc=2 pools=0\n0 nodeA  -1 9 \n1 nodeB  -1 9 \n", {"ATTENTION 0031-152"}, nullptr, 1,
       8},
      {"a line over 1023 characters goes on as the next line", long_line, 2, 0,
       "rc=2 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n1 nodeB.cluster 10.0.0.2 -1 10 \n"},
      {"a host name is cut to 63 characters", std::string(70, 'h') + "\n", 1, 2,
       "rc=1 pools=0\n0 " + std::string(63, 'h') + "  -1 10 \n"},
  };
  check_rows(rows);
}

// When words conflict, shared wins over dedicated and multiple over unique, in either order, with
// one warning. Only two words are looked at, so the third in "D U M" brings neither a conflict nor
// a message.
TEST(HostList, UsageWords)
{
  // The usage number is a sum of flags: dedicated 1, shared 2, unique 4, multiple 8. So "dedicated
  // Unique" gives 5, a lone "u" gives 2 + 4 = 6, and no words at all give 10.
  const ListCase rows[] = {
      {"dedicated and unique", "nodeA dedicated Unique\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 5 \n"},
      {"missing words default to shared and multiple", "nodeA u\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 6 \n"},
      {"S after D replaces dedicated", "nodeA D S\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n", {"ATTENTION 0031-405"}},
      {"D after S is ignored", "nodeA S D\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n", {"ATTENTION 0031-405"}},
      {"M after U replaces unique", "nodeA U M\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n", {"ATTENTION 0031-405"}},
      {"U after M is ignored", "nodeA m u\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n", {"ATTENTION 0031-405"}},
      {"an unknown word warns", "nodeA fast\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 10 \n", {"ATTENTION 0031-608"}},
      {"only two words are read", "nodeA D U M\n", 1, 0,
       "rc=1 pools=0\n0 nodeA.cluster 10.0.0.1 -1 5 \n"},
  };
  check_rows(rows);
  // The messages name the task, the kind and the word.
  auto conflict = read_text("nodeB\nnodeA S D\n", 2);
  // The line at fault is the second one, so the message has to say task 1; a message with a fixed
  // 0 would fail here.
  EXPECT_NE(conflict.err.find("adapter usage words for task 1 in the host list; shared is used"),
            std::string::npos)
      << conflict.err;
  // The cpu words have their own wording, separate from the adapter words checked above.
  auto cpu = read_text("nodeA U M\n", 1);
  EXPECT_NE(cpu.err.find("cpu usage words for task 0 in the host list; multiple is used"),
            std::string::npos)
      << cpu.err;
  auto unknown = read_text("nodeB\nnodeA fast\n", 2);
  EXPECT_NE(unknown.err.find("task 1 in the host list, \"fast\""), std::string::npos)
      << unknown.err;
}

// Host lines and pool lines exclude each other, in either order. A pool record has no host and no
// address, hence the three blanks after the task number, and its usage defaults to 5 (dedicated,
// unique) where a host line gets 10. The pools flag shows how far reading came: it is already 1
// when a host line follows a pool line, but 0 when the pool line comes second.
TEST(HostList, Pools)
{
  const ListCase rows[] = {
      {"one pool line fills every task", "@poolA\n", 8, 0,
       "rc=8 pools=1\n0   -1 5 poolA\n1   -1 5 poolA\n2   -1 5 poolA\n3   -1 5 poolA\n"
       "4   -1 5 poolA\n5   -1 5 poolA\n6   -1 5 poolA\n7   -1 5 poolA\n"},
      {"repeated pool lines of the same pool", "@poolA\n@poolA extra\n", 2, 0,
       "rc=2 pools=1\n0   -1 5 poolA\n1   -1 5 poolA\n", {"ATTENTION 0031-152"}},
      {"usage comes from the settings", "@poolA\n", 2, 0,
       "rc=2 pools=1\n0   -1 10 poolA\n1   -1 10 poolA\n", {}, nullptr, 2, 8},
      {"another pool than the record before", "@a\n@b\n", 2, 0, "rc=-1 pools=1\n",
       {"ERROR 0031-151"}},
      {"a pool after a host line", "nodeA\n@poolA\n", 2, 0, "rc=-1 pools=0\n", {"ERROR 0031-607"}},
      {"a host line after a pool line", "@poolA\nnodeA\n", 2, 0, "rc=-1 pools=1\n",
       {"ERROR 0031-607"}},
      {"pools with a job command file", "@poolA\n", 1, 0, "rc=-1 pools=0\n", {"ERROR 0031-395"},
       "job.cmd"},
      {"a lone @ names the empty pool", "@\n", 2, 0, "rc=2 pools=1\n0   -1 5 \n1   -1 5 \n"},
      {"a pool name is cut to 63 characters", "@" + std::string(70, 'p') + "\n", 1, 0,
       "rc=1 pools=1\n0   -1 5 " + std::string(63, 'p') + "\n"},
      {"an empty list", "", 2, 0, "rc=0 pools=0\n"},
  };
  check_rows(rows);
  // Two matching pool lines come first, so the mismatch is found at the third record, which is
  // task 2 counting from 0.
  auto other = read_text("@a\n@a\n@b\n", 3);
  EXPECT_NE(other.err.find("task 2"), std::string::npos) << other.err;
}

// Writes the saved host list of a mode-0 allocation of the given list and
// reads it back as a host list.
ChildResult save_and_read_back(const std::string& list, int tasks, int msg_api,
                               const std::string& path)
{
  // Everything happens in one child: the list is read, saved, and read again into reset records,
  // and the two sets of records are compared as text.
  return run_in_child([&] {
    launcher_test::open_catalog();
    mp_procs = tasks;
    pm_reset_procs();
    alloc_mode = 0;
    mp_msg_api = msg_api;
    pm_resolve_host = launcher_test::fake_resolver;
    FILE* f = fmemopen(const_cast<char*>(list.data()), list.size(), "r");
    pm_read_hostfile(f, tasks);
    fclose(f);
    // Taken before the adapter records are added, which makes no difference to the comparison
    // because records() does not print them.
    const std::string before = launcher_test::records(tasks);
    // The adapter records mode 0 gives.
    for (int t = 0; t < tasks; ++t) {
      // Only settings 1 and 3 get an MPI record here. With 2 the tasks have no adapter at all, and
      // the saved list then has no address lines.
      if (msg_api == 1 || msg_api == 3) {
        nodes[t].mpi = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
        snprintf(nodes[t].mpi->addr, sizeof nodes[t].mpi->addr, "%s", nodes[t].addr);
        nodes[t].mpi_count = 1;
      }
    }
    printf("rc=%d\n", pm_save_hostfile(path.c_str(), tasks));
    FILE* back = fopen(path.c_str(), "r");
    // Returning leaves out the "read back" line, so the caller's comparison of the output fails.
    if (back == nullptr)
      return;
    // Without the reset, the records of the first read would still be in place and could match
    // even if the file gave nothing.
    pm_reset_procs();
    const int n = pm_read_hostfile(back, tasks);
    fclose(back);
    printf("read back %d same=%d\n", n, launcher_test::records(tasks) == before);
  });
}

// The saved list must be a valid host list itself. Its address lines start with "!", which the
// reader skips as comments, so only the host lines fill records.
TEST(SavedHostList, GoldenTextReadsBackTheSameHostsAndFlags)
{
  TempDir d;
  const std::string path = d / "out.list";
  // The resolver returns localhost as its own official name, so the saved name and address are
  // those of the input.
  auto r = save_and_read_back("localhost\nlocalhost\n", 2, 1, path);
  EXPECT_EQ(r.out, "rc=0\nread back 2 same=1\n") << r.err;
  EXPECT_EQ(read_file(path), "! " + path +
                                 ": allocation file 2 tasks\n"
                                 "  localhost  shared  multiple \n"
                                 "! external_IP 127.0.0.1  QRX_IP 127.0.0.1\n"
                                 "  localhost  shared  multiple \n"
                                 "! external_IP 127.0.0.1  QRX_IP 127.0.0.1\n");

  // Flags in the order shared, dedicated, unique, multiple; a KLEP line
  // needs a KLEP record, which these tasks lack.
  auto k = save_and_read_back("nodeA d u\nnodeB s m\n", 2, 2, path);
  // The list is saved with official names. The resolver's table also has "nodeA.cluster" and
  // "nodeB.cluster" as names, so the second read finds the same hosts.
  EXPECT_EQ(k.out, "rc=0\nread back 2 same=1\n") << k.err;
  EXPECT_EQ(read_file(path), "! " + path +
                                 ": allocation file 2 tasks\n"
                                 "  nodeA.cluster  dedicated  unique \n"
                                 "  nodeB.cluster  shared  multiple \n");
}

// The records are filled by hand instead of being read from a list, so the expected text depends
// only on the values set here.
TEST(SavedHostList, PoolsInteractiveJobsAndFailures)
{
  TempDir d;
  const std::string path = d / "saved";
  auto r = run_in_child([&] {
    launcher_test::open_catalog();
    mp_procs = 2;
    pm_reset_procs();
    // Setting 3 covers both adapter kinds, but the tasks get only a KLEP record, so the address
    // line has a KLEP_IP and no QRX_IP.
    mp_msg_api = 3;
    for (int t = 0; t < 2; ++t) {
      snprintf(nodes[t].host, sizeof nodes[t].host, "h%d", t);
      snprintf(nodes[t].addr, sizeof nodes[t].addr, "10.1.0.%d", t);
      snprintf(nodes[t].pool, sizeof nodes[t].pool, "big");
      // A usage is set, yet the expected host lines carry no usage words, because interactive_qb
      // is set below.
      nodes[t].usage = 5;
      nodes[t].klep = static_cast<Adapter*>(calloc(1, sizeof(Adapter)));
      snprintf(nodes[t].klep->addr, sizeof nodes[t].klep->addr, "10.2.0.%d", t);
      nodes[t].klep_count = 1;
    }
    interactive_qb = 1;
    printf("%d ", pm_save_hostfile(path.c_str(), 2));
    // An empty or null name means that no copy is wanted: the result is 0 and no message appears.
    printf("%d ", pm_save_hostfile("", 2));
    printf("%d ", pm_save_hostfile(nullptr, 2));
    // The first call made path a regular file, so nothing can be created beneath it, whatever the
    // permissions of the user running the test.
    printf("%d\n", pm_save_hostfile((path + "/no/such/dir").c_str(), 2));
  });
  EXPECT_EQ(r.out, "0 0 0 1\n");
  EXPECT_EQ(read_file(path), "! " + path +
                                 ": allocation file 2 tasks\n"
                                 "  h0 \n! external_IP 10.1.0.0  KLEP_IP 10.2.0.0\n! @big\n"
                                 "  h1 \n! external_IP 10.1.0.1  KLEP_IP 10.2.0.1\n! @big\n");
  // A single message shows that only the failed open was reported.
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"ERROR 0031-609"}) << r.err;
}

} // namespace
