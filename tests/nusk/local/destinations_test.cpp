// The agents a command for a group reaches.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "lclient.h"

namespace {

// Four clients on three agents, two of them sharing agent 0, so a group can have more members than
// destinations.
class Destinations : public ::testing::Test {
protected:
  Agent a0{"h0", 0}, a1{"h1", 1}, a2{"h2", 2};
  std::vector<Agent*> agents{&a0, &a1, &a2};
  Stream broadcast{-1, -1};
  Stream unicast{-1, -1};

  // Clients 0 and 1 on agent 0, 2 on agent 1, 3 on agent 2.
  Destinations()
  {
    // The list is global and its clients point at this fixture's agents, so it is emptied before
    // and after each test.
    clientList.clear();
    for (Agent* a : {&a0, &a0, &a1, &a2})
      clientList.push_back(Client(static_cast<ClientId>(clientList.size()), a, true));
  }
  ~Destinations() override { clientList.clear(); }

  std::string Names(const Stream& s)
  {
    // The set sorts the names, so the result does not depend on the order inside the stream.
    std::set<std::string> names;
    for (Stream* member : s)
      names.insert(static_cast<Agent*>(member)->GetHostName());
    std::string text;
    for (const std::string& n : names)
      text += (text.empty() ? "" : " ") + n;
    return text;
  }
};

struct Row {
  bool all;
  std::vector<ClientId> members;
  std::string broadcast;
  std::string unicast;
};

TEST_F(Destinations, AreTheAgentsOfTheMembers)
{
  // The unicast agent is the first in agent order, not in the order of insertion: {3, 2} reaches
  // h1 and h2, and h1 is chosen although client 3 was added first.
  const std::vector<Row> rows = {
    {true, {0, 1, 2, 3}, "h0 h1 h2", "h0"},
    {false, {2}, "h1", "h1"},
    {false, {1, 3}, "h0 h2", "h0"},
    {false, {0, 1}, "h0", "h0"},
    {false, {3, 2}, "h1 h2", "h1"},
    {false, {}, "", ""}, // an empty group reaches nobody
  };
  for (const Row& row : rows) {
    Group group;
    for (ClientId id : row.members)
      group.Add(id);
    broadcast.insert(&a0); // whatever was there before goes
    SetDestinations(broadcast, unicast, row.all, group, agents);
    EXPECT_EQ(Names(broadcast), row.broadcast) << row.broadcast;
    EXPECT_EQ(Names(unicast), row.unicast) << row.broadcast;
  }
}

} // namespace
