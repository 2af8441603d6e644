#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

#include "message.h"
#include "ragent.h"

int main(int argc, char** argv)
{
  // Before anything opens a descriptor: started with 0, 1 or 2 closed, the
  // agent's sockets and pipes would otherwise land on them.
  OpenStandardDescriptors();
  ArgDescription arguments[std::size(agent_arguments)];
  std::copy(std::begin(agent_arguments), std::end(agent_arguments), arguments);
  try {
    Argument argument(argc, argv, arguments);
    Agent agent(argument);
  } catch (std::bad_alloc&) {
    printf("Out of memory.\n");
  } catch (BrokenConnection&) {
    printf("Connection is broken.\n");
  } catch (Error& error) {
    error.Show(true);
  }
  fflush(stdout);
  return 0;
}
