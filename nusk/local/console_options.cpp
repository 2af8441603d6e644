// The console's options, the instance file's clients and their agents, and
// the start of the agents.
//
// Options are applied in the order of their letters as characters; a letter
// given twice is applied twice, in command-line order, so its last value
// wins, except -d, whose first definition of a name wins. Host names from
// the instance file reach the remote shell only through launch_agents,
// which refuses any that is not a plain host name and never hands them to a
// local command interpreter.
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "console.h"
#include "console_instance.h"
#include "lclient.h"
#include "message.h"
#include "tools.h"

const ArgDescription console_arguments[14] = {
  {ARG_STRING, 'c', "config file", "Configuration file. Default: ~/.nusk"},
  {ARG_STRING, 'd', "variable=value", "Define a global variable."},
  {ARG_INTEGER, 'f', "fan-out factor", "Fan-out factor for launching agents. Default: INT_MAX."},
  {ARG_BOOLEAN, 'h', "", "Show help information."},
  {ARG_INTEGER, 'i', "info level",
   "Information level for debug aid. Default: 0.\n"
   "\t\t\t0 -- No extra information.\n"
   "\t\t\t1 -- Independent of number of agents/clients.\n"
   "\t\t\t2 -- Connections.\n"
   "\t\t\t3 -- Commands."},
  {ARG_INTEGER, 'k', "session key", "Key for connection. Default: NUSK process ID."},
  {ARG_BOOLEAN, 'n', "", "Do not launch agents. Default: launch agents."},
  {ARG_INTEGER, 'p', "server port", "Server port to listen for connections. Default: 8800."},
  {ARG_STRING, 'r', "remote shell", "Remote shell to launch clients. Default: 'rsh'."},
  {ARG_STRING, 't', "instance file", "List of hosts to run clients on. Default: 'instances'."},
  {ARG_BOOLEAN, '1', "", "One agent per client. Default: one agent per node."},
  {ARG_STRING, 'H', "host name", "Full server host name."},
  {ARG_STRING, 'P', "'nuska' path", "Full path to 'nuska' (NUSK agent) on remote hosts."},
  {ARG_NULL, 0, nullptr, nullptr},
};

void Console::GetArguments(Argument& argument)
{
  info_level = 0;
  instanceFile = "instances";
  oneAgentPerNode = launchAgents = true;
  serverHost[0] = '\0';
  serverPort = 8800;
  sessionKey = getpid();
  remoteShell = "rsh";
  fanOut = INT_MAX;
  bool haveConfigFile = false, haveServerHost = false, haveAgentPath = false;

  // The multimap holds the letters in character order and equal letters in
  // the order they were given.
  for (const auto& [letter, value] : argument.options) {
    switch (letter) {
    case '1':
      oneAgentPerNode = false;
      break;
    case 'H': {
      const char* host = value;
      if (strlen(host) > static_cast<size_t>(MAX_SERVER_HOST))
        throw Error(152, argument.executable, "host name", 'H');
      strcpy(serverHost, host);
      haveServerHost = true;
      break;
    }
    case 'P':
      agentPath = static_cast<char*>(value);
      haveAgentPath = true;
      break;
    case 'c':
      configFile = static_cast<char*>(value);
      haveConfigFile = true;
      break;
    case 'd':
      globalConfig.AddVariable(static_cast<char*>(value));
      break;
    case 'f':
      fanOut = static_cast<int>(value);
      break;
    case 'i':
      info_level = static_cast<int>(value);
      break;
    case 'k':
      sessionKey = static_cast<int>(value);
      break;
    case 'n':
      launchAgents = false;
      break;
    case 'p':
      serverPort = static_cast<int>(value);
      break;
    case 'r':
      remoteShell = static_cast<char*>(value);
      break;
    case 't':
      instanceFile = static_cast<char*>(value);
      break;
    default:
      assert(!"Unhandled option");
    }
  }

  if (!haveConfigFile) {
    // Without HOME the path is "/.nusk", which then cannot be found (170).
    const char* home = getenv("HOME");
    configFile = std::string(home != nullptr ? home : "") + "/.nusk";
  }
  if (!haveServerHost) {
    gethostname(serverHost, sizeof serverHost);
    serverHost[sizeof serverHost - 1] = '\0';
  }
  if (!haveAgentPath)
    agentPath = get_path_name("nuska");
  if (fanOut < 1)
    throw Error(119);
}

void Console::GetClientInfo()
{
  numClients = ReadInstanceFile(
    instanceFile, globalConfig, fields,
    [this](ClientId id, const std::string& host, const Config& variables) {
      Agent* agent = GetAgentOnHost(host);
      agent->AddClient(id, variables);
      clientList.push_back(Client(id, agent, true));
    });
}

Agent* Console::GetAgentOnHost(const std::string& host)
{
  uint32_t key = 0;
  if (oneAgentPerNode) {
    struct hostent* entry = gethostbyname(host.c_str());
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr)
      throw Error(115, host.c_str(), instanceFile.c_str());
    memcpy(&key, entry->h_addr_list[0], sizeof key);
    auto found = agentMap.find(key);
    if (found != agentMap.end())
      return found->second;
  }
  Agent* agent = new Agent(host, static_cast<int>(agentList.size()));
  agentList.push_back(agent);
  if (oneAgentPerNode)
    agentMap[key] = agent;
  return agent;
}

void Console::LaunchAgents()
{
  std::vector<std::string> hosts;
  for (Agent* agent : agentList)
    hosts.push_back(agent->GetHostName());
  launch_agents(hosts, fanOut, remoteShell.c_str(), agentPath.c_str(), serverHost, 0, serverPort,
                sessionKey);
}
