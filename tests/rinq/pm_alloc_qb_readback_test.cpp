// The allocation read back from the scheduler's stand-in: records, job key,
// exported settings, and one row per message a different allocation
// reaches, with the consistency reports of a batch job.
#include <gtest/gtest.h>

#include "qb_test_fixture.h"

namespace {

using namespace qb_test;

// One node and one task whose instances are the given lines (an "instance"
// line and its "adapter" lines each).
std::string one_task(const std::vector<std::string>& instances)
{
  // The pieces are joined without a separator, so an instance text must bring its own closing
  // newline.
  std::string f = "node\ntask\n";
  for (const std::string& i : instances)
    f += i;
  return f;
}

std::string ip_instance(int task, const std::string& extra = "")
{
  const std::string addr = "127.0.0." + std::to_string(task % 3 + 1);
  return "instance " + std::to_string(task) + " node" + std::to_string(task % 3 + 1) + " " + addr +
         "\nadapter mpi ip " + addr + " device=eth0 netid=11 tag=2" + extra + "\n";
}

// Tasks 0 to n - 1 in order under a single node line, whatever node names their instances carry.
std::string tasks(int n)
{
  std::vector<std::string> v;
  for (int t = 0; t < n; ++t)
    v.push_back(ip_instance(t));
  return one_task(v);
}

auto procs(int n)
{
  return [n] { mp_procs = n; };
}

TEST(AllocationReadBack, EachMessageOfTheWalk)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  // Sets the API value together with the flag that marks it as given. The value decides how a "not
  // specified" adapter is read: 2 turns it into a KLEP record, 3 is refused with 373.
  auto api = [](int value) {
    return [value] {
      mp_procs = 1;
      mp_msg_api = value;
      msg_api_set = 1;
    };
  };
  // Task 1 brings two adapters where task 0 brings one. The lines are valid one by one; the
  // differing counts within the task make the refusal 463.
  const std::string two_adapters =
      "instance 1 node2 127.0.0.2\nadapter mpi ip 127.0.0.2\nadapter mpi ip 127.0.0.2\n";
  check_rows({
      {"6 instances for 4 tasks: the task count follows", tasks(6), procs(4), 0,
       {msg("ATTENTION", 409)},
       {.out_has = {"procs=6", "MP_PROCS=6\n", "task 5 node3 127.0.0.3",
                    "task 4 node2 127.0.0.2"}}},
      {"an instance with 2 adapters after one with 1", one_task({ip_instance(0), two_adapters}),
       procs(2), -1, {msg("ERROR", 463)}},
      {"an instance without adapters", one_task({"instance 0 node1 127.0.0.1\n"}), procs(1), -1,
       {msg("ERROR", 438)}},
      {"a task without instances", "tasks 1\nnode\ntask\n", procs(1), -1, {msg("ERROR", 439)},
       {.err_has = {"0 task instances for the task"}}},
      {"a step without task instances", "tasks 0\n" + tasks(1), procs(1), -1, {msg("ERROR", 439)},
       {.err_has = {"0 task instances for the step"}}},
      {"a total of 3 for 4 tasks", "tasks 4\n" + tasks(3), procs(4), -1, {msg("ERROR", 439)},
       {.err_has = {"3 task instances for the task"}}},
      {"task number 9 for 4 tasks", "tasks 4\n" + one_task({ip_instance(0), ip_instance(9)}),
       procs(4), -1, {msg("ERROR", 371)}, {.err_has = {"task number 9"}}},
      {"a task number named twice", "tasks 2\n" + one_task({ip_instance(0), ip_instance(0)}),
       procs(2), -1, {msg("ERROR", 371)}},
      {"a negative task number", one_task({ip_instance(-1)}), procs(1), -1, {msg("ERROR", 371)}},
      {"a failing read", "fail QB_InstanceAddress -7\n" + tasks(1), procs(1), -1,
       {msg("ERROR", 157)}, {.err_has = {"returned -7 reading data item 73"}}},
      {"not specified with API 2: a KLEP record",
       one_task({"instance 0 node1 127.0.0.1\nadapter not specified ip 127.0.0.1\n"}), api(2), 0,
       {},
       {.out_has = {"mpi=0/0 klep=1/1", "klep ip 127.0.0.1"}}},
      {"not specified with API 3",
       one_task({"instance 0 node1 127.0.0.1\nadapter not specified ip 127.0.0.1\n"}), api(3), -1,
       {msg("ERROR", 373)}},
      {"an unknown protocol", one_task({"instance 0 node1 127.0.0.1\nadapter tcp ip 127.0.0.1\n"}),
       procs(1), -1, {msg("ERROR", 454)}, {.err_has = {"protocol tcp"}}},
      {"user space in a checkpointable run",
       one_task({"instance 0 node1 127.0.0.1\nadapter mpi us 127.0.0.1\n"}),
       [] {
         // A checkpointable run refuses user space with 778 although the adapter line itself is
         // complete. The later checkpoint row has the same settings and passes with an ip adapter.
         mp_procs = 1;
         ckpt_ev_set = 1;
       },
       -1, {msg("ERROR", 778)}},
      {"an adapter without an address",
       one_task({"instance 0 node1 127.0.0.1\nadapter mpi ip -\n"}), procs(1), -1,
       {msg("ERROR", 207)}},
      {"a switch device: 378, and nothing of driver, type, port or network id after it",
       one_task({"instance 0 node1 127.0.0.1\nadapter mpi us 10.9.0.1 device=sn0 window=4 "
                 "driver=d1 devtype=5 port=3 netid=9\n",
                 "instance 1 node2 127.0.0.2\nadapter mpi us 10.9.0.2 device=eth1 window=6 "
                 "driver=d2 devtype=6 port=4 netid=10\n"}),
       procs(2), 0, {msg("INFO", 378)},
       {.out_has = {"fed=1", "devnum=0",
                    "mpi sn0 10.9.0.1 window=4 tag=0 netid=0 driver=none devtype=0 port=0",
                    "mpi eth1 10.9.0.2 window=6 tag=0 netid=0 driver=none devtype=0 port=0"}}},
      {"user space without a switch device: driver, type and port",
       one_task({"instance 0 node1 127.0.0.1\nadapter mpi us 10.9.0.1 device=eth1 window=4 "
                 "driver=d1 devtype=5 port=3 netid=-9 tag=7\n"}),
       procs(1), 0, {msg("INFO", 467), msg("INFO", 468), msg("INFO", 469)},
       {.out_has = {"fed=0", "devnum=5", "mpi=1/3",
                    "mpi eth1 10.9.0.1 window=4 tag=7 netid=-9 driver=d1 devtype=5 port=3"}}},
      {"3.3.1 with an MPI count 2 and a KLEP count 4",
       one_task({"instance 0 node1 127.0.0.1\nadapter mpi ip 127.0.0.1 rdma=2\n"
                 "adapter klep ip 127.0.0.1 rdma=4\n"}),
       api(3), 0, {msg("ATTENTION", 210)}, {.out_has = {"MP_RCXT_BLKS=2,4\n"}}},
      {"bulk transfer and a job key", "bulk 1\njobkey 777\n" + tasks(1), procs(1), 0, {},
       {.out_has = {"job_key=777", "MP_USE_BULK_XFER=YES\n"}}},
      {"below 3.3.1 the step's RDMA blocks", "version 3.3.0\nrdma 8\n" + tasks(1), procs(1), 0, {},
       {.out_has = {"MP_RCXT_BLKS=8\n"}, .library = Library::fixed_path}},
      {"checkpoint data and virtual addresses",
       "ckpt 31 10.1.0.1 255.255.0.0 net0 /ckpt/dir\n"
       "node\ntask\ninstance 0 node1 127.0.0.1 vaddr=10.1.0.5\n"
       "adapter mpi ip 127.0.0.1 vaddr=10.1.0.5\n",
       [] {
         mp_procs = 1;
         ckpt_ev_set = 1;
       },
       0, {}, {.out_has = {"ckpt 31 10.1.0.1 255.255.0.0 net0 /ckpt/dir\n", "vaddr=10.1.0.5",
                           "mpi ip 10.1.0.5"}}},
      {"a long host name is cut to its field",
       one_task({"instance 0 " + std::string(100, 'h') + " 127.0.0.1\nadapter mpi ip 127.0.0.1\n"}),
       procs(1), 0, {}, {.out_has = {"task 0 " + std::string(63, 'h') + " 127.0.0.1"}}},
  });
}

// The reports of a batch job on the first task's adapters, by library and
// API (given or not).
TEST(AllocationReadBack, ConsistencyReportsOfABatchJob)
{
  ENTER_PRIVATE_TMP_OR_SKIP();
  // lib is captured as a pointer, so callers must pass text that outlives the setup, as the string
  // literals below do.
  auto batch = [](const char* lib, bool lib_given, int api, bool api_given) {
    return [=] {
      mp_batch = 1;
      mp_rmpoolname = nullptr;
      mp_procs = 1;
      mp_ozulib = const_cast<char*>(lib);
      ozulib_set = lib_given;
      mp_msg_api = api;
      msg_api_set = api_given;
    };
  };
  const std::string klep_ip = one_task({"instance 0 node1 127.0.0.1\nadapter klep ip 127.0.0.1\n"});
  // eth1 does not count as a switch device, so 468 and 469 come once for the mpi adapter and once
  // for the klep one.
  const std::string both_us =
      one_task({"instance 0 node1 127.0.0.1\nadapter mpi us 10.9.0.1 device=eth1\n"
                "adapter klep us 10.9.0.2 device=eth1\n"});
  // A value marked as given that the adapters contradict gets an ATTENTION, 375 for the library
  // and 372 for the API; a value not given is reported with INFO 376 or 374. In the second row 376
  // comes twice, once for mpi and once for klep. None of this fails the job, and MP_MSG_API is
  // exported from the kinds found.
  check_rows({
      {"KLEP only over IP with us given", klep_ip, batch("us", true, 2, true), 0,
       {msg("ATTENTION", 375)}, {.err_has = {"allocated klep adapters in ip mode"}}},
      {"both kinds in user space, ip not given", both_us, batch("ip", false, 3, true), 0,
       {msg("INFO", 468), msg("INFO", 469), msg("INFO", 468), msg("INFO", 469), msg("INFO", 376),
        msg("INFO", 376)},
       {.err_has = {"in us mode for mpi", "in us mode for klep"}}},
      {"API 1 not given with KLEP adapters", klep_ip, batch("ip", false, 1, false), 0,
       {msg("INFO", 376), msg("INFO", 374)}, {.out_has = {"MP_MSG_API=klep\n"}}},
      {"API 1 given with both kinds", both_us, batch("us", true, 1, true), 0,
       {msg("INFO", 468), msg("INFO", 469), msg("INFO", 468), msg("INFO", 469),
        msg("ATTENTION", 372)},
       {.out_has = {"MP_MSG_API=mpi,klep\n"}}},
  });
}

} // namespace
