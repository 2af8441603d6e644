// The console's proxy of one agent: the stream of that agent's connection,
// its host name and agent number, its clients' configurations, and its
// share of every named group, so that a group definition goes to an agent
// only when its share changed.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "group.h"
#include "socket.h"

class Agent : public Stream {
public:
  std::string hostName;
  int agentId;
  /// The agent's share of each named group; "all" holds its clients.
  GroupList groupList;
  /// One configuration per client, in increasing client number.
  std::vector<Config> clientConfig;
  bool connected;

  /// A proxy without a connection. Its stream has no descriptor until the
  /// connection is accepted, so nothing written before reaches any file.
  Agent(const std::string& _hostName, int _agentId);

  int GetAgentId() const { return agentId; }
  const std::string& GetHostName() const { return hostName; }
  /// The agent's clients.
  Group& Clients();

  /// Adds a client of this agent; called in increasing client number.
  void AddClient(ClientId clientId, const Config& config);
  /// Takes over the descriptor of the accepted connection and sends the
  /// start block; message 101 when the agent is connected already.
  void InitializeConnection(Socket& socket);
  /// Sends the agent its share of a group when that share changed.
  void SetGroup(const std::string& groupName, Group members);
};
