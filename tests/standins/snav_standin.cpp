// Stand-in for the checkpoint product's re-execution prefix (the command
// in SNAV_INSERT), built for tests only: appends its arguments to the file
// named by SNAV_STANDIN_LOG, one line, then replaces itself with its last
// argument (the daemon it re-executes), keeping the environment and the
// open descriptors. With SNAV_STANDIN_RUN_ALL set it runs all its
// arguments instead: a program the product starts with its own arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin_log.h"

int main(int argc, char** argv)
{
  if (const char* path = getenv("SNAV_STANDIN_LOG")) {
    std::string line;
    for (int i = 0; i < argc; ++i)
      line += std::string(i ? " " : "") + argv[i];
    line += "\n";
    standin::append_to_log(path, line);
  }
  if (argc < 2)
    return 127;
  if (getenv("SNAV_STANDIN_RUN_ALL") != nullptr) {
    execv(argv[1], argv + 1);
  } else {
    char* last[] = {argv[argc - 1], nullptr};
    execv(argv[argc - 1], last);
  }
  perror("snav stand-in exec");
  return 127;
}
