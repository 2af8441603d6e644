/*
 * Keeps the lines in a vector with an index as the current line. Adding a line does not move that
 * index, so a caller that wants the new line follows with MoveToBottom.
 */
#include "history.h"

#include <cassert>

History::History(int maxLines) : maxLines(maxLines) {}

void History::CheckLineNum() const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  assert(0 <= lineNum && lineNum < lines.size());
#pragma GCC diagnostic pop
}

const std::string& History::GetLine() const {
  CheckLineNum();
  return lines[lineNum];
}

void History::PutLine(const std::string& line) {
  CheckLineNum();
  lines[lineNum] = line;
}

void History::AddLine(const std::string& line) {
  if (GetNumLines() >= maxLines && !lines.empty()) lines.erase(lines.begin());
  lines.push_back(line);
}

void History::DeleteLine() {
  CheckLineNum();
  lines.erase(lines.begin() + lineNum);
  // Removing the last of 3 lines leaves 2, so index 2 drops to 1.
  if (lineNum > 0 && lineNum >= GetNumLines()) lineNum--;
}

void History::UpLine() {
  if (lineNum > 0) lineNum--;
}

void History::DownLine() {
  if (lineNum < GetNumLines() - 1) lineNum++;
}

void History::MoveToBottom() { lineNum = lines.empty() ? 0 : GetNumLines() - 1; }

bool History::Search(const std::string& key) {
  int n = GetNumLines();
  for (int i = 1; i <= n; i++) {
    int at = ((lineNum - i) % n + n) % n;
    if (lines[at].find(key) != std::string::npos) {
      lineNum = at;
      return true;
    }
  }
  return false;
}
