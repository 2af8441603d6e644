// The console's record of one client: the agent that runs it, whether it
// has prompted since the last command, and its output until the next
// display.
//
// The global clientList holds one record per client, indexed by client
// number; it is filled once from the instance file and never shrinks.
#pragma once

#include <string>
#include <vector>

#include "group.h"

class Agent;

/// Bytes of a client's output buffer, its terminating NUL included.
constexpr int CLIENT_BUFFER_SIZE = 2048;

class Client {
public:
  ClientId id;
  Agent* agent; // not owned
  bool ready;
  char buffer[CLIENT_BUFFER_SIZE];
  int bytes;
  int cursor;
  char lastChar;

  Client(ClientId _id, Agent* _agent, bool _ready);

  ClientId GetId() const { return id; }
  Agent* GetAgent() const { return agent; }
  bool IsReady() const { return ready; }
  void SetReady(bool _ready) { ready = _ready; }

  /// Appends one line of output (with its newline when it has one).
  void Buffer(const std::string& line);
  /// The next buffered line, or null when nothing is buffered. The text
  /// stays readable until the next Buffer.
  char* GetLine();
  /// Shows every buffered line behind the client's number.
  void Dump();

private:
  void Show(const char* line);
};

class ClientList : public std::vector<Client> {
public:
  /// Shows the buffered output of every client: client by client, or with
  /// toggle_aggregation line by line across clients, equal lines merged.
  void Dump();
};

extern ClientList clientList;

/// Every member is ready (true for an empty group).
bool IsGroupReady(Group group);
void SetGroupReady(Group group, bool ready);
/// The members that are ready.
Group GetReadyGroup(Group group);
