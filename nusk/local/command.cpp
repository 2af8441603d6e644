// The console command interpreter: every line the user types.
//
// A line is a console command (help, group, on, interrupt, leave, kquit,
// each by any prefix of its name) or a client command, which goes to every
// client of the current group. A mistyped console command throws the Token
// with its message, before anything is changed or sent; the command loop
// reports it with message 800 and takes the next line.
//
// The current group can be left without members: "ready" when no client is
// ready, or a group of the user that was emptied while it was current. A
// line for the clients would then reach nobody, so it is refused with
// message 550, as `on` refuses such a group. Named groups of the user are
// never empty: every operation that empties one deletes it.
#include "command.h"

#include <cassert>
#include <cctype>
#include <cstdio>
#include <string>

#include "console.h"
#include "protocol.h"
#include "readline.h"
#include "tools.h"

const Topic cmdList[numCmds] = {
  {"help", 0, 900, 901},      {"group", 1, 902, 903}, {"on", 2, 904, 905},
  {"interrupt", 3, 906, 907}, {"leave", 4, 908, 909}, {"kquit", 5, 910, 911},
};

const Topic topicList[numTopics] = {
  {"general", -1, 950, 951},
  {"editing", -1, 952, 953},
  {"states", -1, 954, 955},
  {"restrictions", -1, 956, 957},
};

namespace {

// The first row whose name the token is a prefix of.
const Topic* FindTopic(const Topic* rows, int count, const Token& token)
{
  for (int i = 0; i < count; ++i)
    if (token == rows[i].name)
      return &rows[i];
  return nullptr;
}

void ShowTopics(const Topic* rows, int count)
{
  for (int i = 0; i < count; ++i)
    printf("%14s -- %s\n", rows[i].name, get_message(rows[i].brief));
}

bool IsNumberName(const std::string& name)
{
  return !name.empty() && isdigit(static_cast<unsigned char>(name[0]));
}

} // namespace

void Console::ParseCommandLine(char* line)
{
  if (enable_aggregation)
    toggle_aggregation = true;
  Token token(line);
  switch (token.Next()) {
  case END: {
    if (interrupted)
      return;
    const auto keyEnter = globalConfig.find("key_enter");
    if (keyEnter == globalConfig.end())
      return;
    RequireMembers(token);
    printf("%s\n", keyEnter->second.c_str());
    ReadyBroadcast() << MT_COMMAND_ENTER << endl;
    return;
  }
  case NUMBER:
  case SYMBOL: {
    if (interrupted)
      token.Throw(500);
    RequireMembers(token);
    // The output of a ':' command is shown client by client.
    if (enable_aggregation && token == ':')
      toggle_aggregation = false;
    const char* text = token.Cursor();
    if (*text == ':')
      ++text;
    ReadyBroadcast() << MT_COMMAND_CLIENT << text << endl;
    return;
  }
  case IDENTIFIER: {
    int count = 0;
    int id = -1;
    for (const Topic& cmd : cmdList)
      if (token == cmd.name) {
        ++count;
        id = cmd.id;
      }
    if (count == 0) {
      if (interrupted)
        token.Throw(500);
      RequireMembers(token);
      // The whole line as typed, leading blanks included.
      ReadyBroadcast() << MT_COMMAND_CLIENT << static_cast<const char*>(line) << endl;
      return;
    }
    if (count > 1)
      token.Throw(501);
    switch (id) {
    case 0: HelpCommand(token); return;
    case 1: GroupCommand(token); return;
    case 2: OnCommand(token); return;
    case 3: InterruptCommand(token); return;
    case 4: LeaveCommand(token); return;
    case 5: QuitCommand(token); return;
    }
    assert(!"Invalid command index");
    return;
  }
  }
  assert(!"Undefined token.");
}

void Console::RequireMembers(Token& token)
{
  if (CurrentGroup().empty())
    token.Throw(550);
}

void Console::HelpCommand(Token token)
{
  switch (token.Next()) {
  case END:
    printf("Commands:\n");
    ShowTopics(cmdList, numCmds);
    printf("\nTopics:\n");
    ShowTopics(topicList, numTopics);
    printf("\n%s", get_message(990));
    return;
  case IDENTIFIER: {
    const Topic* topic = FindTopic(cmdList, numCmds, token);
    if (topic == nullptr)
      topic = FindTopic(topicList, numTopics, token);
    if (topic != nullptr) {
      printf("%s\n\n%s", get_message(topic->brief), get_message(topic->detail));
      return;
    }
    // A topic of the client: asked of the current group's first client.
    if (interrupted)
      return;
    RequireMembers(token);
    ReadyUnicast() << MT_COMMAND_HELP << static_cast<const char*>(token.Cursor()) << endl;
    return;
  }
  default:
    token.Throw(530);
  }
}

void Console::GroupCommand(Token token)
{
  switch (token.Next()) {
  case END:
    groupList.ShowAll();
    return;
  case SYMBOL:
    token.Throw(510);
  default:
    break;
  }
  const std::string name = static_cast<std::string>(token);
  if (token.Next() == END) {
    Group* group = groupList.FindGroup(name);
    if (group == nullptr)
      token.ThrowPrev(511);
    group->Show(name);
    return;
  }
  if (IsNumberName(name))
    token.ThrowPrev(512);
  if (name == "all" || name == "ready")
    token.ThrowPrev(513);
  GroupSubcommand(name, token);
}

void Console::GroupSubcommand(std::string name, Token token)
{
  Group newGroup;
  if (token == '-') {
    if (groupList.FindGroup(name) == nullptr)
      token.Throw(511);
    ParseGroupExpression(newGroup, token);
    Group& group = groupList[name];
    group.Delete(newGroup);
    BroadcastGroupUpdate(name);
    if (group.empty()) {
      groupList.erase(name);
      info(0, 600, name.c_str());
    } else {
      group.Show(name);
    }
  } else if (token == '+') {
    ParseGroupExpression(newGroup, token);
    if (newGroup.empty() && groupList.FindGroup(name) == nullptr) {
      info(0, 601, name.c_str());
      return;
    }
    Group& group = groupList[name];
    group.Add(newGroup);
    group.Show(name);
    BroadcastGroupUpdate(name);
  } else if (token == '=') {
    ParseGroupExpression(newGroup, token);
    if (newGroup.empty()) {
      // Set to nothing: deleted like a group emptied by "-".
      if (groupList.FindGroup(name) == nullptr) {
        info(0, 601, name.c_str());
        return;
      }
      groupList.erase(name);
      BroadcastGroupUpdate(name);
      info(0, 600, name.c_str());
      return;
    }
    groupList[name] = newGroup;
    newGroup.Show(name);
    BroadcastGroupUpdate(name);
  } else {
    token.Throw(514);
  }
}

bool Console::ParseGroupExpression(Group& group, Token token)
{
  RangeState rangeState = LAST;
  int first = 0; // the pending number in FIRST and SPAN
  for (;;) {
    const TokenType type = token.Next();
    switch (type) {
    case NUMBER: {
      const int n = static_cast<int>(token);
      if (n >= numClients)
        token.Throw(515);
      if (rangeState == SPAN) {
        if (first > n)
          token.Throw(516);
        group.Add(Range(first, n + 1));
        rangeState = LAST;
      } else {
        if (rangeState == FIRST)
          group.Add(first);
        first = n;
        rangeState = FIRST;
      }
      continue;
    }
    case SYMBOL:
      if (token == ':' && rangeState == FIRST) {
        rangeState = SPAN;
        continue;
      }
      token.Throw(517);
    case IDENTIFIER: {
      Group* named = groupList.FindGroup(static_cast<std::string>(token));
      if (named == nullptr)
        token.Throw(511);
      group.Add(*named);
      break; // then as at the end, without ending the list
    }
    case END:
      break;
    }
    if (rangeState == SPAN)
      token.ThrowPrev(518);
    if (rangeState == FIRST)
      group.Add(first);
    rangeState = LAST;
    if (type == END)
      break;
  }
  assert(rangeState == LAST && "rangeState == LAST");
  return true;
}

void Console::OnCommand(Token token)
{
  if (token.Next() == END)
    token.Throw(550);
  const std::string name = static_cast<std::string>(token);
  Group* group = groupList.FindGroup(name);
  // A group without members would leave the commands nobody to reach.
  if (group == nullptr || group->empty())
    token.Throw(550);
  SetCurrentGroup(name);
}

void Console::InterruptCommand(Token token)
{
  if (!interrupted)
    return;
  if (token.Next() != END)
    token.Throw(540);
  Broadcast() << MT_COMMAND_INTERRUPT << endl;
  interrupted = false;
}

void Console::LeaveCommand(Token token)
{
  if (interrupted) {
    interrupted = false;
    return;
  }
  RequireMembers(token);
  // A client command from the command word on, as typed.
  ReadyBroadcast() << MT_COMMAND_CLIENT << static_cast<const char*>(token.Cursor()) << endl;
}

void Console::QuitCommand(Token)
{
  const char* answer = Readline::ReadCommandLine("Really want to quit? (y/n) ");
  if (answer == nullptr) {
    // The end of input answers yes; a signal that ends the console ends it
    // here instead.
    EndIfSignalled();
    QuitClients();
    return;
  }
  if (toupper(static_cast<unsigned char>(answer[0])) == 'Y')
    QuitClients();
}
