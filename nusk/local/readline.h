// The console's entry into the line editor, and the completion context: the
// most recent distinct client output lines that begin with a number (such as
// the numbered source lines a debugger lists), from which TAB completes
// names, member accesses ('.') and pointer accesses ("->").
//
// `ReadCommandLine` returns null once the terminal input has ended or
// `term.Wake()` was called; the console then ends its run. `term` (the
// program's, see term.h) restores the terminal when the program ends
// normally; a program that ends on a signal calls `term.Restore()` first.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "line.h"

namespace Readline {

/// Most context lines kept.
constexpr int MAX_CONTEXT = 40;

/// Orders context texts by value.
struct StringCompare {
  bool operator()(const std::string* a, const std::string* b) const { return *a < *b; }
};

/// The console's editor: 1024-byte lines, 200 lines of history, completion
/// by GenerateVariable; keys from `term`, output on standard output.
extern Line line;
/// The context texts in order of arrival, oldest first.
extern std::vector<std::unique_ptr<std::string>> contextQueue;
/// The same texts, for the duplicate test.
extern std::set<const std::string*, StringCompare> contextSet;

/// Prints the prompt and reads one line with `line`; null at end of input.
char* ReadCommandLine(const std::string& prompt);
/// Nothing to set up.
void Initialize();
/// Adds the text of a numbered client output line ("12   x = 1;\n" adds
/// "x = 1;\n") unless the context already holds it.
void AddContext(const std::string& outputLine);
/// The completion function: every variable-like word of the context that
/// contains `prefix`, oldest line first, left to right, duplicates included.
std::string GenerateVariable(const std::string& prefix, int state);

}  // namespace Readline
