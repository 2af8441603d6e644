/*
 * Points broadcast at the agents of the group's members, plus all the agents when asked, and
 * unicast at the first member's agent alone; an empty group leaves unicast cleared.
 */
#include "console.h"
#include "lclient.h"

void SetDestinations(Stream& broadcast, Stream& unicast, bool everyAgent, Group group,
                     const std::vector<Agent*>& agents)
{
  broadcast.clear();
  unicast.clear();
  if (everyAgent)
    broadcast.insert(agents.begin(), agents.end());
  if (group.empty())
    return;
  for (Group::iterator i = group.begin(); i != group.end(); i++)
    broadcast.insert(clientList[static_cast<size_t>(*i)].GetAgent());
  unicast.insert(clientList[static_cast<size_t>(*group.begin())].GetAgent());
}
