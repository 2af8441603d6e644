/*
 * Copies the constant option table into a local array for the parser, then constructs the Console
 * inside the try block, where a thrown Error is shown.
 */
#include <algorithm>
#include <iterator>

#include "console.h"
#include "message.h"
#include "tools.h"

int main(int argc, char** argv)
{
  ArgDescription arguments[std::size(console_arguments)];
  std::copy(std::begin(console_arguments), std::end(console_arguments), arguments);
  enable_experimental_features();
  try {
    Argument argument(argc, argv, arguments);
    Console console(argument);
  } catch (Error& error) {
    error.Show(true);
  }
  return 0;
}
