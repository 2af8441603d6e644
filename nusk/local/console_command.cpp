// The console command interpreter: each line the user types.
//
// A line is a console command or a client command, which goes to every
// client of the current group. Of the console commands only kquit is taken
// so far; any other line that is not empty is a client command (a line that
// begins with a symbol or a number is sent from that character on, without
// a leading ':'). The interrupt state takes no client command.
#include <cctype>

#include "console.h"
#include "protocol.h"
#include "readline.h"

void Console::ParseCommandLine(char* line)
{
  Token token(line);
  switch (token.Next()) {
  case END:
    return;
  case NUMBER:
  case SYMBOL: {
    if (interrupted)
      token.Throw(500);
    const char* text = token.Cursor();
    if (*text == ':')
      ++text;
    ReadyBroadcast() << MT_COMMAND_CLIENT << text << endl;
    return;
  }
  case IDENTIFIER:
    if (token == "kquit") {
      QuitCommand(token);
      return;
    }
    if (interrupted)
      token.Throw(500);
    ReadyBroadcast() << MT_COMMAND_CLIENT << static_cast<const char*>(line) << endl;
    return;
  }
}

void Console::QuitCommand(Token)
{
  const char* answer = Readline::ReadCommandLine("Really want to quit? (y/n) ");
  if (answer != nullptr && toupper(static_cast<unsigned char>(answer[0])) == 'Y')
    QuitClients();
}
