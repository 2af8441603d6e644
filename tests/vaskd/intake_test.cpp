// The job description parser, fed texts in this process: every keyword
// rule, the environment block, the task lists and the identity cipher.
// The environment block is handed to a recorder instead of replacing this
// process's environment, except in the cases that test the replacement
// (those run in a child).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "job_text.h"
#include "pm_vaskd.h"
#include "support/child.h"

extern char** environ;

namespace {

std::vector<std::string> recorded_env;
// Tells a text without ENVC from one whose block has no entries, since recorded_env is empty after
// both.
bool env_installed = false;

// Takes the place of the installer that replaces the environment. The entries are handed over with
// ownership, as heap strings the receiver frees, so each one is copied first; the pointers left in
// the vector are dead afterwards.
void record_env(std::vector<char*>& entries)
{
  recorded_env.clear();
  for (char* e : entries) {
    recorded_env.emplace_back(e);
    free(e);
  }
  env_installed = true;
}

// The home name and user id also form the key of the cipher, so a row that replaces USERNAME or
// GROUPID has to encipher with these same two values, or the parser would decipher something else.
const JobIdentity ID = {"node7.example", 1001, "rinqtest", 1001, "rinqtest", "/home/rinqtest"};

JobLines standard() { return standard_job(ID, {"PATH=/bin", "HOME=/home/rinqtest"}); }

// Parses text with a log in a temporary file (rum set, so the log keeps
// its name); returns the result and the log.
struct Parsed {
  int rc;
  std::string log;
};

Parsed parse(const std::string& text)
{
  // The parser leaves its results in globals such as job, nprocs and task_info. Resetting them
  // here keeps one row's values from passing for the next one's.
  vaskd_intake_reset();
  recorded_env.clear();
  env_installed = false;
  // Set before the parser runs, because the hook is called during the parse; with the real
  // installer in its place, the environment of the test process would be replaced.
  vaskd_install_job_env = record_env;
  FILE* log = tmpfile();
  vaskd_lfp = log;
  vaskdlog = 1;
  rum = 1;
  std::string copy = text;
  Parsed p{pm_vaskd_parse_initial_data(copy.data()), ""};
  // The stream was written and is now read, and stdio requires a flush or a reposition in between.
  // The rewind also goes back to the start, without which fread would find nothing.
  fflush(log);
  rewind(log);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, log)) > 0)
    p.log.append(buf, n);
  fclose(log);
  vaskd_lfp = nullptr;
  vaskdlog = 0;
  return p;
}

// k is a position in task_info, not a task id: with TASKS 3:7:8:9, task_env(1) is the environment
// of task 8.
std::vector<std::string> task_env(int k)
{
  std::vector<std::string> out;
  for (int i = 0; i < task_info[k].task_env_count; ++i)
    out.emplace_back(task_info[k].task_env[i]);
  return out;
}

struct Row {
  const char* name;
  JobLines lines;
  int refusal;
  std::function<void()> check = [] {};
};

TEST(JobDescription, KeywordRules)
{
  const std::string three_env = "7:1 A=1 8:1 B=2 9:1 C=3 ";
  // Three tasks with ids 7, 8 and 9, where the leading 3 is the count. Ids must stay below NPROCS,
  // so an NPROCS of 10 just admits 9, and the row that lowers it to 9 is refused.
  auto tasks3 = [&](JobLines l) {
    return with(with(with(l, "NPROCS", "10"), "TASKS", "3:7:8:9"), "TASK_ENV", three_env);
  };
  // Several values sit past a limit. 4294967298 is 2^32 + 2, which cut to 32 bits would pass as an
  // NPROCS of 2; 300 is above 255, the most 8 bits hold; and 0x80000001 as a group id has the sign
  // bit of a 32-bit number set. Rows start from the standard job and change the few lines they
  // test, so a refusal number can be put down to those.
  const Row rows[] = {
      {"the standard job is taken", standard(), 0,
       [] {
         EXPECT_EQ(job.homename, std::string("node7.example"));
         EXPECT_EQ(job.userid, 1001);
         EXPECT_EQ(job.username, std::string("rinqtest"));
         EXPECT_EQ(job.groupid, 1001);
         EXPECT_EQ(job.groupname, std::string("rinqtest"));
         EXPECT_EQ(job.pwd, std::string("/home/rinqtest"));
         EXPECT_EQ(nprocs, 2);
         EXPECT_EQ(jobid, 77);
         EXPECT_EQ(num_masters, 1);
         EXPECT_EQ(home_version, 4300);
         EXPECT_EQ(home_zvsec, 0);
         EXPECT_EQ(load_ntbl, 0);
         ASSERT_EQ(num_tasks, 2);
         EXPECT_EQ(task_info[0].taskid, 0);
         EXPECT_EQ(task_info[1].taskid, 1);
         EXPECT_EQ(task_env(1), std::vector<std::string>{"MP_CHILD_INET_ADDR=@1:127.0.0.1,ip"});
         EXPECT_EQ(recorded_env, (std::vector<std::string>{"PATH=/bin", "HOME=/home/rinqtest"}));
       }},
      {"a number of 0 is accepted", with(standard(), "VASKDLOG", "0"), 0,
       [] { EXPECT_EQ(job.vaskdlog, 0); }},
      {"leading zeros are decimal", with(standard(), "VASKDLOG", "007"), 0,
       [] { EXPECT_EQ(job.vaskdlog, 7); }},
      {"trailing text is ignored", with(standard(), "VASKDLOG", "0x"), 0,
       [] { EXPECT_EQ(job.vaskdlog, 0); }},
      {"a negative USERID is refused", with(standard(), "USERID", "-3"), 236},
      {"a USERID that is no number is refused", with(standard(), "USERID", "abc"), 236},
      {"USERID 0 behind two blanks is refused", with(standard(), "USERID", " 0"), 236},
      {"NPROCS 4 behind two blanks is 4", with(standard(), "NPROCS", " 4"), 0,
       [] { EXPECT_EQ(nprocs, 4); }},
      {"NPROCS 16384 is the largest", with(standard(), "NPROCS", "16384"), 0},
      {"NPROCS 16385 is refused", with(standard(), "NPROCS", "16385"), 635},
      {"an NPROCS beyond 32 bits is refused, not wrapped", with(standard(), "NPROCS", "4294967298"),
       635},
      {"a negative PRIORITY is a nice value", with(standard(), "PRIORITY", "-5"), 0,
       [] { EXPECT_EQ(job.priority, -5); }},
      {"a PRIORITY that is no number is refused", with(standard(), "PRIORITY", "x"), 632},
      {"a negative VASKDLOG is refused", with(standard(), "VASKDLOG", "-1"), 634},
      {"a NEWJOB that is no number is refused", with(standard(), "NEWJOB", "no"), 636},
      {"a negative JOBID is refused", with(standard(), "JOBID", "-3"), 640},
      {"unknown keywords are passed over", with(with(standard(), "TRUG", "1"), "XYZZY", "2 3"), 0,
       [] { EXPECT_EQ(num_masters, 1); }},
      {"SECONHOME 0 leaves the exchange off", with(standard(), "SECONHOME", "0"), 0,
       [] { EXPECT_EQ(home_zvsec, 0); }},
      {"SECONHOME 1 asks for the exchange", with(standard(), "SECONHOME", "1"), 0,
       [] { EXPECT_EQ(home_zvsec, 1); }},
      {"LOAD_NTBL takes the next line as the KLEP count", with(standard(), "LOAD_NTBL", "1\n2"), 0,
       [] {
         EXPECT_EQ(load_ntbl, 1);
         EXPECT_EQ(ntbl_count_mpi, 1);
         EXPECT_EQ(ntbl_count_klep, 2);
         EXPECT_EQ(num_masters, 1);
       }},
      {"window counts beyond 8 bits are refused", with(standard(), "LOAD_NTBL", "300\n0"), 551},
      {"tasks get their ids and items by position", tasks3(standard()), 0,
       [] {
         ASSERT_EQ(num_tasks, 3);
         EXPECT_EQ(task_info[0].taskid, 7);
         EXPECT_EQ(task_info[2].taskid, 9);
         EXPECT_EQ(task_env(0), std::vector<std::string>{"A=1"});
         EXPECT_EQ(task_env(1), std::vector<std::string>{"B=2"});
         EXPECT_EQ(task_env(2), std::vector<std::string>{"C=3"});
       }},
      {"TASK_ENV ids are not compared",
       with(tasks3(standard()), "TASK_ENV", "9:1 A=1 8:2 B=2 D=4 7:1 C=3 "), 0,
       [] {
         // The first group is labelled 9 but goes to position 0, whose task id is 7. What matters
         // in a label is the count, which is how the middle group keeps both of its items.
         EXPECT_EQ(task_env(0), std::vector<std::string>{"A=1"});
         EXPECT_EQ(task_env(1), (std::vector<std::string>{"B=2", "D=4"}));
       }},
      {"a TASK_ENV count of 0 is refused", with(tasks3(standard()), "TASK_ENV", "7:1 A=1 8:0 9:1 C=3 "),
       701},
      {"fewer TASK_ENV groups than tasks", with(tasks3(standard()), "TASK_ENV", "7:1 A=1 8:1 B=2 "), 551},
      {"more TASK_ENV groups than tasks",
       with(tasks3(standard()), "TASK_ENV", three_env + "10:1 D=4 "), 551},
      {"a group with fewer items than its count", with(tasks3(standard()), "TASK_ENV", "7:1 A=1 8:1 B=2 9:3 C=3 "),
       551},
      {"TASK_ENV without TASKS", with(without(standard(), "TASKS"), "TASK_ENV", "0:1 A=1 "), 551},
      {"a TASKS count of 0", with(standard(), "TASKS", "0"), 551},
      {"fewer task ids than the count", with(tasks3(standard()), "TASKS", "3:7:8"), 551},
      {"more tasks than NPROCS", with(tasks3(standard()), "NPROCS", "2"), 551},
      {"a task id at NPROCS", with(tasks3(standard()), "NPROCS", "9"), 551},
      {"a task id twice", with(tasks3(standard()), "TASKS", "3:7:8:7"), 551},
      {"USERNAME before the cipher key", [] {
         JobLines l = standard();
         // The swap moves USERNAME ahead of HOMENAME. The key is built from the home name and the
         // user id, so the name cannot be deciphered when its line is reached.
         std::swap(l[0], l[2]);
         return l;
       }(),
       551},
      {"a USERNAME of an odd digit count loses its last digit",
       with(standard(), "USERNAME", enciphered_name("rinqtest", ID.home, ID.uid) + "A"), 0,
       [] { EXPECT_EQ(job.username, std::string("rinqtest")); }},
      {"a GROUPID that is no hexadecimal number", with(standard(), "GROUPID", "xyz"), 238},
      {"a GROUPID with a sign", with(standard(), "GROUPID", "-1"), 238},
      {"a GROUPID beyond 32 bits", with(standard(), "GROUPID", "123456789"), 238},
      {"a GROUPID that deciphers negative",
       with(standard(), "GROUPID", enciphered_gid(0x80000001u, ID.home, ID.uid)), 238},
      {"an ENVC count that is no number", with(standard(), "ENVC", "abc"), 633},
      {"an ENVC count beyond the bytes present", with(standard(), "ENVC", "99999\n3 ab"), 633},
      {"an entry length of 0", with(standard(), "ENVC", "1\n0 A=1"), 244},
      {"an entry length that is no number", with(standard(), "ENVC", "1\nab A=1"), 244},
      {"an entry running past the end", with(without(without(without(standard(), "MASTERS"), "TASKS"), "TASK_ENV"), "ENVC", "1\n900 A=1"),
       244},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parsed p = parse(render(row.lines));
    EXPECT_EQ(p.rc, row.refusal) << intake_refusal << "\n" << p.log;
    if (p.rc == 0)
      row.check();
  }
}

TEST(JobDescription, EachRequiredLineMissingIsRefused)
{
  for (const char* keyword : {"HOMENAME", "USERID", "USERNAME", "GROUPID", "GROUPNAME", "PWD",
                              "NPROCS", "JOBID", "TASKS", "TASK_ENV"}) {
    SCOPED_TRACE(keyword);
    JobLines lines = without(standard(), keyword);
    // Lines that need the missing one go with it.
    if (std::string(keyword) == "HOMENAME" || std::string(keyword) == "USERID")
      lines = without(without(lines, "USERNAME"), "GROUPID");
    if (std::string(keyword) == "TASKS")
      lines = without(lines, "TASK_ENV");
    Parsed p = parse(render(lines));
    EXPECT_EQ(p.rc, 551);
    // The refusals here all return 551, so the text has to show which line was missed. For
    // HOMENAME and USERID two dependent lines are gone as well, yet the message must name the
    // keyword itself.
    EXPECT_NE(intake_refusal.find(std::string("no ") + keyword + " line"), std::string::npos)
        << intake_refusal;
  }
}

TEST(JobDescription, FirstStartUnderCheckpointingNeedsNoTasks)
{
  setenv("CHECKPOINT", "YES", 1);
  JobLines common = without(without(standard(), "TASKS"), "TASK_ENV");
  Parsed first = parse(render(common));
  vaskd_intake_reset();
  // A first start has rum at 0. parse() would set it to 1 again, so the steps are done by hand
  // here: reset, flags, then the parser on a writable text.
  rum = 0;
  vaskdlog = 0;
  std::string text = render(common);
  int first_start = pm_vaskd_parse_initial_data(text.data());
  unsetenv("CHECKPOINT");
  EXPECT_EQ(first_start, 0) << intake_refusal;
  EXPECT_EQ(snav_ckpt_enabled, 1);
  EXPECT_EQ(first.rc, 551) << "a re-executed daemon needs its tasks";
}

TEST(JobDescription, EchoesEveryValueInTheLog)
{
  Parsed p = parse(render(with(standard(), "KEYONHOME", "5")));
  ASSERT_EQ(p.rc, 0);
  // Each line is searched for on its own, so their order is not checked. The log counts tasks from
  // 1 while the ids here start at 0: the second task shows as "task 2, task id 1".
  for (const char* line :
       {"HOMENAME: node7.example\n", "USERID: 1001\n", "USERNAME: rinqtest\n", "GROUPID: 1001\n",
        "GROUPNAME: rinqtest\n", "PWD: /home/rinqtest\n", "PRIORITY: 0\n", "NPROCS: 2\n",
        "VASKDLOG: 1\n", "NEWJOB: 0\n", "LIBPATH: /opt/varnokhpc/orv.rinq/lib/libmpi\n",
        "LD_LIBRARY_PATH: _EMPTY_PATH_\n", "VERSION (of home node): 4300\n", "JOBID: 77\n",
        "ENVC recv'd\n", "envc: 2\n", "envc is 2\n", "env[0] = PATH=/bin\n",
        "env[1] = HOME=/home/rinqtest\n", "KEYONHOME: 5\n", "MASTERS: 1\n", "TASKS: 2:0:1\n",
        "Total number of tasks is 2\n", "Task id for task 1 is 0 \n", "Task id for task 2 is 1 \n",
        "Number of environment variables is 1\n",
        "Environment specific data for task 2, task id 1 :\n",
        " -- MP_CHILD_INET_ADDR=@1:127.0.0.1,ip \n", "Initial data msg received and parsed\n",
        "Info level = 1\n"})
    EXPECT_NE(p.log.find(line), std::string::npos) << line << "\n" << p.log;
}

TEST(JobDescription, ARefusedJobIdIsNotEchoed)
{
  Parsed p = parse(render(with(standard(), "JOBID", "-3")));
  EXPECT_EQ(p.rc, 640);
  EXPECT_EQ(p.log.find("JOBID:"), std::string::npos) << p.log;
}

TEST(EnvironmentBlock, EntriesWithNewlinesArriveByteExact)
{
  // An entry's length, not the first line end, decides where it stops: read by lines, "A\nB" would
  // break in two. "Z\n" comes last so that its own newline is followed directly by the line end of
  // the block, where a reader could lose its place.
  const std::vector<std::string> entries = {"A\nB", "X\n\nY", "K=long line", "Z\n"};
  JobLines lines = with(standard(), "ENVC", env_block(entries));
  lines = with(lines, "MASTERS", "2");
  Parsed p = parse(render(lines));
  ASSERT_EQ(p.rc, 0) << intake_refusal;
  EXPECT_EQ(recorded_env, entries);
  EXPECT_EQ(num_masters, 2) << "the line after an entry ending in a newline is read";
}

TEST(EnvironmentBlock, AFirstLineLongerThanItsLengthIsKeptWhole)
{
  // A length includes the line end, so 3 covers only "AB" and its newline, and 4 only "G=1" and
  // its newline. Both lines hold more than that and are still read to their end, which yields all
  // six letters of the first.
  Parsed p = parse(render(with(standard(), "ENVC", "2\n3 ABCDEF\n4 G=12")));
  ASSERT_EQ(p.rc, 0) << intake_refusal;
  EXPECT_EQ(recorded_env, (std::vector<std::string>{"ABCDEF", "G=12"}));
}

TEST(EnvironmentBlock, AnEmptyEntryTakesItsLineEnd)
{
  // An empty entry has length 1, for its line end alone, and "G=1" has 4. A length of 0 is
  // therefore no way to write an empty entry; the keyword rules refuse it with 244.
  Parsed p = parse(render(with(standard(), "ENVC", "2\n1 \n4 G=1")));
  ASSERT_EQ(p.rc, 0) << intake_refusal;
  EXPECT_EQ(recorded_env, (std::vector<std::string>{"", "G=1"}));
}

TEST(EnvironmentBlock, WithoutEnvcTheEnvironmentStays)
{
  Parsed p = parse(render(without(standard(), "ENVC")));
  ASSERT_EQ(p.rc, 0);
  EXPECT_FALSE(env_installed);
  EXPECT_EQ(envc_installed, 0);
}

TEST(EnvironmentBlock, ReplacesTheWholeEnvironment)
{
  struct Case {
    std::vector<std::string> entries;
  } cases[] = {{{}}, {{"PATH=/bin", "MP_INFOLEVEL=0", "X=a\nb"}}};
  for (const Case& c : cases) {
    ChildResult r = run_in_child([&] {
      vaskd_intake_reset();
      vaskd_install_job_env = vaskd_install_environment;
      // BEFORE is in neither case's entries, so finding it in the output would mean that the block
      // was added to the old environment instead of replacing it.
      setenv("BEFORE", "1", 1);
      std::string text = render(with(standard(), "ENVC", env_block(c.entries)));
      int rc = pm_vaskd_parse_initial_data(text.data());
      printf("rc=%d\n", rc);
      for (char** e = environ; *e != nullptr; ++e)
        printf("[%s]\n", *e);
    });
    // The whole output is compared, so order and extra entries count too; the brackets keep an
    // entry with a newline recognisable. The first case expects no entry at all.
    std::string want = "rc=0\n";
    for (const std::string& e : c.entries)
      want += "[" + e + "]\n";
    EXPECT_EQ(r.out, want) << r.err;
  }
}

TEST(IdentityCipher, TheLaunchersNamesDecipher)
{
  for (std::string name : {"r", "alice", "rinqtest", "rinqtest9"}) {
    SCOPED_TRACE(name);
    JobLines l = with(standard(), "USERNAME", enciphered_name(name, ID.home, ID.uid));
    l = with(l, "GROUPID", enciphered_gid(4242, ID.home, ID.uid));
    Parsed p = parse(render(l));
    ASSERT_EQ(p.rc, 0) << intake_refusal;
    EXPECT_EQ(job.username, name);
    EXPECT_EQ(job.groupid, 4242);
  }
}

TEST(Tokenizers, DecodeTakesAnyCharacterAsADigit)
{
  // For "G0" the first digit is 'G' - '0' = 71 - 48 = 23, and 23 * 16 = 368 keeps only its low
  // byte, 112 or 0x70. Real hexadecimal letters count in either case, as "ff0a" and "Fa" show.
  const struct {
    const char* hex;
    int n;
    std::vector<unsigned char> want;
  } rows[] = {
      {"4142", 2, {0x41, 0x42}}, {"ff0a", 2, {0xff, 0x0a}}, {"Fa", 1, {0xfa}},
      {"G0", 1, {static_cast<unsigned char>(('G' - '0') * 16)}}, {"41", 0, {}},
  };
  for (const auto& row : rows) {
    std::vector<unsigned char> out(static_cast<size_t>(row.n) + 1, 0xEE);
    Decode(out.data(), row.hex, row.n);
    out.pop_back();
    EXPECT_EQ(out, row.want) << row.hex;
  }
}

TEST(Tokenizers, VaskdstrtokReturnsEmptyFields)
{
  // Unlike strtok, which merges neighbouring delimiters, this one lets each end a field: in "k =v"
  // the blank ends "k" and the '=' right after it ends an empty field. A delimiter at the very end
  // adds no field, so "a,b," gives two.
  const struct {
    const char* text;
    const char* delims;
    std::vector<std::string> want;
  } rows[] = {
      {"a,b", ",", {"a", "b"}},           {",a,,b", ",", {"", "a", "", "b"}},
      {"a,b,", ",", {"a", "b"}},          {"a b", "", {"a b"}},
      {"", ",", {}},                      {"k =v", " =", {"k", "", "v"}},
  };
  for (const auto& row : rows) {
    std::string text = row.text;
    std::vector<std::string> got;
    for (char* f = vaskdstrtok(text.data(), row.delims); f != nullptr;
         f = vaskdstrtok(nullptr, row.delims))
      got.emplace_back(f);
    EXPECT_EQ(got, row.want) << row.text;
  }
}

TEST(PeerCheck, TheConnectionMustComeFromTheHomeHost)
{
  auto a = [](const char* t) { return inet_addr(t); };
  const struct {
    const char* name;
    in_addr_t peer;
    std::vector<in_addr_t> home, local;
    bool want;
  } rows[] = {
      {"peer among the home addresses", a("10.0.0.5"), {a("10.0.0.4"), a("10.0.0.5")}, {}, true},
      {"peer elsewhere", a("10.0.0.6"), {a("10.0.0.5")}, {a("10.0.0.6")}, false},
      {"home name unknown", a("10.0.0.5"), {}, {a("10.0.0.5")}, false},
      {"loopback peer, home is this host", a("127.0.0.1"), {a("10.0.0.7")}, {a("10.0.0.7")}, true},
      {"loopback peer, home is another host", a("127.0.0.1"), {a("127.0.0.2")}, {a("127.0.0.1")},
       false},
      {"remote peer claiming this host", a("10.0.0.9"), {a("10.0.0.7")}, {a("10.0.0.7")}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(vaskd_peer_is_home(row.peer, row.home, row.local), row.want) << row.name;
}

// The bound of the first read: lowered by the start-up environment, never
// raised, and anything that is not a number in range leaves it at its most.
TEST(FirstRead, TheBoundCanOnlyBeLowered)
{
  // A value counts only as a whole: "10x" gives 600 and not 10, unlike VASKDLOG, where trailing
  // text is ignored. The longest number does not fit 32 bits and must not wrap into the range.
  const struct {
    const char* value;
    int want;
  } rows[] = {{nullptr, 600}, {"", 600},     {"2", 2},      {"600", 600}, {"601", 600},
              {"0", 600},     {"-5", 600},   {"10x", 600},  {"x", 600},   {"99999999999999", 600}};
  for (const auto& row : rows)
    EXPECT_EQ(vaskd_first_read_seconds(row.value), row.want) << (row.value ? row.value : "unset");
}

} // namespace
