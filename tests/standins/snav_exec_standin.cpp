// Stand-in for the checkpoint product's program `snav`, built for tests
// only and put first in the launcher's PATH under that name (the
// re-execution prefix of the daemons is another stand-in, snav_standin).
//
// It appends to the file named by SNAV_EXEC_STANDIN_LOG its arguments, one
// "argv[i]=..." line each, and then its environment, one "env NAME=VALUE"
// line each. When SNAV_EXEC_STANDIN_VNODES holds blank-separated dotted
// addresses it then does what the product does for a host-list run: it
// writes them, one per line, as the virtual node file
// SNAV_EXEC_STANDIN_VNODEFILE, sets SNAV_VNODEFILE to that file and
// SNAV_JOBID to the value of its --jobid argument, and starts the
// launcher again the way the run was started: the saved-environment script
// (MP_I_SAVED_ENV) with the words of the saved command line
// (MP_I_SAVED_ARGV). Without it, it exits with status 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "standin_log.h"

int main(int argc, char** argv)
{
  std::string text;
  for (int i = 0; i < argc; ++i)
    text += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e)
    text += std::string("env ") + *e + "\n";
  if (const char* log = getenv("SNAV_EXEC_STANDIN_LOG"))
    standin::append_to_log(log, text);

  const char* vnodes = getenv("SNAV_EXEC_STANDIN_VNODES");
  if (vnodes == nullptr)
    return 0;
  std::string jobid;
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--jobid") == 0)
      jobid = argv[i + 1];
  const char* vfile = getenv("SNAV_EXEC_STANDIN_VNODEFILE");
  const char* script = getenv("MP_I_SAVED_ENV");
  const char* saved = getenv("MP_I_SAVED_ARGV");
  if (vfile == nullptr || script == nullptr || saved == nullptr || jobid.empty()) {
    fprintf(stderr, "snav stand-in: incomplete set-up\n");
    return 127;
  }
  std::string lines;
  std::istringstream in(vnodes);
  for (std::string w; in >> w;)
    lines += w + "\n";
  FILE* f = fopen(vfile, "w");
  if (f == nullptr || fputs(lines.c_str(), f) < 0 || fclose(f) != 0) {
    perror("snav stand-in: virtual node file");
    return 127;
  }
  setenv("SNAV_VNODEFILE", vfile, 1);
  setenv("SNAV_JOBID", jobid.c_str(), 1);
  std::vector<std::string> words = {script};
  std::istringstream cmd(saved);
  for (std::string w; cmd >> w;)
    words.push_back(w);
  std::vector<char*> args;
  for (auto& w : words)
    args.push_back(w.data());
  args.push_back(nullptr);
  execv(script, args.data());
  perror("snav stand-in: exec of the saved-environment script");
  return 127;
}
