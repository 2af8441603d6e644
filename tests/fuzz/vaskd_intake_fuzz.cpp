// The daemon's job description parser on arbitrary text. Half the inputs
// (odd first byte) follow the common lines of a real description, so that
// the task lists, the cipher and the environment block are reached with
// their keys in place.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pm_vaskd.h"

namespace {

void discard_env(std::vector<char*>& entries)
{
  for (char* e : entries)
    free(e);
}

const char prefix[] = "HOMENAME node7\nUSERID 1001\nUSERNAME 5A0C\nGROUPID 1F\nGROUPNAME g\n"
                      "PWD /tmp\nPRIORITY 0\nNPROCS 4\nVASKDLOG 0\nNEWJOB 0\nJOBID 3\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  vaskd_install_job_env = discard_env;
  vaskdlog = 0;
  vaskd_intake_reset();
  std::string text;
  if (size > 0 && (data[0] & 1) != 0) {
    text = prefix;
    ++data;
    --size;
  }
  text.append(reinterpret_cast<const char*>(data), size);
  pm_vaskd_parse_initial_data(text.data());
  return 0;
}
