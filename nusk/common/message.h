// Numbered shell messages, the Error and BrokenConnection exceptions, and
// the levelled diagnostics of the console and the agent.
//
// Every user-visible text is a message code from 100 to 990. Its text comes
// from the catalog "orv_shell.cat" (message n of set 1, n being the code's
// position: ascending code order, codes added later behind) when the
// catalog opens, else from the built-in table. A catalog is a file outside the program, so its text is
// used only when its printf conversions match the built-in text's; any other
// catalog text falls back to the built-in one.
#pragma once

#include <map>

#include "header.h"
#include "value.h"

/// The built-in texts by code, and each code's position, which is its
/// message number in the catalog: 1 to 75 for the original codes in
/// ascending order, then 76 on for codes added later, in the order added.
class MessageCatalog : public std::map<int, const char*> {
public:
  std::map<int, int> index;

  MessageCatalog();
  int GetIndex(int code);
};

extern MessageCatalog message_catalog;

/// The text of message `code`: the catalog's, else the built-in one. Codes
/// 800 and 900 and above come without their 10-character prefix
/// ("2800-", the code and two blanks). Asking for a code that is not in the
/// table is a programming error.
const char* get_message(int code);

/// The shell's reported failure: a message text and the errno of the moment.
/// Each Error keeps its own copy of its text, so a later Error never changes
/// the text of one already caught.
class Error : public Value {
public:
  int errorNo;
  char message[BUFFER_SIZE];

  /// The empty Error (used to receive one from the wire); sets errno to 0.
  Error();
  /// Formats message `code` with the printf arguments and throws itself.
  /// Call sites write `throw Error(code, ...)` so the compiler sees the throw.
  Error(int code, ...);
  /// Formats a printf format with the arguments and throws itself.
  Error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Prints the text on standard output, with " [errno = N]" when asked.
  void Show(bool showErrno);
};

/// A lost peer: the descriptor behind a stream reached its end or failed, or
/// the peer sent bytes that are not a well-formed message.
class BrokenConnection {};

/// Diagnostic level, 0 to 3: 0 nothing extra; 1 independent of the number of
/// agents and clients; 2 connections; 3 commands.
extern int info_level;
/// Put before every diagnostic line ("CONSOLE: ", or "AGENT n: ").
extern const char* info_prefix;
/// Scratch space in which a diagnostic's prefix and text are joined.
extern char info_format[BUFFER_SIZE];

/// Prints message `code` with the arguments, behind info_prefix, when `level`
/// is at most info_level: level 0 on standard output, higher on standard
/// error. Returns the number of characters printed.
int info(int level, int code, ...);
/// The same with a printf format, which must be a literal of the program.
int info(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
