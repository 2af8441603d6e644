// The I/O task list: I/O node files against a grouping table of the
// pretend cluster of the no-network resolver, with the messages each one
// gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "pm_contact_internal.h"
#include "support/child.h"

namespace {

using launcher_test::messages;

// One I/O node file with the task placement it is read against; the order of task_addrs is the
// task numbering.
struct Row {
  const char* name;
  std::vector<const char*> task_addrs; // task t runs at task_addrs[t]
  std::string file;                    // empty: no file at all
  // The list is a count and then the tasks, joined by colons: "0 2:1:3" is return code 0 and the
  // two tasks 1 and 3. A failure gives "-1" and no list.
  std::string result;                  // "rc list"
  std::vector<std::string> printed;    // severity and identifier of each message
};

TEST(IoTaskList, FilesAgainstTheGroupingTable)
{
  // With "nodeA" and two more blanks this puts nodeB at offset 65 of its line. There it counts as
  // a host of its own, whereas the second word of a short line, as in "nosuch2 nodeA", is ignored.
  const std::string host_gap(58, ' ');
  const std::vector<Row> rows = {
      {"the hosts of tasks 1 and 3", {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3"},
       "nodeB\n10.0.0.3 more words\n", "0 2:1:3", {}},
      {"one host by name and by address", {"10.0.0.1", "10.0.0.2", "10.0.0.1"},
       "nodeA\n10.0.0.1\n", "0 2:0:2", {"ATTENTION 0031-515"}},
      {"the fourth octet orders the hosts", {"10.0.0.200", "10.0.0.5", "10.0.0.200"},
       "10.0.0.200\n10.0.0.5\n", "0 3:1:0:2", {}},
      {"a host without tasks, then one with", {"10.0.0.1", "10.0.0.3"},
       "nodeA\nnodeB\n10.0.0.3\n", "0 2:0:1", {"ATTENTION 0031-514"}},
      {"a long line read in pieces", {"10.0.0.1", "10.0.0.2"}, "nodeA" + host_gap + "  nodeB\n",
       "0 2:0:1", {}},
      {"blank and comment lines only", {"10.0.0.1"}, "\n   \n# nodeA\n!nodeA\n", "-1",
       {"ERROR 0031-512"}},
      {"unknown hosts only", {"10.0.0.1"}, "nosuch1\nnosuch2 nodeA\n", "-1",
       {"ATTENTION 0031-511", "ATTENTION 0031-511", "ERROR 0031-512"}},
      {"no task on any listed host", {"10.0.0.1"}, "nodeB\n", "-1",
       {"ATTENTION 0031-514", "ERROR 0031-513"}},
      {"no file", {"10.0.0.1"}, "", "-1", {"ERROR 0031-510"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The resolver hook, the table pointer and the file name are globals, so each row runs in its
    // own child.
    ChildResult r = run_in_child([&] {
      launcher_test::open_catalog();
      pm_resolve_host = launcher_test::fake_resolver;
      const int n = static_cast<int>(row.task_addrs.size());
      std::vector<MasterTbl> tbl(static_cast<size_t>(n));
      for (int t = 0; t < n; ++t)
        tbl[static_cast<size_t>(t)] = {inet_addr(row.task_addrs[static_cast<size_t>(t)]), t};
      // Rows list addresses in task order, so tasks of one host can stand apart, as 0 and 2 do in
      // the second row; sorting brings them together.
      qsort(tbl.data(), tbl.size(), sizeof(MasterTbl), compare);
      master_tbl = tbl.data();
      char path[] = "/tmp/ionodes.XXXXXX";
      const int fd = mkstemp(path);
      // The name mkstemp() made is unique, so once unlinked it is a path where no file exists.
      if (row.file.empty())
        unlink(path);
      else if (write(fd, row.file.data(), row.file.size()) != static_cast<ssize_t>(row.file.size()))
        abort();
      close(fd);
      mp_ionodefile = path;
      char* list = nullptr;
      const int rc = parse_ionode_file(n, &list);
      printf("%d%s%s", rc, list != nullptr ? " " : "", list != nullptr ? list : "");
      // A failed parse leaves the pointer null, which free() accepts.
      free(list);
      unlink(path);
      // The table points into tbl, which is destroyed when the lambda ends.
      master_tbl = nullptr;
    });
    EXPECT_EQ(r.out, row.result) << r.err;
    EXPECT_EQ(messages(r.err), row.printed) << r.err;
  }
}

} // namespace
