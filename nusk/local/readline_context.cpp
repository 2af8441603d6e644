// The completion context and its generator.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "readline.h"

namespace Readline {

std::vector<std::unique_ptr<std::string>> contextQueue;
std::set<const std::string*, StringCompare> contextSet;

namespace {

// Where GenerateVariable goes on: the context line, the position in its
// text, and the length of the prefix of this completion.
size_t generateLine = SIZE_MAX;
size_t generatePos = 0;
size_t generatePrefixLength = 0;

// A dot counts as part of a word, so "a.b" is completed as one name; "->" spans two characters and
// is matched separately in GenerateVariable.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

}  // namespace

void AddContext(const std::string& outputLine) {
  const char* s = outputLine.c_str();
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (space(*s)) s++;
  if (!digit(*s)) return;
  while (digit(*s)) s++;
  if (!space(*s)) return;
  while (space(*s)) s++;
  if (*s == '\0') return;

  auto text = std::make_unique<std::string>(s);
  // The set compares the texts behind the pointers, so a new string finds an equal older one; a
  // repeat keeps its old place in the queue.
  if (contextSet.count(text.get())) return;
  if (contextQueue.size() >= static_cast<size_t>(MAX_CONTEXT)) {
    // The set only borrows strings that the queue owns, so its entry must go before the queue
    // frees the text it is ordered by.
    contextSet.erase(contextQueue.front().get());
    contextQueue.erase(contextQueue.begin());
  }
  // Must precede the move, which leaves text null.
  contextSet.insert(text.get());
  contextQueue.push_back(std::move(text));
}

std::string GenerateVariable(const std::string& prefix, int state) {
  if (state == 0) {
    if (prefix.empty() || contextQueue.empty()) return std::string();
    generatePrefixLength = prefix.size();
    generateLine = 0;
    generatePos = 0;
  }
  if (prefix.empty()) return std::string();
  while (generateLine < contextQueue.size()) {
    const std::string& text = *contextQueue[generateLine];
    const char* base = text.c_str();
    size_t size = text.size();
    const char* hit = generatePos <= size ? strstr(base + generatePos, prefix.c_str()) : nullptr;
    if (!hit) {
      generateLine++;
      generatePos = 0;
      continue;
    }
    size_t begin = hit - base;
    size_t end = begin + generatePrefixLength;
    // Widens the hit to the whole access chain: prefix "x" in "p->x.y = 1;" hits at 3, begin walks
    // back to 0 and end on to 6, giving "p->x.y".
    for (;;) {
      if (begin >= 1 && IsWordChar(base[begin - 1]))
        begin--;
      else if (begin >= 2 && base[begin - 2] == '-' && base[begin - 1] == '>')
        begin -= 2;
      else
        break;
    }
    for (;;) {
      if (end < size && IsWordChar(base[end]))
        end++;
      else if (end + 1 < size && base[end] == '-' && base[end + 1] == '>')
        end += 2;
      else
        break;
    }
    // Resuming behind the whole word returns it once even if it contains the prefix twice.
    generatePos = end;
    return text.substr(begin, end - begin);
  }
  return std::string();
}

}  // namespace Readline
