/*
 * Edits one input line on the terminal. Read fetches keys, Act hands each to an editing method,
 * and the output gathered in screen is written once per key. The methods change the buffer and the
 * display together, so cursor must match the terminal's own position. The text stays
 * NUL-terminated and shorter than maxLength. While it is typed, the line has the newest history
 * entry reserved for it.
 */
#include "line.h"

#include <cctype>
#include <cstring>

#include "term.h"

namespace {

// strchr also finds the terminating NUL, so '\0' is ruled out first.
bool IsDelimiter(char c) { return c != '\0' && strchr(" \t\n(){}*&,;:", c) != nullptr; }

enum : int {
  CTRL_A = 1,
  CTRL_B = 2,
  CTRL_D = 4,
  CTRL_E = 5,
  CTRL_F = 6,
  TAB = 9,
  ENTER = 10,
  CTRL_K = 11,
  CTRL_N = 14,
  CTRL_P = 16,
  CTRL_R = 18,
  CTRL_U = 21,
};

}  // namespace

Line::Line(int maxLength, int maxLines, MatchFunc* match, LineIO io)
    : maxLength(maxLength),
      buffer(new char[maxLength]()),
      match(match),
      history(maxLines),
      io(std::move(io)) {}

void Line::Flush() {
  if (!screen.empty()) io.write(screen);
  screen.clear();
}

char* Line::Read() {
  length = cursor = 0;
  buffer[0] = '\0';
  // This empty entry lets the user go up to older lines and come back; each way out of Read fills
  // or removes it.
  history.AddLine("");
  history.MoveToBottom();
  io.setEcho(false);
  for (;;) {
    int key = io.getKey();
    if (key == KEY_END_OF_INPUT || key == KEY_WOKEN) {
      // A recalled older line may be current, so the bottom is selected first to delete only the
      // reserved entry.
      history.MoveToBottom();
      history.DeleteLine();
      Put('\n');
      Flush();
      io.setEcho(true);
      return nullptr;
    }
    // Any other key ends the cycle, so the next Tab or Ctrl-R starts afresh from the text then
    // shown.
    if (key != TAB) complete.count = 0;
    if (key != CTRL_R) search.count = 0;
    bool more = Act(key);
    Flush();
    if (!more) break;
  }
  // The result goes into the newest entry even when it was recalled from an older one.
  history.MoveToBottom();
  history.PutLine(buffer.get());
  Put('\n');
  Flush();
  io.setEcho(true);
  if (IsEmpty()) history.DeleteLine();
  return buffer.get();
}

bool Line::Act(int key) {
  switch (key) {
    case CTRL_A:
    case KEY_HOME: MoveToBeginning(); break;
    case CTRL_B:
    case KEY_LEFT: MoveLeft(1); break;
    case CTRL_D:
    case KEY_DELETE: Delete(1); break;
    case CTRL_E:
    case KEY_END: MoveToEnd(); break;
    case CTRL_F:
    case KEY_RIGHT: MoveRight(1); break;
    case TAB:
      if (match) AutoComplete();
      break;
    case ENTER: return false;
    case CTRL_K: KillToEnd(); break;
    case CTRL_N:
    case KEY_DOWN: MoveDown(); break;
    case CTRL_P:
    case KEY_UP: MoveUp(); break;
    case CTRL_R: Search(); break;
    // For a freshly typed line the stored entry is still empty, so this clears it.
    case CTRL_U: DisplayLine(history.GetLine()); break;
    case KEY_BACKSPACE: BackSpace(1); break;
    case KEY_INSERT: ToggleInsert(); break;
    default:
      // Page up and down, a lone escape and control characters do nothing.
      if (key > 0 && key < 256 && !std::iscntrl(key)) {
        char ch = static_cast<char>(key);
        if (insert)
          Insert(&ch, 1);
        else
          Overwrite(&ch, 1);
      }
      break;
  }
  return true;
}

void Line::MoveLeft(int n) {
  for (; cursor > 0 && n > 0; n--) {
    Put('\b');
    cursor--;
  }
}

void Line::MoveRight(int n) {
  // Printing the character under the cursor is what moves the terminal's cursor right.
  for (; cursor < length && n > 0; n--) Put(buffer[cursor++]);
}

void Line::MoveToBeginning() { MoveLeft(cursor); }

void Line::MoveToEnd() { MoveRight(length - cursor); }

void Line::Insert(const char* chars, int n) {
  // Room for the NUL must remain: with maxLength 10 and length 7, two characters fit and three are
  // refused whole.
  if (n < 0 || length + n >= maxLength) return;
  int rest = length - cursor;
  // Inserting "X" at position 1 of "abc" prints "Xbc" and two backspaces; the buffer then shifts
  // its tail, NUL included.
  Put(chars, n);
  Put(buffer.get() + cursor, rest);
  PutBackspaces(rest);
  memmove(buffer.get() + cursor + n, buffer.get() + cursor, rest + 1);
  memcpy(buffer.get() + cursor, chars, n);
  cursor += n;
  length += n;
}

void Line::Overwrite(const char* chars, int n) {
  for (int i = 0; i < n; i++) {
    if (cursor < length) {
      Put(chars[i]);
      buffer[cursor++] = chars[i];
    } else {
      Insert(chars + i, 1);
    }
  }
}

void Line::Delete(int n) {
  if (cursor >= length || n < 1) return;
  if (n > length - cursor) n = length - cursor;
  int rest = length - cursor;
  // Deleting one character at the start of "abc" prints "bc", a space over the old "c", and three
  // backspaces.
  Put(buffer.get() + cursor + n, rest - n);
  screen.append(n, ' ');
  PutBackspaces(rest);
  memmove(buffer.get() + cursor, buffer.get() + cursor + n, rest - n + 1);
  length -= n;
}

void Line::BackSpace(int n) {
  if (cursor < 1 || n < 1) return;
  if (n > cursor) n = cursor;
  MoveLeft(n);
  Delete(n);
}

void Line::KillToEnd() { Delete(length - cursor); }

void Line::Clear() {
  MoveToBeginning();
  KillToEnd();
}

void Line::DisplayLine(const std::string& text) {
  Clear();
  int n = static_cast<int>(text.size());
  if (n > maxLength - 1) n = maxLength - 1;
  memcpy(buffer.get(), text.data(), n);
  buffer[n] = '\0';
  length = n;
  Put(buffer.get(), n);
  cursor = length;
}

bool Line::IsEmpty() const {
  for (int i = 0; i < length; i++)
    if (!std::isspace(static_cast<unsigned char>(buffer[i]))) return false;
  return true;
}

void Line::MoveUp() {
  // Edits to a recalled line are kept in its entry before leaving it; a blanked line is not
  // stored, so the entry keeps its text.
  if (!IsEmpty()) history.PutLine(buffer.get());
  if (!history.IsAtTop()) {
    history.UpLine();
    DisplayLine(history.GetLine());
  }
}

void Line::MoveDown() {
  if (!IsEmpty()) history.PutLine(buffer.get());
  if (!history.IsAtBottom()) {
    history.DownLine();
    DisplayLine(history.GetLine());
  }
}

void Line::Search() {
  if (search.count == 0) {
    if (IsEmpty()) return;
    // With the text stored first, a search that matches no other line comes round to this one.
    // Repeats reuse the key, as the buffer then shows a match.
    history.PutLine(buffer.get());
    search.key = buffer.get();
  }
  if (history.Search(search.key))
    DisplayLine(history.GetLine());
  else
    DisplayLine(search.key);
  search.count++;
}

void Line::AutoComplete() {
  // Only at the end of a word.
  if (!(buffer[cursor] == '\0' || IsDelimiter(buffer[cursor]))) return;
  if (cursor == 0 || IsDelimiter(buffer[cursor - 1])) return;
  if (complete.count == 0) {
    int start = cursor;
    while (start > 0 && !IsDelimiter(buffer[start - 1])) start--;
    complete.start = start;
    complete.prefix.assign(buffer.get() + start, cursor - start);
  }
  // The count selects the candidate: 0 at the first Tab, then 1, 2 and so on, until an empty
  // answer restores the typed prefix and starts over.
  std::string candidate = match(complete.prefix, complete.count);
  if (candidate.empty()) {
    candidate = complete.prefix;
    complete.count = 0;
  } else {
    complete.count++;
  }
  // Removes the previous candidate, not just the prefix: with the word starting at 4 and the
  // cursor at 10, six characters go.
  BackSpace(cursor - complete.start);
  Insert(candidate.data(), static_cast<int>(candidate.size()));
}
