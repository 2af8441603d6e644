// The console's line editor: emacs-style keys and the terminal's editing
// keys on a raw terminal, insert and overwrite modes, history recall and
// search, and TAB completion through a match function.
//
// Echo is off while a line is read, so the editor draws every change itself
// with plain characters: a backspace (8) moves the cursor left, reprinting a
// character moves it right, and a change prints only the changed tail of the
// line followed by backspaces. It knows neither the prompt's length nor the
// screen's width; long lines rely on the terminal's auto-wrap and reverse
// wrap. All editing happens in one fixed buffer of `maxLength` bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "history.h"

/// A completion function: the candidate number `state` (0 for the first
/// call of a completion, then 1, 2, ...) for `prefix`; empty when there are
/// no more.
typedef std::string MatchFunc(const std::string& prefix, int state);

/// Where the editor takes its keys from and draws its line.
struct LineIO {
  std::function<int()> getKey;              // a key value of Term::GetKey
  std::function<void(bool)> setEcho;        // terminal echo on or off
  std::function<void(std::string_view)> write;  // screen output of one key
};

/// The line editor with its history.
class Line {
public:
  /// An empty line in insert mode; `match` may be null (no completion).
  Line(int maxLength, int maxLines, MatchFunc* match, LineIO io);
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  /// Reads and edits one line until Enter and returns it; the text stays
  /// valid until the next Read. When the input ends (or the terminal was
  /// woken to end the program) before Enter, prints a newline, enters
  /// nothing into the history and returns null.
  char* Read();

  void MoveLeft(int n);
  void MoveRight(int n);
  void Insert(const char* chars, int n);
  void Overwrite(const char* chars, int n);
  void Delete(int n);
  void BackSpace(int n);
  void MoveToBeginning();
  void MoveToEnd();
  void KillToEnd();
  void Clear();
  void DisplayLine(const std::string& text);
  void MoveUp();
  void MoveDown();
  void Search();
  void AutoComplete();
  /// True when the line holds only white space.
  bool IsEmpty() const;
  void ToggleInsert() { insert = !insert; }
  bool IsInsert() const { return insert; }

  const char* GetText() const { return buffer.get(); }
  int GetCursor() const { return cursor; }
  int GetLength() const { return length; }
  History& GetHistory() { return history; }

private:
  void Put(const char* bytes, int n) { screen.append(bytes, n); }
  void Put(char byte) { screen.push_back(byte); }
  void PutBackspaces(int n) { screen.append(n, '\b'); }
  void Flush();
  /// Acts on one key; false for Enter.
  bool Act(int key);

  int maxLength;
  std::unique_ptr<char[]> buffer;
  int cursor = 0;
  int length = 0;
  bool insert = true;
  struct {
    int count = 0;
    int start = 0;
    std::string prefix;
  } complete;
  MatchFunc* match;
  struct {
    int count = 0;
    std::string key;
  } search;
  History history;

  LineIO io;
  std::string screen;  // what the current key prints, written once
};
