// Stand-in for the checkpoint product's re-execution prefix (the command
// in SNAV_INSERT), built for tests only: appends its arguments to the file
// named by SNAV_STANDIN_LOG, one line, then replaces itself with its last
// argument, keeping the environment and the open descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
  if (const char* path = getenv("SNAV_STANDIN_LOG")) {
    std::string line;
    for (int i = 0; i < argc; ++i)
      line += std::string(i ? " " : "") + argv[i];
    line += "\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (write(fd, line.data(), line.size()) < 0)
        perror("snav stand-in log");
      close(fd);
    }
  }
  if (argc < 2)
    return 127;
  char* last[] = {argv[argc - 1], nullptr};
  execv(argv[argc - 1], last);
  perror("snav stand-in exec");
  return 127;
}
