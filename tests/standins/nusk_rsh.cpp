// Stand-in for the remote shell that starts agents: "nusk_rsh host -n
// command". There is no other host here, so the command runs on this one.
//
// NUSK_RSH_LOG=dir: record the argument vector (NUL-separated) in
//   dir/<pid>.argv before anything else.
// NUSK_RSH_RUN=1: run the command with /bin/sh -c, as the remote host's
//   shell would, standard input from /dev/null (-n).
// Without NUSK_RSH_RUN the command is not run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

bool record(const char* dir, int argc, char** argv)
{
  const std::string base = std::string(dir) + "/" + std::to_string(getpid());
  const std::string partial = base + ".part";
  FILE* f = fopen(partial.c_str(), "w");
  if (f == nullptr)
    return false;
  for (int i = 0; i < argc; ++i)
    fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
  // The name appears complete or not at all.
  return fclose(f) == 0 && rename(partial.c_str(), (base + ".argv").c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: %s host [-n] command\n", argv[0]);
    return 2;
  }
  const char* log = getenv("NUSK_RSH_LOG");
  if (log != nullptr && !record(log, argc, argv)) {
    perror(log);
    return 1;
  }
  const char* run = getenv("NUSK_RSH_RUN");
  if (run == nullptr || strcmp(run, "1") != 0)
    return 0;
  bool no_input = false;
  for (int i = 2; i < argc - 1; ++i)
    no_input = no_input || strcmp(argv[i], "-n") == 0;
  if (no_input) {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, 0);
      close(null);
    }
  }
  execl("/bin/sh", "sh", "-c", argv[argc - 1], static_cast<char*>(nullptr));
  perror("/bin/sh");
  return 127;
}
