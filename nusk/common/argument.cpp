/*
 * Turns argc/argv into typed values under the control of a row table. The constructor does the
 * whole job: it first measures the table, because the two counts mark where positional rows end
 * and option rows begin, then sends each word either to the next positional row or, letter by
 * letter, to the option rows. The usage and count checks come after this loop, so a faulty word
 * throws before -h takes effect.
 */
#include "argument.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message.h"

const char* const DIGITS = "0123456789";

// A value past INT_MAX is refused like any other bad number instead of
// overflowing.
bool ParseDigits(const char* text, int& result) {
  if (strspn(text, DIGITS) != strlen(text))
    return false;
  long long value = 0;
  for (const char* p = text; *p; ++p) {
    // Checking after each digit keeps the next multiplication well inside long long. The result is
    // written only on success.
    value = value * 10 + (*p - '0');
    if (value > INT_MAX)
      return false;
  }
  result = static_cast<int>(value);
  return true;
}

Argument::Argument(int argc, char** argv, ArgDescription* _args)
    : executable(argv[0]), args(_args), numRequired(0), numOptional(0) {
  Preprocess();
  for (int i = 1; i < argc; ++i) {
    char* word = argv[i];
    if (word[0] != '-') {
      ProcessArgument(word);
      continue;
    }
    if (word[1] == '\0')
      throw Error(151, executable, ' ');
    // Letters can share a word: with a boolean v and an integer n, "-vn5" stores v, then gives "5"
    // to n and leaves the word.
    for (char* letter = word + 1; *letter; ++letter) {
      if (letter[1] != '\0') {
        // The rest of the word is the value of a letter that takes one.
        if (ProcessOption(*letter, letter + 1))
          break;
        continue;
      }
      // The last letter may take the whole next word, even one starting with '-'; the extra ++i
      // keeps that word from being parsed again. At the end of argv the null makes a value-taking
      // option throw 152.
      char* next = i + 1 < argc ? argv[i + 1] : nullptr;
      if (ProcessOption(*letter, next))
        ++i;
    }
  }
  if (argc == 1 && numRequired > 0) {
    Usage();
    exit(0);
  }
  // Tested before the argument count, so -h works without the required arguments.
  if (options.count('h')) {
    Usage();
    exit(0);
  }
  if (static_cast<int>(arguments.size()) < numRequired)
    throw Error(150, numRequired, executable);
}

void Argument::Preprocess() {
  numRequired = 0;
  while (args[numRequired].type != ARG_NULL && args[numRequired].option == 0)
    ++numRequired;
  numOptional = 0;
  while (args[numRequired + numOptional].type != ARG_NULL)
    ++numOptional;
}

int Argument::SearchOption(char option) {
  for (int row = numRequired; row < numRequired + numOptional; ++row)
    if (args[row].option == option)
      return row;
  return -1;
}

bool Argument::ProcessOption(char option, char* value) {
  int row = SearchOption(option);
  if (row < 0)
    throw Error(151, executable, option);
  const ArgDescription& description = args[row];
  switch (description.type) {
  case ARG_STRING:
    if (!value)
      throw Error(152, executable, description.name, option);
    options.insert({option, Value(value)});
    return true;
  case ARG_INTEGER: {
    int number = 0;
    // The whole value must be digits: "-n5x" throws 152 and never reaches x as a letter.
    if (!value || !ParseDigits(value, number))
      throw Error(152, executable, description.name, option);
    options.insert({option, Value(number)});
    return true;
  }
  case ARG_BOOLEAN:
    options.insert({option, Value(true)});
    return false;
  default:
    assert(!"Invalid argument type");
    return false;
  }
}

void Argument::ProcessArgument(char* arg) {
  // The values stored so far select the row, so options may stand between positional arguments.
  const int position = static_cast<int>(arguments.size());
  if (position >= numRequired)
    throw Error(153, arg, executable);
  const ArgDescription& description = args[position];
  switch (description.type) {
  case ARG_STRING:
    arguments.push_back(Value(arg));
    break;
  case ARG_INTEGER: {
    int number = 0;
    if (!ParseDigits(arg, number))
      throw Error(154, description.name, executable);
    arguments.push_back(Value(number));
    break;
  }
  default:
    assert(!"Unhandled argument type");
  }
}

void Argument::Usage() {
  printf("Usage: %s", executable);
  for (int row = 0; row < numRequired; ++row)
    printf(" <%s>", args[row].name);
  printf("\n");
  if (numRequired > 0) {
    printf("Required:\n");
    for (int row = 0; row < numRequired; ++row)
      printf("     <%s>\t-- %s\n", args[row].name, args[row].detail);
  }
  if (numOptional > 0) {
    printf("Optional:\n");
    for (int row = numRequired; row < numRequired + numOptional; ++row) {
      const ArgDescription& d = args[row];
      if (d.type == ARG_BOOLEAN)
        printf("  -%c\t\t\t-- %s\n", d.option, d.detail);
      else
        printf("  -%c <%s>\t-- %s\n", d.option, d.name, d.detail);
    }
  }
}
