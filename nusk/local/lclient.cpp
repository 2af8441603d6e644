#include "lclient.h"

#include <cstdio>
#include <cstring>

#include "tools.h"

ClientList clientList;

namespace {

// Room kept free behind the text after every append.
constexpr int BUFFER_RESERVE = 16;

// A line behind the label of the clients that gave it. An unfinished line
// ends its screen line here: what follows it gets a label of its own.
void ShowLabelled(const Group& label, const char* line)
{
  label.Show();
  fputs("| ", stdout);
  fputs(line, stdout);
  const size_t length = strlen(line);
  if (length == 0 || line[length - 1] != '\n')
    fputc('\n', stdout);
}

} // namespace

Client::Client(ClientId _id, Agent* _agent, bool _ready)
    : id(_id), agent(_agent), ready(_ready), buffer(CLIENT_BUFFER_SIZE), bytes(0), cursor(0),
      lastChar(0), heldSince(0)
{
  buffer[0] = '\0';
}

void Client::Compact()
{
  if (cursor == 0)
    return;
  buffer[static_cast<size_t>(cursor)] = lastChar;
  memmove(buffer.data(), buffer.data() + cursor, static_cast<size_t>(bytes - cursor));
  bytes -= cursor;
  cursor = 0;
  buffer[static_cast<size_t>(bytes)] = '\0';
}

void Client::Buffer(const std::string& line)
{
  const int length = static_cast<int>(line.size());
  if (length == 0)
    return;
  Compact();
  if (bytes + length + BUFFER_RESERVE > static_cast<int>(buffer.size()) - 1) {
    // The whole lines make room: they are shown first.
    while (char* whole = GetLine(true))
      Show(whole);
    Compact();
  }
  // A piece that alone passes the bound is shown at once, after what came
  // before it, so nothing is cut or held without end.
  if (length > UNFINISHED_LINE_LIMIT) {
    Dump(true);
    Show(line.c_str());
    return;
  }
  const size_t needed = static_cast<size_t>(bytes + length + BUFFER_RESERVE + 1);
  if (needed > buffer.size())
    buffer.resize(needed > 2 * buffer.size() ? needed : 2 * buffer.size());
  memcpy(buffer.data() + bytes, line.c_str(), static_cast<size_t>(length) + 1);
  bytes += length;

  if (line.back() == '\n')
    heldSince = 0;
  else if (heldSince == 0 || line.find('\n') != std::string::npos)
    heldSince = microseconds(); // a new unfinished line begins
  const char* data = buffer.data();
  const char* lastNewline = static_cast<const char*>(memrchr(data, '\n', static_cast<size_t>(bytes)));
  const int unfinished = bytes - (lastNewline != nullptr ? static_cast<int>(lastNewline - data) + 1 : 0);
  if (unfinished >= UNFINISHED_LINE_LIMIT)
    Dump(true);
}

char* Client::GetLine(bool wholeOnly)
{
  if (bytes == 0)
    return nullptr;
  if (cursor > 0)
    buffer[static_cast<size_t>(cursor)] = lastChar;
  char* data = buffer.data();
  char* start = data + cursor;
  char* newline = static_cast<char*>(memchr(start, '\n', static_cast<size_t>(bytes - cursor)));
  int end;
  if (newline != nullptr) {
    end = static_cast<int>(newline - data) + 1;
    cursor = end;
  } else {
    if (wholeOnly)
      return nullptr; // the unfinished line stays, whole
    end = bytes;
    heldSince = 0;
  }
  lastChar = data[end];
  data[end] = '\0';
  if (end >= bytes) {
    bytes = 0;
    cursor = 0;
  }
  return start;
}

bool Client::ReleasesUnfinished(long double now) const
{
  return ready || (heldSince > 0 && now - heldSince >= UNFINISHED_LINE_WAIT);
}

void Client::Show(const char* line)
{
  ShowLabelled(Group(id), line);
}

void Client::Dump(bool everything)
{
  const bool release = everything || ReleasesUnfinished(microseconds());
  while (char* line = GetLine(!release))
    Show(line);
}

void ClientList::Dump(bool everything)
{
  // Aggregated: the n-th whole lines of all clients in one pass, runs of
  // equal lines (in client order, clients without an n-th line skipped)
  // behind one label. The pending line stays readable while later clients
  // give theirs, as each lies in its own client's buffer. Unfinished lines
  // are never merged: each is shown behind its own client afterwards.
  while (toggle_aggregation) {
    Group label;
    const char* pending = nullptr;
    for (Client& client : *this) {
      const char* line = client.GetLine(true);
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
    client.Dump(everything);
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
