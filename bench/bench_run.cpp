// bench_run: runs one shell command and prints how long it took and how
// much memory its process used.
//
//   bench_run COMMAND
//
// COMMAND runs as "/bin/sh -c COMMAND" (use "exec prog ..." to measure prog
// itself). Prints one line "SECONDS MAXRSS_KB STATUS" on standard error:
// wall-clock seconds, the largest resident set of the command's process (of
// the program it exec'd), and its exit status (128 + signal).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: bench_run COMMAND\n");
    return 2;
  }
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
    return 1;
  clock_gettime(CLOCK_MONOTONIC, &b);
  const double secs = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(stderr, "%.3f %ld %d\n", secs, ru.ru_maxrss, code);
  return 0;
}
