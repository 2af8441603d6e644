/*
 * Collects the agent's clients in the group "all" before the connection exists, sends them once it
 * does, and cuts each later group down to them.
 */
#include "lagent.h"

#include "message.h"
#include "protocol.h"

Agent::Agent(const std::string& _hostName, int _agentId)
    : Stream(-1, -1), hostName(_hostName), agentId(_agentId), connected(false)
{
  groupList["all"] = Group();
}

Group& Agent::Clients()
{
  return *groupList.FindGroup("all");
}

void Agent::AddClient(ClientId clientId, const Config& config)
{
  Clients().Add(clientId);
  clientConfig.push_back(config);
}

void Agent::InitializeConnection(Socket& socket)
{
  if (connected)
    throw Error(101, agentId);
  connected = true;
  info(2, 820, agentId, hostName.c_str());
  // The stream has no descriptors until here, so the start block must come after.
  Redirect(socket.FdToRead(), socket.FdToWrite());
  WriteSetup(*this, Clients(), clientConfig, info_level);
}

void Agent::SetGroup(const std::string& groupName, Group members)
{
  // Two subtractions give the share: clients {0,1,2} and members {1,2,5} leave difference {0},
  // then intersection {1,2}.
  Group difference = Clients();
  difference.Delete(members);
  Group intersection = Clients();
  intersection.Delete(difference);

  Group* group = groupList.FindGroup(groupName);
  // An unknown group equals an empty share, so nothing is sent for it.
  const bool sameGroup = group != nullptr ? *group == intersection : intersection.empty();
  if (sameGroup)
    return;
  WriteGroup(*this, groupName, intersection);
  if (intersection.empty())
    groupList.erase(groupName);
  else
    groupList[groupName] = intersection;
}
