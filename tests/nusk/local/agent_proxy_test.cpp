// The console's agent proxies: the start block, a second connection, and
// group definitions sent only when the agent's share changed.
#include <poll.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lagent.h"
#include "message.h"
#include "nusk/common/helpers.h"
#include "protocol.h"

using testhelp::SocketPair;

namespace {

class AgentProxy : public ::testing::Test {
protected:
  SocketPair pair;
  Socket accepted{pair.fd[0]};
  Stream peer{pair.fd[1], pair.fd[1]};
  Agent agent{"alpha", 1};

  AgentProxy()
  {
    for (ClientId id : {2, 3}) {
      Config config;
      config["id"] = std::to_string(id);
      agent.AddClient(id, config);
    }
  }
  ~AgentProxy() override { info_level = 0; }

  Group Clients() { return Group(Range(2, 4)); }
};

TEST_F(AgentProxy, SendsTheStartBlockOnItsConnection)
{
  info_level = 2;
  testhelp::Capture err(2);
  agent.InitializeConnection(accepted);
  EXPECT_EQ(err.Text(), "2800-820  Connection from agent 1 on alpha.\n");
  ::Setup setup;
  ReadSetup(peer, setup);
  EXPECT_EQ(setup.clients, Clients());
  ASSERT_EQ(setup.configs.size(), 2u);
  EXPECT_EQ(setup.configs[0]["id"], "2");
  EXPECT_EQ(setup.configs[1]["id"], "3");
  EXPECT_EQ(setup.infoLevel, 2);
  EXPECT_EQ(agent.FdToWrite(), pair.fd[0]);
}

TEST_F(AgentProxy, SecondConnectionIsMessage101)
{
  agent.InitializeConnection(accepted);
  try {
    agent.InitializeConnection(accepted);
    FAIL() << "no error";
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "2800-101  Duplicated connection from agent 1.\n");
  }
}

// Each step: the group's members, then the share the agent must receive
// ("-" for nothing sent).
struct Step {
  std::vector<Range> members;
  std::string sent;
};

std::string Shown(const Group& g)
{
  std::string text;
  for (const Range& r : g.rangeList)
    text += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + ")";
  return text.empty() ? "empty" : text;
}

TEST_F(AgentProxy, GroupDefinitionGoesOnlyWhenTheShareChanged)
{
  agent.InitializeConnection(accepted);
  ::Setup setup;
  ReadSetup(peer, setup);
  const std::vector<Step> steps = {
    {{Range(0, 10)}, "[2,4)"},          // a new group with members here
    {{Range(0, 10)}, "-"},              // unchanged
    {{Range(0, 3)}, "[2,3)"},           // the share shrinks
    {{Range(2, 3), Range(7, 9)}, "-"},  // other agents' members changed only
    {{Range(5, 9)}, "empty"},           // none here: the agent drops the group
    {{Range(5, 9)}, "-"},               // still none, and the proxy forgot it
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    Group members;
    for (const Range& r : steps[i].members)
      members.Add(r);
    agent.SetGroup("g", members);
    // A definition is written whole before SetGroup returns.
    std::string sent = "-";
    struct pollfd p = {pair.fd[1], POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      Command command;
      ReadCommand(peer, Clients(), command);
      EXPECT_EQ(command.kind, MT_COMMAND_GROUP);
      EXPECT_EQ(command.group, "g");
      sent = Shown(command.share);
    }
    EXPECT_EQ(sent, steps[i].sent) << "step " << i;
  }
}

// The bytes of one definition: the group's name as a string, the kind 'G',
// the share as a count and ranges, and the end byte.
TEST_F(AgentProxy, GroupDefinitionOnTheWire)
{
  agent.InitializeConnection(accepted);
  ::Setup setup;
  ReadSetup(peer, setup);
  agent.SetGroup("ab", Group(Range(3, 9)));
  agent.SetGroup("ab", Group());
  const std::string defined("\0\0\0\x03" "ab\0" "G" "\0\0\0\x01" "\0\0\0\x03" "\0\0\0\x04"
                            "\n",
                            21);
  const std::string emptied("\0\0\0\x03" "ab\0" "G" "\0\0\0\0" "\n", 13);
  EXPECT_EQ(testhelp::drain_exact(pair.fd[1], defined.size() + emptied.size()), defined + emptied);
}

} // namespace
