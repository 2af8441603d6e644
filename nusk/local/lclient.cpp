#include "lclient.h"

#include <cstdio>
#include <cstring>

#include "tools.h"

ClientList clientList;

namespace {

// Room kept free behind the text after every append.
constexpr int BUFFER_RESERVE = 16;

// A line behind the label of the clients that gave it.
void ShowLabelled(const Group& label, const char* line)
{
  label.Show();
  fputs("| ", stdout);
  fputs(line, stdout);
}

} // namespace

Client::Client(ClientId _id, Agent* _agent, bool _ready)
    : id(_id), agent(_agent), ready(_ready), bytes(0), cursor(0), lastChar(0)
{
  buffer[0] = '\0';
}

void Client::Buffer(const std::string& line)
{
  const int length = static_cast<int>(line.size());
  if (bytes + length + BUFFER_RESERVE > CLIENT_BUFFER_SIZE - 1)
    Dump();
  // A line that the empty buffer cannot take either is shown at once, after
  // what came before it, so nothing is cut or written past the buffer.
  if (length + BUFFER_RESERVE > CLIENT_BUFFER_SIZE - 1) {
    Show(line.c_str());
    return;
  }
  memcpy(buffer + bytes, line.c_str(), static_cast<size_t>(length) + 1);
  bytes += length;
}

char* Client::GetLine()
{
  if (bytes == 0)
    return nullptr;
  if (cursor > 0)
    buffer[cursor] = lastChar;
  char* start = buffer + cursor;
  char* newline = static_cast<char*>(memchr(start, '\n', static_cast<size_t>(bytes - cursor)));
  int end;
  if (newline != nullptr) {
    end = static_cast<int>(newline - buffer) + 1;
    cursor = end;
  } else {
    end = bytes; // a partial line, shown without a newline
  }
  lastChar = buffer[end];
  buffer[end] = '\0';
  if (end >= bytes) {
    bytes = 0;
    cursor = 0;
  }
  return start;
}

void Client::Show(const char* line)
{
  ShowLabelled(Group(id), line);
}

void Client::Dump()
{
  while (char* line = GetLine())
    Show(line);
}

void ClientList::Dump()
{
  // Aggregated: the n-th lines of all clients in one pass, runs of equal
  // lines (in client order, clients without an n-th line skipped) behind
  // one label. The pending line stays readable while later clients give
  // theirs, as each lies in its own client's buffer.
  while (toggle_aggregation) {
    Group label;
    const char* pending = nullptr;
    for (Client& client : *this) {
      const char* line = client.GetLine();
      if (line == nullptr)
        continue;
      if (pending != nullptr && strcmp(line, pending) == 0) {
        label.Add(client.GetId());
        continue;
      }
      if (pending != nullptr)
        ShowLabelled(label, pending);
      pending = line;
      label = Group(client.GetId());
    }
    if (pending == nullptr)
      break;
    ShowLabelled(label, pending);
  }
  for (Client& client : *this)
    client.Dump();
}

bool IsGroupReady(Group group)
{
  for (Group::iterator i = group.begin(); i != group.end(); i++)
    if (!clientList[static_cast<size_t>(*i)].IsReady())
      return false;
  return true;
}

void SetGroupReady(Group group, bool ready)
{
  for (Group::iterator i = group.begin(); i != group.end(); i++)
    clientList[static_cast<size_t>(*i)].SetReady(ready);
}

Group GetReadyGroup(Group group)
{
  Group readyGroup;
  for (Group::iterator i = group.begin(); i != group.end(); i++)
    if (clientList[static_cast<size_t>(*i)].IsReady())
      readyGroup.Add(*i);
  return readyGroup;
}
