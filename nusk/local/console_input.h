// The user's command lines.
#pragma once

#include <string>

/// Prints the prompt and reads one line from standard input with blocking
/// reads (a read that a signal interrupts goes on). The line comes without
/// its newline and stays valid until the next call; null at the end of
/// input.
char* ReadConsoleLine(const std::string& prompt);
