// Command input for the tasks, and the job keys (see pm_command.h).
//
// Standard input is read without a buffer of its own: whatever follows the
// command lines belongs to the tasks' standard input, which the
// partition-manager loop reads from descriptor 0 afterwards, so nothing
// past a command line may be taken here. A command file is read buffered;
// it stays open for the run.
//
// The signal handlers restart interrupted reads, so a read from a terminal
// would not return on a terminating signal until a line is typed: before
// each line from standard input the launcher waits with poll, which a
// signal always interrupts, and stops there once pm_terminate is set.
#include "pm_command.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_rinq_state.h"

int job_key = 0;

namespace {

// The command input, chosen on the first call that reads.
enum InputMode { INPUT_NONE, INPUT_STDIN, INPUT_FILE };
InputMode input_mode = INPUT_NONE;
FILE* input = nullptr;
int first_call = 1;

constexpr int LINE_SIZE = 1024;
constexpr const char* WORD_SEPARATORS = " \t\n";

bool reading_terminal() { return input_mode == INPUT_STDIN && isatty(0); }

// Every argument word but the launcher's own name, each followed by one
// blank.
std::string argument_text(int argc, char** argv)
{
  std::string text;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    text += argv[i];
    text += ' ';
  }
  return text;
}

// Waits until standard input has something to read; false once a
// terminating signal has come. The signal pipe covers a signal that came
// just before the wait; once it has woken the wait for another signal it is
// left out (it stays readable until the main flow handles that signal), and
// later signals interrupt the wait themselves.
bool wait_for_input()
{
  if (input_mode != INPUT_STDIN)
    return !pm_terminate;
  if (pm_terminate)
    return false;
  pollfd p{0, POLLIN, 0};
  pm_wait(&p, 1, -1, PM_WAIT_SIGNAL_PIPE_ONCE | PM_WAIT_TERMINATE_ENDS);
  // A failed wait or a ready input: the read reports what is there.
  return !pm_terminate;
}

// One line of at most LINE_SIZE - 1 characters (the rest of a longer line
// is the next line). False at the end of the input. A read interrupted by a
// signal that ends the run returns at once; other interruptions read on.
bool read_line(char (&buf)[LINE_SIZE])
{
  for (;;) {
    errno = 0;
    if (fgets(buf, LINE_SIZE, input) != nullptr)
      return true;
    if (ferror(input) && errno == EINTR && !pm_terminate) {
      clearerr(input);
      continue;
    }
    return false;
  }
}

// The command text of a line whose first word starts at line + start:
// prefix, the word, one blank, the argument text, and the rest of the line
// after the character that ended the word, without the line end. False when
// the line holds no word.
struct Line {
  std::string word;
  std::string rest;
};
bool split_line(const char* line, Line& out)
{
  const size_t start = strspn(line, WORD_SEPARATORS);
  if (line[start] == '\0')
    return false;
  const size_t len = strcspn(line + start, WORD_SEPARATORS);
  out.word.assign(line + start, len);
  // The word may end at the end of the text (a last line without a line
  // end): then there is no character after it to step over.
  const char* after = line + start + len;
  if (*after != '\0')
    ++after;
  out.rest.assign(after, strcspn(after, "\n"));
  return true;
}

// Builds the command text with strappend, so that its storage grows as the
// size rule counts it. 0, or -1 reported (573 when the storage outgrew the
// limit; nothing is sent then).
struct CommandText {
  char* text = nullptr;
  int cap = 0;
  int len = 0;
  ~CommandText() { free(text); }
};
int build(CommandText& c, const std::string& prefix, const std::string& word,
          const std::string& args, const std::string& rest)
{
  const std::string parts[] = {prefix, word, " ", args, rest};
  for (const auto& p : parts) {
    if (strappend(&c.text, &c.cap, &c.len, p.c_str()) != 0)
      pm_out_of_memory(__FILE__, __LINE__);
  }
  if (c.cap > PM_CMD_MAX_STORAGE) {
    sayMessage(2, rinq_cat, 573, c.cap);
    return -1;
  }
  return 0;
}

void mark_live(int t)
{
  state[t] = PM_TASK_STARTED;
  state_mask[t] = 1;
}

// Step 7: the end of a successful call.
int finish()
{
  if (reading_terminal())
    sayMessage(0, rinq_cat, 505);
  first_call = 0;
  return 0;
}

// One command text for every task: built, broadcast to the daemons in use,
// every task marked live, the call finished. 0, or -1 reported.
int send_to_all(const std::string& word, const std::string& args, const std::string& rest)
{
  CommandText c;
  if (build(c, "", word, args, rest) != 0)
    return -1;
  if (pm_broadcast_active(active, c.text, c.len + 1, SSM_CMD_STR) != 0) {
    sayMessage(2, rinq_cat, 542);
    return -1;
  }
  for (int t = 0; t < mp_procs; ++t)
    mark_live(t);
  return finish();
}

// Chooses the input on the first call that reads. 0, or -1 reported.
int choose_input(const char* cmdfile)
{
  if (input_mode != INPUT_NONE)
    return 0;
  if (cmdfile != nullptr) {
    input = fopen(cmdfile, "re");
    if (input == nullptr) {
      sayMessage(2, rinq_cat, 543, cmdfile);
      return -1;
    }
    input_mode = INPUT_FILE;
    return 0;
  }
  input = stdin;
  setvbuf(stdin, nullptr, _IONBF, 0);
  input_mode = INPUT_STDIN;
  if (!isatty(0) && mp_stdinmode != PM_STDIN_NONE)
    sayMessage(1, rinq_cat, 149);
  return 0;
}

int spmd(const std::string& args)
{
  char buf[LINE_SIZE];
  Line line;
  for (;;) {
    if (!wait_for_input())
      return 1;
    const bool got = read_line(buf);
    if (pm_terminate)
      return 1;
    if (!got)
      return first_call ? 2 : 1;
    if (split_line(buf, line))
      break;
  }
  if (line.word == "quit")
    return 1;
  return send_to_all(line.word, args, line.rest);
}

int mpmd(const std::string& args)
{
  char buf[LINE_SIZE];
  for (int t = 0; t < mp_procs; ++t) {
    if (reading_terminal()) {
      printf("%d:%s> ", t, nodes[t].host);
      fflush(stdout);
    }
    if (!wait_for_input())
      return 1;
    const bool got = read_line(buf);
    if (pm_terminate)
      return 1;
    if (!got)
      return first_call || t > 0 ? 2 : 1;
    Line line;
    if (!split_line(buf, line)) {
      // A task without a command would leave its daemon waiting for one and
      // the job for that task: the input ends here, as a failure.
      const std::string text =
          "task " + std::to_string(t) + " has no command: an empty line in MPMD input";
      sayMessage(2, rinq_cat, 551, text);
      return -1;
    }
    if (line.word == "quit")
      return 1;
    CommandText c;
    if (build(c, "TASKID " + std::to_string(t) + " ", line.word, args, line.rest) != 0)
      return -1;
    if (pm_SSM_write(sockfd[t], c.text, c.len + 1, SSM_CMD_STR, SSM_HOME, t) != 0) {
      sayMessage(2, rinq_cat, 545, t);
      return -1;
    }
    mark_live(t);
  }
  return finish();
}

} // namespace

int pm_command(char* cmdfile, int argc, char** argv)
{
  for (int t = 0; t < mp_procs; ++t) {
    state[t] = PM_TASK_IDLE;
    state_mask[t] = 0;
  }
  const std::string args = argument_text(argc, argv);
  _sayDebug_noX(4, "Command args:<%s>", args.c_str());

  if (mp_program_name_supplied) {
    return send_to_all(mp_program_name_full, args, "");
  }

  if (choose_input(cmdfile) != 0)
    return -1;
  if (reading_terminal())
    sayMessage(4, rinq_cat, 504);
  return mp_pgmmodel == 1 ? spmd(args) : mpmd(args);
}

int pm_command_single(int task, int argc, char** argv)
{
  CommandText c;
  const std::string prefix = "TASKID " + std::to_string(task) + " ";
  for (const std::string& p : {prefix, argument_text(argc, argv)}) {
    if (strappend(&c.text, &c.cap, &c.len, p.c_str()) != 0)
      pm_out_of_memory(__FILE__, __LINE__);
  }
  if (c.cap > PM_CMD_MAX_STORAGE) {
    sayMessage(2, rinq_cat, 573, c.cap);
    return -1;
  }
  if (pm_SSM_write(sockfd[task], c.text, c.len + 1, SSM_CMD_STR, SSM_HOME, task) != 0) {
    sayMessage(2, rinq_cat, 546, task);
    return -1;
  }
  return 0;
}

int pm_create_jobid()
{
  const TaskHost& t0 = nodes[0];
  const bool scheduler_windows =
      (t0.mpi_mode == 3 && t0.mpi_count > 0) || (t0.klep_mode == 3 && t0.klep_count > 0);
  if (!scheduler_windows || load_ntbl) {
    // In 64 bits, cut to 32; the absolute value of the smallest int does not
    // exist, so that one becomes the largest.
    const int64_t sum = static_cast<int64_t>(time(nullptr)) + getpid();
    int32_t key = static_cast<int32_t>(static_cast<uint32_t>(sum));
    if (key < 0)
      key = key == INT32_MIN ? INT32_MAX : -key;
    if (load_ntbl)
      key &= 0xffff;
    job_key = key;
  }
  _sayDebug_noX(1, "Jobid = %d", job_key);
  return job_key;
}

int pm_create_snav_jobid(int pid)
{
  const uint32_t p = static_cast<uint32_t>(pid);
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  const uint32_t id = ((p << 16) & 0x7fff0000u) | (static_cast<uint32_t>(now >> 8) & 0xffffu);
  return static_cast<int>(id);
}
