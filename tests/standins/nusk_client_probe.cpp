// A client program for the agent's tests that shows what it was started
// with: each argument in brackets on a line of its own, then "fds:" and the
// descriptors it holds (from /proc/self/fd, without the listing's own),
// then, like any client, a prompt "ac> " after which it answers every line
// with "got <line>".
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <string>

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i)
    printf("[%s]\n", argv[i]);
  std::set<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.' && atoi(e->d_name) != own)
        fds.insert(atoi(e->d_name));
    closedir(d);
  }
  printf("fds:");
  for (int fd : fds)
    printf(" %d", fd);
  printf("\nac> ");
  fflush(stdout);
  char line[4096];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    printf("got %sac> ", line);
    fflush(stdout);
  }
  return 0;
}
