/*
 * Writes and reads the messages between console and agent. Each reader takes the fields in the
 * order its writer sends them, so a change on one side needs the same change on the other. A
 * connection starts with the Hello functions, then Setup, whose clients are what later groups are
 * checked against. After that the kind byte selects the payload, and the end byte is read last.
 * Malformed input ends in BrokenConnection, while CheckHello reports a refused greeting as an
 * Error.
 */
#include "protocol.h"

namespace {

// last is not a member, so a range from 2 to 5 counts 3. Widening before the subtraction keeps
// extreme bounds from overflowing int.
long long MemberCount(const Group& group) {
  long long count = 0;
  for (const Range& r : group.rangeList)
    count += static_cast<long long>(r.last) - r.first;
  return count;
}

// Whether every member of part is one of clients. The received clients may
// hold touching ranges, so they are merged first.
bool Among(const Group& part, const Group& clients) {
  // Received ranges 0 to 2 and 2 to 4 become 0 to 4. A part from 1 to 3 then lies inside one
  // range, though neither original holds it.
  Group merged;
  for (const Range& r : clients.rangeList)
    merged.Add(r);
  for (const Range& r : part.rangeList) {
    bool inside = false;
    for (const Range& c : merged.rangeList)
      inside = inside || c.Contains(r);
    if (!inside)
      return false;
  }
  // An empty part passes, which the message that removes a group relies on.
  return true;
}

}  // namespace

void WriteHello(Stream& stream, int agentNo, int sessionKey) {
  stream << agentNo << sessionKey << endl;
}

void ReadHello(Stream& stream, Hello& hello) {
  stream >> hello.agentNo >> hello.sessionKey;
  stream >> endl;
}

void CheckHello(const Hello& hello, int sessionKey, const std::vector<bool>& connected) {
  // This must come first: the number is used as an index into connected below.
  if (hello.agentNo < 0 || hello.agentNo >= static_cast<int>(connected.size()))
    throw Error(116, hello.agentNo);
  if (hello.sessionKey != sessionKey)
    throw Error(117, hello.sessionKey, hello.agentNo);
  if (connected[hello.agentNo])
    throw Error(101, hello.agentNo);
}

void WriteSetup(Stream& stream, Group& clients, std::vector<Config>& configs, int infoLevel) {
  stream << clients << configs << infoLevel << endl;
}

void ReadSetup(Stream& stream, Setup& setup) {
  stream >> setup.clients >> setup.configs >> setup.infoLevel;
  stream >> endl;
  // The agent looks a client's variables up by its index among its clients.
  if (MemberCount(setup.clients) != static_cast<long long>(setup.configs.size())) {
    // BrokenConnection carries no text, so the reason is printed before it is thrown.
    info(2, "Received %d configurations for %lld clients.\n",
         static_cast<int>(setup.configs.size()), MemberCount(setup.clients));
    throw BrokenConnection();
  }
}

void WriteCommand(Stream& stream, const std::string& group, char kind,
                  const std::string& text) {
  stream << group << kind << text << endl;
}

void WriteCommand(Stream& stream, const std::string& group, char kind) {
  stream << group << kind << endl;
}

void WriteGlobalConfig(Stream& stream, Config& globals) {
  // The group name is filled in because ReadCommand expects one ahead of each kind byte.
  stream << std::string("all") << MT_GLOBAL_CONFIG << globals << endl;
}

void WriteGroup(Stream& stream, const std::string& name, Group& share) {
  stream << name << MT_COMMAND_GROUP << share << endl;
}

void ReadCommand(Stream& stream, const Group& clients, Command& command) {
  // Clears what an earlier message left in a reused object, since each kind fills just its own
  // fields.
  command = Command();
  stream >> command.group >> command.kind;
  switch (command.kind) {
  case MT_COMMAND_CLIENT:
  case MT_COMMAND_HELP:
    stream >> command.text;
    break;
  case MT_GLOBAL_CONFIG:
    stream >> command.config;
    break;
  case MT_COMMAND_GROUP:
    stream >> command.share;
    if (!Among(command.share, clients)) {
      info(2, "Received group '%s' with members of other agents.\n", command.group.c_str());
      throw BrokenConnection();
    }
    break;
  case MT_COMMAND_INTERRUPT:
  case MT_COMMAND_ENTER:
  case MT_COMMAND_QUIT:
    break;
  default:
    info(2, "Received the unknown command kind %d.\n", command.kind);
    throw BrokenConnection();
  }
  stream >> endl;
}

void WriteData(Stream& stream, ClientId client, const std::string& line) {
  stream << MT_CLIENT_DATA << client << line << endl;
}

void WriteReady(Stream& stream, ClientId client) { stream << MT_CLIENT_READY << client << endl; }

void WriteError(Stream& stream, Error& error) { stream << MT_CLIENT_ERROR << error << endl; }

void ReadReport(Stream& stream, const Group& clients, Report& report, Error& error) {
  report = Report();
  stream >> report.kind;
  switch (report.kind) {
  case MT_CLIENT_DATA:
    stream >> report.client >> report.line;
    break;
  case MT_CLIENT_READY:
    stream >> report.client;
    break;
  case MT_CLIENT_ERROR:
    stream >> error;
    break;
  default:
    info(2, "Received the unknown report kind %d.\n", report.kind);
    throw BrokenConnection();
  }
  // The console indexes its client table with this number.
  if (report.kind != MT_CLIENT_ERROR && !clients.HasMember(report.client)) {
    info(2, "Received a report for client %d, not one of the agent's.\n", report.client);
    throw BrokenConnection();
  }
  stream >> endl;
}
