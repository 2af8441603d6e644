// Command-line argument tables.
//
// A program describes its command line as rows: the positional arguments
// first, then the option letters, then one ARG_NULL row. Argument parses
// argc/argv against the table once, keeps the values (strings point into
// argv), prints the usage text and ends the process for -h or for a bare
// command that needs arguments, and throws Error 150 to 154 for every other
// fault.
#pragma once

#include <map>
#include <vector>

#include "value.h"

enum ArgType { ARG_NULL = 0, ARG_STRING = 1, ARG_INTEGER = 2, ARG_BOOLEAN = 3 };

struct ArgDescription {
  ArgType type;
  char option;  // 0 for a positional argument
  const char* name;
  const char* detail;
};

extern const char* const DIGITS;

/// A text of DIGITS only (no sign; the empty text is 0) as an int; false for
/// any other text and for a number past INT_MAX.
bool ParseDigits(const char* text, int& result);

class Argument {
public:
  char* executable;
  ArgDescription* args;
  int numRequired;
  int numOptional;
  /// Every option given; equal letters keep the order they were given in.
  std::multimap<char, Value> options;
  std::vector<Value> arguments;

  Argument(int argc, char** argv, ArgDescription* _args);
  void Usage();
  void Preprocess();
  int SearchOption(char option);
  /// Stores one option; true when it used value.
  bool ProcessOption(char option, char* value);
  void ProcessArgument(char* arg);
};
