// The checked formatter for catalog texts.
//
// A catalog text is data from a file outside the program, so it is never
// handed to printf as it stands. msg_format interprets it: every
// conversion must be one of "d i u x X o c s e E f F g G a A" (with flags,
// width, precision and length modifiers; '*' takes an integer argument) or
// "%%", and the conversions must take exactly the arguments passed, in
// count and kind. "%n", positional arguments and anything unknown are
// refused.
#pragma once

#include <string>

#include "sayMessage.h"

// Appends the formatted text to out and returns true, or leaves out as it
// was and returns false when the text does not match the arguments.
bool msg_format(const char* text, const MsgArg* args, int nargs, std::string& out);

// The kinds string a text's conversions expect ("sd" for "%s line %d"), or
// false when the text holds a conversion the formatter refuses.
bool msg_text_kinds(const char* text, std::string& kinds);
