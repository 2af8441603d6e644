// The command history of the line editor: the most recent lines, oldest
// first, and a current line that recall and search move.
#pragma once

#include <string>
#include <vector>

/// Lines entered at the console, at most `maxLines`, and the current one.
class History {
public:
  explicit History(int maxLines);

  /// The current line; there must be one.
  const std::string& GetLine() const;
  /// Replaces the current line; there must be one.
  void PutLine(const std::string& line);
  /// Appends a line, dropping the oldest when the history is full.
  void AddLine(const std::string& line);
  /// Removes the current line; the one before it becomes current when it was
  /// the last.
  void DeleteLine();
  void UpLine();
  void DownLine();
  void MoveToBottom();
  /// Makes current the first line that contains `key`, going backwards from
  /// the line before the current one and wrapping around; the current line
  /// is tested last. False when no line contains it.
  bool Search(const std::string& key);
  int GetNumLines() const { return static_cast<int>(lines.size()); }
  bool IsAtTop() const { return lineNum <= 0; }
  bool IsAtBottom() const { return lineNum >= GetNumLines() - 1; }
  int GetLineNum() const { return lineNum; }

private:
  void CheckLineNum() const;

  std::vector<std::string> lines;
  int maxLines;
  int lineNum = 0;
};
