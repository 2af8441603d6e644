// The console's terminal: non-canonical input for the life of the program,
// echo control, and the decoding of the bytes a key sends into one key value.
//
// Standard input is switched to non-canonical mode (one byte per read, no
// line editing by the terminal) but keeps signal generation (^C raises
// SIGINT), input CR-to-NL mapping (Enter arrives as 10) and output
// processing ("\n" prints as CR LF). The bytes of eleven editing keys are
// learnt from the terminfo dump of "infocmp -1", or from a built-in table for
// xterm-like terminals when the dump gives nothing.
//
// Terminals send their cursor keys in the form terminfo describes only in
// keypad-transmit mode, so on a terminal the description's `smkx` is written
// at start and `rmkx` again when the settings are restored.
//
// The program's one `Term`, `term`, is defined by the console program itself
// (not by the library), so that tests which link the library never switch
// their own terminal.
#pragma once

#include <termios.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

/// Key values of `Term::GetKey` beyond the plain bytes 1 to 255.
enum TermKey {
  KEY_ESCAPE = 0,  // a lone or unrecognised escape sequence
  KEY_BACKSPACE = 300,
  KEY_INSERT = 301,
  KEY_DELETE = 302,
  KEY_UP = 303,
  KEY_DOWN = 304,
  KEY_RIGHT = 305,
  KEY_LEFT = 306,
  KEY_HOME = 307,
  KEY_END = 308,
  KEY_PAGE_UP = 309,
  KEY_PAGE_DOWN = 310,
  /// The terminal input has ended (end of file or a failed read).
  KEY_END_OF_INPUT = -1,
  /// `Term::Wake` was called: the program is ending and reads no more keys.
  KEY_WOKEN = -2,
};

/// Standard input in non-canonical mode, the key map, and the key decoder.
class Term {
public:
  /// The console's terminal: descriptor 0 and 1, keys from
  /// "infocmp -1 2> /dev/null".
  Term();
  /// Keys read from `inFd`, terminal writes to `outFd`, the capability dump
  /// read from `termInfo` (none: the xterm table). For tests.
  Term(int inFd, int outFd, FILE* termInfo);
  /// Restores the settings found at start.
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  void SetCanonical(bool canonical);
  void SetEcho(bool echo);
  /// Auto-wrap and reverse wraparound on (or off).
  void SetWraparound(bool wrap);
  /// One key: a plain byte 1 to 255, KEY_ESCAPE (0), a key code 300 to 310,
  /// KEY_END_OF_INPUT or KEY_WOKEN.
  int GetKey();

  static char TranslateBackslash(char c);
  static char TranslateCaret(char c);
  void ParseTermInfo();
  /// Reads capability lines until end of file.
  void ParseTermInfo(FILE* dump);
  void UseXTerm();
  void SetupKeymap();

  /// Puts the terminal back as it was found (settings, keypad mode). Safe to
  /// call more than once and from a signal handler (termios and write only).
  void Restore();
  /// Makes the key read in progress, and every later one, return KEY_WOKEN,
  /// so that a program ending on a signal is not held in a blocking read.
  /// Safe to call from a signal handler.
  void Wake();

  const std::map<std::string, std::string>& GetTermcap() const { return termcap; }
  const std::map<std::string, int>& GetKeymap() const { return keymap; }

private:
  void Start(FILE* termInfo, bool runDump);
  void Write(const std::string& bytes);
  int ReadByte(char* byte);
  int Unmatched();

  struct termios oldSettings {};
  std::map<std::string, std::string> termcap;
  std::map<std::string, int> keymap;  // std::string orders by unsigned byte value

  // GetKey's state between calls.
  char c[16] = {};
  int len = 0;

  int inFd;
  int outFd;
  bool haveSettings = false;      // oldSettings were read from a terminal
  std::string keypadOff;          // rmkx, once smkx was written
  volatile sig_atomic_t restored = 0;
  volatile sig_atomic_t woken = 0;
  int wakePipe[2] = {-1, -1};
};

/// The console's terminal, defined by the program.
extern Term term;
