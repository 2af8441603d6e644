#include "ragent.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "fdtracker.h"
#include "message.h"
#include "protocol.h"
#include "tools.h"

const ArgDescription agent_arguments[11] = {
  {ARG_STRING, 0, "server host", "Host where server is located."},
  {ARG_STRING, 0, "agent ID",
   "Either an integer or the name of an environment\n"
   "\t\t\tvariable that specifies agent ID at runtime."},
  {ARG_INTEGER, 'f', "fan-out factor", "Fan-out factor for launching agents. Default: INT_MAX."},
  {ARG_BOOLEAN, 'h', "", "Show help information."},
  {ARG_INTEGER, 'i', "info level",
   "Information level for debug aid. Default: 0.\n"
   "\t\t\t0 -- No extra information.\n"
   "\t\t\t1 -- Independent of number of agents/clients.\n"
   "\t\t\t2 -- Connections.\n"
   "\t\t\t3 -- Commands."},
  {ARG_INTEGER, 'k', "session key", "Session key for connection validation."},
  {ARG_INTEGER, 'p', "server port", "Server port to connect to."},
  {ARG_STRING, 'r', "remote shell", "Remote shell to launch clients. Default: 'rsh'."},
  {ARG_STRING, 'H', "host list",
   "To launch agents on more hosts separated by ':', using\n"
   "\t\t\tconsecutive IDs starting <agent ID>+1."},
  {ARG_STRING, 'P', "'nuska' path", "Full path name to 'nuska' (NUSK agent) on remote hosts."},
  {ARG_NULL, 0, nullptr, nullptr},
};

Agent* signalCatcher = nullptr;

namespace {

// How long the shutdown waits for the killed clients to be gone, all of
// them together, in microseconds: SIGKILL to an own child takes effect at
// once, so this bounds only a client the agent may not signal (a
// set-user-id program).
constexpr long double SHUTDOWN_WAIT = 3000000;

// The decimal value at the start of a text, as atoi takes it, without its
// overflow.
int leading_number(const char* text)
{
  const long value = strtol(text, nullptr, 10);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// A received group as a proper group: sorted, merged ranges, each member
// once, whatever order and overlaps the peer sent.
Group normalized(const Group& received)
{
  Group group;
  for (const Range& r : received.rangeList)
    group.Add(r);
  return group;
}

int member_count(const Group& group)
{
  long long count = 0;
  for (const Range& r : group.rangeList)
    count += static_cast<long long>(r.last) - r.first;
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// Waits at most `limit` microseconds (a second at most) for input, or a
// hang-up, on a client's pipe or the console connection; true when the
// console has something to read.
bool console_waiting(int clientFd, int consoleFd, long double limit)
{
  const long double ms = limit > 0 ? std::ceil(limit / 1000) : 0;
  struct pollfd p[2] = {{clientFd, POLLIN, 0}, {consoleFd, POLLIN, 0}};
  if (poll(p, 2, ms > 1000 ? 1000 : static_cast<int>(ms)) <= 0)
    return false;
  return (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void redirect_to_null(int fd)
{
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0)
    return;
  if (null != fd) {
    dup2(null, fd);
    close(null);
  } else {
    // It took the closed descriptor itself: it must stay across exec.
    fcntl(fd, F_SETFD, 0);
  }
}

} // namespace

void OpenStandardDescriptors()
{
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      redirect_to_null(fd);
}

void CatchSignal(int sig)
{
  const int saved = errno;
  signal(sig, CatchSignal);
  assert(signalCatcher && "signalCatcher");
  signalCatcher->SignalHandler(sig);
  errno = saved;
}

Agent::Agent(Argument& argument)
    : serverPort(8800), agentId(0), sessionKey(-1), fanOut(INT_MAX), listener(nullptr),
      toQuit(false), interrupted(false)
{
  GetArguments(argument);
  static char prefix[32];
  snprintf(prefix, sizeof prefix, "AGENT %d: ", agentId);
  info_prefix = prefix;
  Run();
}

Agent::~Agent()
{
  for (auto& entry : clientList)
    delete entry.second;
  delete listener;
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signalCatcher = nullptr;
}

void Agent::GetArguments(Argument& argument)
{
  info_level = 0;
  remoteShell = "rsh";
  sessionKey = -1;
  serverPort = 8800;
  hostString.clear();
  fanOut = INT_MAX;

  serverHost = static_cast<char*>(argument.arguments[0]);
  const char* id = argument.arguments[1];
  if (isdigit(static_cast<unsigned char>(id[0]))) {
    agentId = leading_number(id);
  } else {
    const char* value = getenv(id);
    if (value == nullptr)
      throw Error(131, id);
    agentId = leading_number(value);
  }

  for (const auto& [letter, value] : argument.options) {
    switch (letter) {
    case 'H':
      hostString = static_cast<char*>(value);
      break;
    case 'P':
      agentPath = static_cast<char*>(value);
      break;
    case 'f':
      fanOut = value;
      break;
    case 'i':
      info_level = value;
      break;
    case 'k':
      sessionKey = value;
      break;
    case 'p':
      serverPort = value;
      break;
    case 'r':
      remoteShell = static_cast<char*>(value);
      break;
    default:
      assert(!"Unhandled option");
    }
  }
  if (fanOut < 1)
    throw Error(119);
}

void Agent::Run()
{
  if (server.Connect(serverHost.c_str(), serverPort, CONNECT_TRIES) != 0)
    throw Error(130, CONNECT_TRIES);
  fdTracker.Add(server.FdToRead());
  signalCatcher = this;
  signal(SIGINT, CatchSignal);
  signal(SIGPIPE, CatchSignal);

  // From the greeting on, an Error goes to the console and the agent ends
  // in order; whatever else leaves still finds the clients killed.
  try {
    StartUp();
    Loop();
  } catch (QuitNow&) {
    // Quit, or the console gone, while a client was starting.
  } catch (Error& error) {
    info(3, "error \n");
    try {
      WriteError(server, error);
    } catch (BrokenConnection&) {
      // The console is gone: nobody to tell.
    }
    toQuit = true;
  } catch (...) {
    Shutdown();
    throw;
  }
  Shutdown();
}

void Agent::StartUp()
{
  WriteHello(server, agentId, sessionKey);
  Setup setup;
  ReadSetup(server, setup);
  // Clients are found by their position in "all", so the start block must
  // name each once and hold one configuration for each.
  const Group all = normalized(setup.clients);
  if (member_count(all) != static_cast<int>(setup.configs.size())) {
    info(2, "Received %d configurations for %d distinct clients.\n",
         static_cast<int>(setup.configs.size()), member_count(all));
    throw BrokenConnection();
  }
  groupList["all"] = all;
  clientConfig = setup.configs;
  info_level = setup.infoLevel;
  // Standard error stays a descriptor (of /dev/null), so nothing the agent
  // opens later can take its number.
  if (info_level == 0)
    redirect_to_null(2);

  if (!hostString.empty()) {
    const Split hosts(hostString, ":", true);
    std::vector<std::string> hostList(hosts.begin(), hosts.end());
    // Started by hand with -H but without -P: the path of the program found
    // here, as the console would choose it.
    const std::string path = agentPath.empty() ? std::string(get_path_name("nuska")) : agentPath;
    launch_agents(hostList, fanOut, remoteShell.c_str(), path.c_str(), serverHost.c_str(),
                  agentId + 1, serverPort, sessionKey);
  }

  listener = new Listener();
  listener->Add(&server, this);
  toQuit = false;
  interrupted = false;
}

void Agent::Loop()
{
  do {
    listener->Listen(1000000);
    if (interrupted) {
      InterruptClients("all");
      interrupted = false;
    }
    for (auto& [member, client] : clientList) {
      if (client == nullptr || client->Exists())
        continue;
      // What the client wrote before it ended is still forwarded.
      try {
        ProcessClientOutput(client);
      } catch (BrokenConnection&) {
      }
      Forget(member);
      toQuit = true;
    }
  } while (!toQuit);
}

void Agent::Forget(int member)
{
  Client* client = clientList[member];
  if (listener->handlerMap.count(client) != 0)
    listener->Delete(client);
  delete client;
  clientList[member] = nullptr;
}

void Agent::Shutdown()
{
  // Every client is killed first and then waited for, so one that does not
  // end delays the agent's end by one bound, not one per client.
  for (auto& [member, client] : clientList) {
    if (client == nullptr)
      continue;
    try {
      client->Kill();
    } catch (Error& error) {
      info(1, "%s", error.message);
    }
  }
  const long double start = microseconds();
  for (auto& [member, client] : clientList) {
    if (client == nullptr)
      continue;
    try {
      while (client->Exists()) {
        if (microseconds() - start > SHUTDOWN_WAIT) {
          info(1, "Client %d (process %d) does not end.\n", member,
               static_cast<int>(client->GetClientPid()));
          break;
        }
        usleep(1000);
      }
    } catch (Error& error) {
      info(1, "%s", error.message);
    }
  }
}

void Agent::OnData(Stream* stream)
{
  if (stream == &server)
    ProcessServerCommand(stream);
  else
    ProcessClientOutput(static_cast<Client*>(stream));
}

bool Agent::OnConnectionBroken(Stream* stream)
{
  toQuit = true;
  stream->Close();
  return true;
}

void Agent::ProcessServerCommand(Stream* stream)
{
  Command command;
  // An unknown kind, or a group with members of other agents, ends the
  // connection: the console is out of step.
  ReadCommand(*stream, groupList["all"], command);
  Execute(command);
  // Messages that came while a client started, in the order they came.
  while (!pending.empty()) {
    const Command next = pending.front();
    pending.pop_front();
    Execute(next);
  }
}

void Agent::Execute(const Command& command)
{
  switch (command.kind) {
  case MT_COMMAND_CLIENT:
  case MT_COMMAND_HELP:
  case MT_COMMAND_ENTER:
  case MT_COMMAND_QUIT:
    Broadcast(command.group, command.kind, command.text + "\n");
    // A quit ends the agent; no other command keeps it from ending when
    // something else in this pass already asked for that.
    if (command.kind == MT_COMMAND_QUIT)
      toQuit = true;
    break;
  case MT_GLOBAL_CONFIG:
    for (const auto& [name, value] : command.config)
      globalConfig[name] = value;
    break;
  case MT_COMMAND_GROUP: {
    // "all" is the start block's and fixed: clients are found by it.
    if (command.group == "all") {
      info(2, "Received a definition of the group 'all'.\n");
      throw BrokenConnection();
    }
    std::map<std::string, Group>& named = groupList;
    const Group share = normalized(command.share);
    if (share.empty())
      named.erase(command.group);
    else
      named[command.group] = share;
    break;
  }
  case MT_COMMAND_INTERRUPT:
    // A group this agent holds no member of has nobody to interrupt.
    if (groupList.FindGroup(command.group) != nullptr)
      InterruptClients(command.group);
    break;
  }
}

void Agent::ProcessClientOutput(Client* client)
{
  for (int lines = 0; lines < LINES_PER_PASS; ++lines) {
    const char* line = client->ReadLine();
    if (*line == '\0')
      break;
    WriteData(server, client->GetId(), line);
  }
  if (client->IsReady())
    WriteReady(server, client->GetId());
}

Config& Agent::MemberConfig(int member)
{
  return clientConfig[static_cast<size_t>(groupList["all"].Index(member))];
}

std::string Agent::Substitute(std::string text, int member)
{
  globalConfig.ParseCommand(text);
  MemberConfig(member).ParseCommand(text);
  return text;
}

void Agent::Broadcast(const std::string& groupName, char kind, const std::string& payload)
{
  Group* found = groupList.FindGroup(groupName);
  if (found == nullptr)
    return; // none of its members is here
  Group members = *found;
  for (Group::iterator i = members.begin(); i != members.end(); i++) {
    const int member = *i;
    auto entry = clientList.find(member);
    if (entry == clientList.end()) {
      if (kind == MT_COMMAND_QUIT)
        continue;
      RunClient(member);
      entry = clientList.find(member);
    }
    Client* client = entry->second;
    if (client == nullptr)
      continue; // ended; the agent ends after this pass
    std::string text;
    switch (kind) {
    case MT_COMMAND_CLIENT:
      text = Substitute(payload, member);
      break;
    case MT_COMMAND_HELP:
      text = "help " + payload;
      break;
    case MT_COMMAND_ENTER: {
      auto key = globalConfig.find("key_enter");
      text = (key != globalConfig.end() ? key->second : std::string()) + "\n";
      break;
    }
    case MT_COMMAND_QUIT:
      client->Kill();
      text = payload;
      break;
    }
    client->Write(text);
    info(3, 830, member, text.c_str());
    if (kind == MT_COMMAND_HELP)
      break;
  }
}

void Agent::RunClient(int member)
{
  Config& config = MemberConfig(member);
  Config runtime = config;
  for (const auto& [name, value] : globalConfig)
    runtime.emplace(name, value); // the client's own values win
  if (info_level > 1)
    runtime.Show(2);
  Client* client = new Client(member, runtime);
  clientList[member] = client;
  listener->Add(client, this);
  config["client_pid"] = itoa(client->GetClientPid());

  // The console is heard during the wait too, so that a quit or an
  // interrupt does not wait for a prompt that may never come.
  const long double start = microseconds();
  try {
    while (!client->IsReady()) {
      const long double waited = microseconds() - start;
      if (waited > FIRST_PROMPT_WAIT)
        throw Error(142, runtime["client_prompt"].c_str());
      const char* line = client->ReadLine();
      const bool more = *line != '\0';
      if (more)
        WriteData(server, member, line);
      if (client->IsReady())
        break;
      if (console_waiting(client->FdToRead(), server.FdToRead(),
                          more ? 0 : FIRST_PROMPT_WAIT - waited))
        TakeConsoleMessage(member);
    }
  } catch (BrokenConnection&) {
    throw Error(141, client->GetCommand().c_str());
  }
}

void Agent::TakeConsoleMessage(int starting)
{
  Command command;
  try {
    ReadCommand(server, groupList["all"], command);
  } catch (BrokenConnection&) {
    throw QuitNow(); // the console is gone
  }
  if (command.kind == MT_COMMAND_QUIT)
    throw QuitNow();
  if (command.kind == MT_COMMAND_INTERRUPT) {
    const Group group = GroupAsOf(command.group);
    if (group.HasMember(starting)) {
      InterruptMembers(group);
      return;
    }
  }
  pending.push_back(command);
}

Group Agent::GroupAsOf(const std::string& groupName)
{
  // The latest definition still waiting is the one that will hold then.
  for (auto i = pending.rbegin(); i != pending.rend(); ++i)
    if (i->kind == MT_COMMAND_GROUP && i->group == groupName && groupName != "all")
      return normalized(i->share);
  Group* found = groupList.FindGroup(groupName);
  return found != nullptr ? *found : Group();
}

void Agent::InterruptClients(const std::string& groupName)
{
  Group* found = groupList.FindGroup(groupName);
  if (found != nullptr)
    InterruptMembers(*found);
}

void Agent::InterruptMembers(Group members)
{
  for (Group::iterator i = members.begin(); i != members.end(); i++) {
    auto entry = clientList.find(*i);
    if (entry == clientList.end() || entry->second == nullptr)
      continue;
    auto configured = globalConfig.find("interrupt_command");
    std::string command =
      Substitute(configured != globalConfig.end() ? configured->second : std::string(), *i);
    entry->second->Interrupt(command);
  }
}

void Agent::SignalHandler(int sig)
{
  if (sig == SIGINT)
    interrupted = true;
  else if (sig != SIGPIPE)
    assert(!"Unhandled signal");
}
