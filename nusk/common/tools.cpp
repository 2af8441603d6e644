/*
 * Gives the program its string, byte-order and process helpers, most of which stand alone. Streams
 * test small_endian and then use flip_bytes to put an int in wire order. find_child and
 * signal_child share one walk over the output of ps and differ only in what they do with each
 * child. A failed fcntl or popen ends in syscall_failed, whereas a program that is not found
 * throws message 190 directly. itoa and get_path_name return static storage, so a text needed
 * longer must be copied before the next call.
 */
#include "tools.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "message.h"
#include "syscall.h"

// ---- Split ----

Split::Split(std::string line, const char* delimiters, bool all)
{
  // Set by the first field even when it trims to nothing: with "," as delimiter and all false, "
  // ,b,c" gives just "b,c".
  bool taken = false;
  size_t pos = 0;
  while (pos < line.size()) {
    pos = line.find_first_not_of(delimiters, pos);
    if (pos == std::string::npos)
      break;
    // With a blank as delimiter and all false, "a  b c" gives "a" and "b c".
    size_t end = !all && taken ? line.size() : line.find_first_of(delimiters, pos);
    if (end == std::string::npos)
      end = line.size();
    taken = true;
    size_t first = pos, last = end;
    while (first < last && isspace(static_cast<unsigned char>(line[first])))
      ++first;
    while (last > first && isspace(static_cast<unsigned char>(line[last - 1])))
      --last;
    if (last > first)
      push_back(line.substr(first, last - first));
    pos = end;
  }
}

// ---- Byte order and small helpers ----

int endian = 1;

bool small_endian()
{
  return *reinterpret_cast<const char*>(&endian) == 1;
}

bool big_endian()
{
  return !small_endian();
}

int flip_bytes(int& value)
{
  // Swaps the outer pair, then the inner one: bytes 1 2 3 4 become 4 3 2 1, and a second call
  // restores them.
  unsigned char* b = reinterpret_cast<unsigned char*>(&value);
  unsigned char t = b[0];
  b[0] = b[3];
  b[3] = t;
  t = b[1];
  b[1] = b[2];
  b[2] = t;
  return value;
}

char* itoa(int value)
{
  static char text[32];
  snprintf(text, sizeof text, "%d", value);
  return text;
}

char* make_copy(const char* str)
{
  const size_t n = strlen(str) + 1;
  char* copy = new char[n];
  memcpy(copy, str, n);
  return copy;
}

void free_copy(char* str)
{
  delete[] str;
}

long double microseconds()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long double>(now.tv_sec) * 1000000.0L +
         static_cast<long double>(now.tv_nsec / 1000);
}

// ---- Program search ----

namespace {

bool is_executable_file(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

char* get_path_name(const char* program)
{
  static char path[4096];
  std::string found;
  if (strchr(program, '/') != nullptr) {
    // A name with a slash is not searched for, as with the which program.
    if (is_executable_file(program))
      found = program;
  } else {
    const char* env = getenv("PATH");
    const std::string dirs = env != nullptr ? env : "";
    size_t pos = 0;
    // The test is <= so that an empty entry at the end still counts: "/bin:" gives /bin and then
    // the current directory. An unset PATH is handled as one empty entry.
    while (found.empty() && pos <= dirs.size()) {
      size_t end = dirs.find(':', pos);
      if (end == std::string::npos)
        end = dirs.size();
      std::string dir = dirs.substr(pos, end - pos);
      if (dir.empty())
        dir = "."; // an empty entry names the current directory
      const std::string candidate = dir + "/" + program;
      if (is_executable_file(candidate))
        found = candidate;
      pos = end + 1;
    }
  }
  // Only the dot is dropped, so "./agent" with PWD set to /home becomes "/home/agent". getcwd
  // serves when PWD is unset or empty.
  if (!found.empty() && found.compare(0, 2, "./") == 0) {
    const char* pwd = getenv("PWD");
    char cwd[4096];
    if (pwd == nullptr || pwd[0] == '\0')
      pwd = getcwd(cwd, sizeof cwd);
    if (pwd != nullptr)
      found = std::string(pwd) + found.substr(1);
  }
  // A path of 4096 characters or more leaves no room for its NUL and is treated as not found.
  if (found.empty() || found.size() >= sizeof path)
    throw Error(190, program);
  memcpy(path, found.c_str(), found.size() + 1);
  return path;
}

// ---- Descriptors ----

int set_nonblocking(int fd)
{
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and kept.
  const int flags = _syscall_rc = fcntl(fd, F_GETFL);
  if (_syscall_rc == -1)
    syscall_failed("fcntl", _syscall_rc, EXPECT_RC_NOT_MINUS_1_SPACED, fd, F_GETFL);
  _syscall_rc = fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (_syscall_rc == -1)
    syscall_failed("fcntl", _syscall_rc, EXPECT_RC_NOT_MINUS_1_SPACED, fd, F_SETFL,
                   flags | O_NONBLOCK);
  return _syscall_rc;
}

// ---- Children of a process ----

namespace {

const char* const PROCESS_LIST = "ps -eo pid,ppid";

// Runs `visit` for every direct child of rootPid in the process list and
// returns the number of children visit counted.
template <typename Visit>
int for_each_child(int rootPid, Visit visit)
{
  FILE* list = popen(PROCESS_LIST, "re");
  if (list == nullptr)
    syscall_failed("popen", static_cast<const void*>(list), EXPECT_RC_NOT_NULL, PROCESS_LIST, "r");
  // Closes the pipe and waits for the ps command on every way out, including an exception thrown
  // by visit.
  struct Closer {
    FILE* f;
    ~Closer() { pclose(f); }
  } closer{list};
  int count = 0;
  char line[80];
  while (fgets(line, sizeof line, list) != nullptr) {
    int pid, ppid;
    // The heading line holds no numbers, so sscanf matches fewer than 2 fields and the line is
    // skipped.
    if (sscanf(line, " %d %d", &pid, &ppid) == 2 && ppid == rootPid && visit(pid))
      ++count;
  }
  return count;
}

} // namespace

int find_child(int rootPid, std::string& child)
{
  return for_each_child(rootPid, [&child](int pid) {
    // Children 12 and 15 append "12 15 " to whatever child already holds.
    child += std::to_string(pid);
    child += ' ';
    return true;
  });
}

int signal_child(int rootPid, int sig)
{
  return for_each_child(rootPid, [sig](int pid) {
    info(3, 831, pid, sig);
    _syscall_rc = kill(pid, sig);
    if (_syscall_rc == 0)
      return true;
    // A child that ended after the list was taken is no failure.
    if (errno == ESRCH)
      return false;
    syscall_failed("kill", _syscall_rc, EXPECT_RC_ZERO, pid, sig);
  });
}

// ---- Experimental switches ----

bool enable_aggregation = false;
bool toggle_aggregation = false;
int enable_poll_method = -1;

void enable_experimental_features()
{
  const char* switches = getenv("NUSK_EXPERIMENT");
  if (switches == nullptr)
    return;
  if (strchr(switches, 'a') != nullptr) {
    enable_aggregation = true;
    toggle_aggregation = true;
  }
  const char* p = strchr(switches, 'p');
  // "ap2" turns on both aggregation switches and sets the method to 2; a p at the end of the text
  // leaves the method unchanged.
  if (p != nullptr && p[1] != '\0')
    enable_poll_method = p[1] - '0';
}
