// The priority adjuster, as far as the daemon sees it: started with the
// user, the class and a process id, it reads 32-byte records of further
// process ids from the descriptor in MP_PIPE_IN_PRI until the daemon closes
// that pipe. Tests place it at the adjuster's fixed path.
//
// Everything it is given goes to the call log named by NIVELOR_STANDIN_LOG
// (default /tmp/nivelor.log), one line each: "argv N TEXT", "env
// NAME=VALUE" (sorted), "fd N TARGET" for every open descriptor, "started",
// then "record TEXT NULS" per record (the text before the first NUL byte
// and the count of NUL bytes) and "eof" at the end of its input.
//
// NIVELOR_STANDIN=stuck: it never reads its input and waits until the
// daemon's end of its other pipe is closed (at most two minutes), then logs
// "released".
// NIVELOR_STANDIN=late: it reads its input only once the file named by
// NIVELOR_STANDIN_GO exists (at most a minute), and creates the file named
// by NIVELOR_STANDIN_DONE once it has read NIVELOR_STANDIN_RECORDS records.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin_log.h"

extern char** environ;

namespace {

const char* log_path()
{
  const char* p = getenv("NIVELOR_STANDIN_LOG");
  return p != nullptr ? p : "/tmp/nivelor.log";
}

void log(const std::string& line) { standin::append_to_log(log_path(), line + "\n"); }

int number(const char* name)
{
  const char* v = getenv(name);
  return v != nullptr ? atoi(v) : -1;
}

} // namespace

int main(int argc, char** argv)
{
  std::string head;
  for (int i = 0; i < argc; ++i)
    head += "argv " + std::to_string(i) + " " + argv[i] + "\n";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  for (const std::string& e : env)
    head += "env " + e + "\n";
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
        fds.push_back(atoi(e->d_name));
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    head += "fd " + std::to_string(fd) + " " + (n > 0 ? target : "?") + "\n";
  }
  standin::append_to_log(log_path(), head + "started\n");

  const char* mode = getenv("NIVELOR_STANDIN");
  if (mode != nullptr && strcmp(mode, "stuck") == 0) {
    pollfd p{number("MP_PIPE_OUT_PRI"), 0, 0};
    for (int waited = 0; waited < 120 && (p.revents & (POLLERR | POLLHUP)) == 0; ++waited)
      if (poll(&p, 1, 1000) < 0 && errno != EINTR)
        break;
    log("released");
    return 0;
  }

  const bool late = mode != nullptr && strcmp(mode, "late") == 0;
  if (late) {
    const char* go = getenv("NIVELOR_STANDIN_GO");
    for (int waited = 0; go != nullptr && access(go, F_OK) != 0 && waited < 6000; ++waited)
      usleep(10000);
  }
  const int want = late ? number("NIVELOR_STANDIN_RECORDS") : -1;
  int records = 0;
  const int in = number("MP_PIPE_IN_PRI");
  char record[32];
  size_t have = 0;
  for (;;) {
    const ssize_t n = read(in, record + have, sizeof record - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    have += static_cast<size_t>(n);
    if (have < sizeof record)
      continue;
    const size_t text = strnlen(record, sizeof record);
    log("record " + std::string(record, text) + " " +
        std::to_string(std::count(record, record + sizeof record, '\0')));
    have = 0;
    if (++records == want)
      if (const char* done = getenv("NIVELOR_STANDIN_DONE"))
        standin::append_to_log(done, "done\n");
  }
  log(have == 0 ? "eof" : "eof inside a record");
  return 0;
}
