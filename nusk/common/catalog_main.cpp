// Prints the gencat source of "orv_shell.cat" from the shell's built-in
// texts: set 1, message n the text of the code at position n.
// With a file name as its argument it writes that file instead.
#include <cstdio>
#include <map>

#include "message.h"

namespace {

void put_quoted(FILE* out, const char* text)
{
  fputc('"', out);
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
    case '\n':
      fputs("\\n", out);
      break;
    case '\t':
      fputs("\\t", out);
      break;
    case '\\':
      fputs("\\\\", out);
      break;
    case '"':
      fputs("\\\"", out);
      break;
    default:
      fputc(*p, out);
    }
  }
  fputc('"', out);
}

} // namespace

int main(int argc, char** argv)
{
  FILE* out = argc > 1 ? fopen(argv[1], "w") : stdout;
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  fputs("$ orv_shell.cat: generated from the built-in texts of the shell programs\n", out);
  fputs("$quote \"\n$set 1\n", out);
  // In the order of the message numbers.
  std::map<int, const char*> byNumber;
  for (const auto& entry : message_catalog)
    byNumber[message_catalog.GetIndex(entry.first)] = entry.second;
  for (const auto& [number, text] : byNumber) {
    fprintf(out, "%d ", number);
    put_quoted(out, text);
    fputc('\n', out);
  }
  if (ferror(out) != 0 || (out != stdout && fclose(out) != 0)) {
    perror(argc > 1 ? argv[1] : "stdout");
    return 1;
  }
  return 0;
}
