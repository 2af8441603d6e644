// The console: its whole run, from the options to the last agent's close.
//
// The Console's constructor carries the run. It reads the options, the
// configuration file and the instance file, binds the listening socket,
// starts the agents (unless -n) and waits until every agent has greeted it
// (for agents it started, at most AGENT_WAIT_SECONDS after the last start
// command, else the run ends with message 803); then it closes the listening socket, sends the
// global variables to every agent and runs the command loop until kquit or
// the end of terminal input; at the end it waits until every agent has
// closed its connection.
//
// One Listener holds the listening socket while agents connect, then the
// agent connections only; the user's line is read with blocking reads
// between its waits. The command loop is in one of three states: execution
// (a client of the current group has not prompted; output is shown, no
// prompt), ready (every client of the current group has prompted; the
// prompt shows the group) and interrupt (SIGINT came while the group was
// busy; the prompt shows ":int" and only console commands are taken).
//
// Signals: in the command loop SIGINT sets `interrupted`, and only while
// the loop waits for the group. SIGPIPE is caught and does nothing from the
// start of the run, so a write to a lost agent fails and ends the run in
// order instead of killing the process. SIGTERM, SIGHUP, and SIGINT before
// the command loop, end the console: their handler records the signal and
// wakes the key read; the main flow, after its next wait or read, restores
// the terminal and ends by that signal. The handlers touch nothing else.
//
// Every console message to agents goes through `broadcast` (every agent of
// the current group's clients) or `unicast` (the agent of its first
// client). Their destination sets are worked out again at every send from
// the group's members as they are then, since a group's members change
// while it is current (the user's group edits, "ready" after every wait).
//
// Every Error, BrokenConnection and allocation failure ends the run with its
// message; the process still exits with status 0.
#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "argument.h"
#include "config.h"
#include "token.h"
#include "group.h"
#include "lagent.h"
#include "listener.h"
#include "socket.h"

/// The option table of nusk: 13 rows, then the end row.
extern const ArgDescription console_arguments[14];

/// Longest host name -H takes, so that it fits serverHost with its NUL.
constexpr int MAX_SERVER_HOST = 255;

/// How long a new connection may take to send its whole greeting.
constexpr int GREETING_TIMEOUT_SECONDS = 10;
/// How long the console waits for the agents it started after the last
/// start command; as long as an agent tries to connect.
constexpr int AGENT_WAIT_SECONDS = 60;

class Console : public EventHandler {
public:
  std::string configFile;
  std::string instanceFile;
  std::string remoteShell;
  std::string agentPath;
  bool oneAgentPerNode;
  bool launchAgents;
  int serverPort;
  int sessionKey;
  int fanOut;
  Config globalConfig;
  std::vector<std::string> fields;
  char serverHost[MAX_SERVER_HOST + 1];
  Socket server;
  Listener* listener;
  std::map<uint32_t, Agent*> agentMap;
  std::vector<Agent*> agentList;
  int upAgents;
  Stream broadcast;
  Stream unicast;
  int numClients;
  GroupList groupList;
  std::string groupName;
  volatile bool allowInterrupt;
  volatile bool interrupted;
  bool toQuit;
  std::string prompt;

  /// Runs the console from start to end and reports every failure itself.
  explicit Console(Argument& argument);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void OnData(Stream* stream) override;
  bool OnConnectionBroken(Stream* stream) override;

  // Options, instance file and the start of the agents.
  void GetArguments(Argument& argument);
  void GetClientInfo();
  Agent* GetAgentOnHost(const std::string& host);
  void LaunchAgents();

  /// Shows output until the current group is ready or interrupted.
  void WaitGroupPrompt();
  /// Makes an existing group the current group.
  void SetCurrentGroup(const std::string& name);
  /// The broadcast stream with the current group's name written; the caller
  /// appends a kind, a payload and endl.
  Stream& Broadcast();
  /// Broadcast, after marking every client of the (ready) group busy.
  Stream& ReadyBroadcast();
  /// The unicast stream with the group's name written, after marking the
  /// group's first client busy.
  Stream& ReadyUnicast();
  /// Sends every agent whose share of the group changed its new share.
  void BroadcastGroupUpdate(const std::string& name);
  void ProcessAgentConnection(Stream* stream);
  void ProcessAgentMessage(Stream* stream);
  void SignalHandler(int sig);

  // The command interpreter. Each command takes the token on its command
  // word; GroupSubcommand takes it on the operator.
  void ParseCommandLine(char* line);
  void HelpCommand(Token token);
  void GroupCommand(Token token);
  void OnCommand(Token token);
  void InterruptCommand(Token token);
  void LeaveCommand(Token token);
  void QuitCommand(Token token);
  void GroupSubcommand(std::string name, Token token);
  /// Adds the clients of the client list after the token to `group`.
  bool ParseGroupExpression(Group& group, Token token);

private:
  void Run(Argument& argument);
  /// Waits until every agent has connected. For agents the console started
  /// the wait ends AGENT_WAIT_SECONDS after the last start command with
  /// message 803, naming the agents that did not come: false then.
  bool AwaitAgents();
  /// One wait of the listener; a signal that ends the console ends it here.
  int Listen(int uSeconds);
  void CommandLoop();
  /// The current group's members now; empty when it has none or is gone.
  Group CurrentGroup();
  void UpdateDestinations();
  /// What kquit does once confirmed, and what the end of input does.
  void QuitClients();
  /// Message 550 at the token when the current group has no member, so a
  /// line for the clients is never sent to nobody.
  void RequireMembers(Token& token);
};

/// Fills the destination sets for a group: `broadcast` with every agent
/// (for "all") or the agent of every member, each once; `unicast` with the
/// agent of the first member. An empty group leaves both sets empty.
void SetDestinations(Stream& broadcast, Stream& unicast, bool everyAgent, Group group,
                     const std::vector<Agent*>& agents);

/// Ends the process by a signal that ends the console, once it has come:
/// the output is flushed and the terminal put back first.
void EndIfSignalled();

/// The one Console, for the signal handler.
extern Console* signalCatcher;
void CatchSignal(int sig);
