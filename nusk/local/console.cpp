#include "console.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "lclient.h"
#include "message.h"
#include "protocol.h"
#include "readline.h"
#include "term.h"
#include "tools.h"

Console* signalCatcher = nullptr;

namespace {

// SIGPIPE until the console's own handlers are installed. A handler rather
// than SIG_IGN, so the remote shells the console starts get the default.
void IgnoreSignal(int) {}

// A signal that ends the console: SIGTERM and SIGHUP, and SIGINT until the
// command loop takes it over. The handler records it and wakes a key read;
// the main flow restores the terminal and then ends by that signal.
volatile sig_atomic_t endingSignal = 0;

void RecordEndingSignal(int sig)
{
  endingSignal = sig;
  term.Wake();
}

void CatchEnding(int sig)
{
  struct sigaction action = {};
  action.sa_handler = RecordEndingSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// The greeting: the agent number and the session key (an int each), then
// the end byte.
constexpr int HELLO_SIZE = 4 + 4 + 1;

// Waits at most GREETING_TIMEOUT_SECONDS for the whole greeting to arrive.
// It is only looked at here, so the protocol reader then reads it as usual
// without blocking. False when the peer closed or stayed silent.
bool AwaitGreeting(int fd)
{
  struct timeval limit = {GREETING_TIMEOUT_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char bytes[HELLO_SIZE];
  ssize_t n;
  do {
    n = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_WAITALL);
    if (n < 0 && errno == EINTR)
      EndIfSignalled();
  } while (n < 0 && errno == EINTR);
  struct timeval none = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return n == HELLO_SIZE;
}

// The waits of the command loop, in microseconds.
constexpr int BUSY_WAIT = 1000000;
constexpr int READY_WAIT = 200000;
constexpr long double DUMP_DELAY = 1000000;

} // namespace

void EndIfSignalled()
{
  const int sig = endingSignal;
  if (sig == 0)
    return;
  fflush(stdout);
  term.Restore();
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

void CatchSignal(int sig)
{
  signal(sig, CatchSignal);
  assert(signalCatcher && "signalCatcher");
  signalCatcher->SignalHandler(sig);
}

Console::Console(Argument& argument)
    : oneAgentPerNode(true), launchAgents(true), serverPort(0), sessionKey(0), fanOut(0),
      serverHost(), listener(nullptr), upAgents(0), broadcast(-1, -1), unicast(-1, -1),
      numClients(0), allowInterrupt(false), interrupted(false), toQuit(false)
{
  // These two only ever write to the agents of a command.
  broadcast.clear();
  unicast.clear();
  try {
    Run(argument);
  } catch (Error& error) {
    // Output that arrived before the failure is still shown, above it.
    clientList.Dump(true);
    error.Show(true);
  } catch (BrokenConnection&) {
    clientList.Dump(true);
    if (!toQuit)
      info(0, 801);
  } catch (std::bad_alloc&) {
    info(0, 802);
  }
  fflush(stdout);
}

Console::~Console()
{
  for (Agent* agent : agentList)
    delete agent;
  delete listener;
}

void Console::Run(Argument& argument)
{
  // A write to an agent that is gone then fails with BrokenConnection, also
  // before the handlers are installed.
  signal(SIGPIPE, IgnoreSignal);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    CatchEnding(sig);
  GetArguments(argument);
  upAgents = 0;
  allowInterrupt = false;
  interrupted = false;
  toQuit = false;
  info_prefix = "CONSOLE: ";

  globalConfig.ReadConfiguration(configFile.c_str());
  if (info_level > 0)
    globalConfig.Show(1);
  server.Bind(serverHost, serverPort);
  listener = new Listener();
  listener->Add(&server, this);
  GetClientInfo();
  info(1, 810, serverHost, serverPort, static_cast<int>(agentList.size()), sessionKey);
  if (launchAgents)
    LaunchAgents();

  if (!AwaitAgents())
    return;
  listener->Delete(&server);
  server.Close();

  groupList["all"] = Group(Range(0, numClients));
  SetCurrentGroup("all");
  Broadcast() << MT_GLOBAL_CONFIG << globalConfig << endl;

  signalCatcher = this;
  signal(SIGINT, CatchSignal);
  signal(SIGPIPE, CatchSignal);

  Readline::Initialize();

  CommandLoop();
  // Every agent closes its connection once it has killed its clients.
  while (listener->GetSize() > 0)
    Listen(BUSY_WAIT);
}

bool Console::AwaitAgents()
{
  const int agents = static_cast<int>(agentList.size());
  // An agent that leads a batch starts the rest of it once it has
  // connected: its connection counts as a start command too.
  const bool batches = fanOut < agents;
  long double lastStart = microseconds();
  while (upAgents < agents) {
    const int before = upAgents;
    Listen(BUSY_WAIT);
    // Agents started by hand may take as long as the user does.
    if (!launchAgents)
      continue;
    const long double now = microseconds();
    if (batches && upAgents > before)
      lastStart = now;
    if (upAgents < agents && now - lastStart >= AGENT_WAIT_SECONDS * 1000000.0L) {
      std::string missing;
      for (Agent* agent : agentList)
        if (!agent->connected)
          missing += (missing.empty() ? "agent " : ", agent ") +
                     std::to_string(agent->GetAgentId()) + " on " + agent->GetHostName();
      info(0, 803, AGENT_WAIT_SECONDS, missing.c_str());
      return false;
    }
  }
  return true;
}

int Console::Listen(int uSeconds)
{
  const int status = listener->Listen(uSeconds);
  EndIfSignalled();
  return status;
}

void Console::CommandLoop()
{
  while (!toQuit) {
    allowInterrupt = true;
    WaitGroupPrompt();
    allowInterrupt = false;
    groupList["ready"] = GetReadyGroup(*groupList.FindGroup("all"));
    BroadcastGroupUpdate("ready");

    prompt = "(" + groupName + (interrupted ? ":int" : "") + ") ";
    char* line = Readline::ReadCommandLine(prompt);
    if (line == nullptr) {
      EndIfSignalled();
      // The end of terminal input ends the run as kquit does.
      QuitClients();
      break;
    }
    try {
      ParseCommandLine(line);
    } catch (Token& token) {
      info(0, 800, token.Error(), token.Cursor());
    }
  }
}

void Console::OnData(Stream* stream)
{
  if (stream == &server)
    ProcessAgentConnection(stream);
  else
    ProcessAgentMessage(stream);
}

bool Console::OnConnectionBroken(Stream* stream)
{
  // The listening socket never gets here: a connection that breaks during
  // its greeting is dropped by ProcessAgentConnection itself.
  assert(stream != &server);
  Agent* agent = static_cast<Agent*>(stream);
  info(2, 821, agent->GetAgentId(), agent->GetHostName().c_str());
  stream->Close();
  return true;
}

void Console::ProcessAgentConnection(Stream*)
{
  Address address;
  std::unique_ptr<Socket> socket(server.Accept(address));
  Hello hello;
  try {
    if (!AwaitGreeting(socket->FdToRead()))
      throw BrokenConnection();
    ReadHello(*socket, hello);
  } catch (BrokenConnection&) {
    // A peer that leaves, stays silent or sends no proper greeting is
    // dropped; the listening socket stays and the agents are still awaited.
    socket->Close();
    return;
  }

  std::vector<bool> connected;
  for (Agent* agent : agentList)
    connected.push_back(agent->connected);
  try {
    CheckHello(hello, sessionKey, connected);
  } catch (Error&) {
    socket->Close();
    throw;
  }

  Agent* agent = agentList[static_cast<size_t>(hello.agentNo)];
  ++upAgents;
  try {
    agent->InitializeConnection(*socket);
  } catch (BrokenConnection&) {
    // Gone before its start block got through: the agent counts as up but
    // is not watched, so the first message to all agents ends the run.
    OnConnectionBroken(agent);
    return;
  }
  // The proxy owns the descriptor now.
  listener->Add(agent, this);
}

void Console::ProcessAgentMessage(Stream* stream)
{
  Agent* agent = static_cast<Agent*>(stream);
  Report report;
  Error error;
  // A client number that is not one of this agent's ends its connection.
  ReadReport(*agent, agent->Clients(), report, error);
  switch (report.kind) {
  case MT_CLIENT_DATA:
    clientList[static_cast<size_t>(report.client)].Buffer(report.line);
    Readline::AddContext(report.line);
    break;
  case MT_CLIENT_READY:
    clientList[static_cast<size_t>(report.client)].SetReady(true);
    break;
  case MT_CLIENT_ERROR:
    // What the clients wrote before it (often the cause) comes first.
    clientList.Dump(true);
    printf("%s: ", agent->GetHostName().c_str());
    error.Show(true);
    fflush(stdout);
    break;
  }
}

void Console::WaitGroupPrompt()
{
  long double lastDumpTime = microseconds();
  for (;;) {
    const bool ready = IsGroupReady(CurrentGroup());
    const int listenerStatus = Listen(ready || interrupted ? READY_WAIT : BUSY_WAIT);
    if (listener->GetSize() < static_cast<int>(agentList.size()))
      throw BrokenConnection();
    const long double now = microseconds();
    if (listenerStatus > 0 && now - lastDumpTime < DUMP_DELAY)
      continue;
    clientList.Dump();
    fflush(stdout);
    lastDumpTime = now;
    if (ready) {
      interrupted = false;
      return;
    }
    if (interrupted)
      return;
  }
}

Group Console::CurrentGroup()
{
  Group* group = groupList.FindGroup(groupName);
  return group != nullptr ? *group : Group();
}

void Console::UpdateDestinations()
{
  SetDestinations(broadcast, unicast, groupName == "all", CurrentGroup(), agentList);
}

void Console::SetCurrentGroup(const std::string& name)
{
  if (name == groupName)
    return;
  groupName = name;
  assert(groupList.FindGroup(groupName) && "group");
  UpdateDestinations();
}

Stream& Console::Broadcast()
{
  UpdateDestinations();
  broadcast << groupName;
  return broadcast;
}

Stream& Console::ReadyBroadcast()
{
  const Group group = CurrentGroup();
  assert(IsGroupReady(group) && "IsGroupReady(groupList[groupName])");
  SetGroupReady(group, false);
  return Broadcast();
}

Stream& Console::ReadyUnicast()
{
  Group group = CurrentGroup();
  if (!group.empty())
    clientList[static_cast<size_t>(*group.begin())].SetReady(false);
  UpdateDestinations();
  unicast << groupName;
  return unicast;
}

void Console::BroadcastGroupUpdate(const std::string& name)
{
  Group* found = groupList.FindGroup(name);
  const Group group = found != nullptr ? *found : Group();
  for (Agent* agent : agentList)
    agent->SetGroup(name, group);
}

void Console::SignalHandler(int sig)
{
  if (sig == SIGINT) {
    if (allowInterrupt)
      interrupted = true;
  } else if (sig != SIGPIPE) {
    assert(!"Unhandled signal");
  }
}

void Console::QuitClients()
{
  // Output held back for the rest of its line is not lost.
  clientList.Dump(true);
  fflush(stdout);
  toQuit = true;
  SetCurrentGroup("all");
  if (!IsGroupReady(CurrentGroup()))
    Broadcast() << MT_COMMAND_INTERRUPT << endl;
  Broadcast() << MT_COMMAND_QUIT << endl;
}
