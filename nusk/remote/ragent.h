// The agent nuska: one per host (or per client), started through the remote
// shell by the console or by another agent, or by hand.
//
// Its life is the Agent constructor: it connects back to the console (60
// tries a second apart), greets it with its number and the session key,
// reads the start block (its clients, one configuration per client, the
// console's info level), starts the further agents of its -H list through
// launch_agents, and then runs one loop over the console connection and
// the output pipes of its clients until the console quits, a connection or
// pipe ends, a client process ends, or an Error is met (reported to the
// console as 'E'). At the end it kills every client it started and reaps it.
//
// Clients start lazily: a client number gets its process when the first
// client command, help or enter for a group holding it arrives, and the
// command is written right after its first prompt. Output lines go to the
// console as 'D' the moment they are read; 'R' follows each burst while the
// client sits at its prompt. No 'R' is sent for the first prompt.
//
// While a client waits for its first prompt the agent reads the console
// connection too: a quit, or a connection that closes, kills the started
// clients and ends the agent at once; an interrupt for a group holding the
// starting client is carried out and the wait goes on; every other message
// waits in `pending` and is carried out after the command that started
// the client, in the order the messages came.
//
// Descriptors: 0, 1 and 2 are /dev/null whenever the agent was started
// without them (the launch command closes them), so the console socket, the
// event loop's descriptor and the client pipes are all above 2 and no child
// of system() or popen() meets them on its standard descriptors. Every
// descriptor the agent opens is close-on-exec, and the console connection
// and client pipes are recorded in fdTracker for the clients to close.
//
// Signals: SIGINT sets `interrupted`, which the loop turns into an
// interrupt of the busy clients of "all" after its next wait (at most a
// second later); SIGPIPE does nothing, so a write to a finished client
// fails and ends the agent in order. The handler does nothing else.
#pragma once

#include <csignal>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "argument.h"
#include "config.h"
#include "group.h"
#include "listener.h"
#include "protocol.h"
#include "rclient.h"
#include "socket.h"

/// The option table of nuska: 2 positional rows, 8 option rows, the end row.
extern const ArgDescription agent_arguments[11];

/// Attempts to connect to the console, one second apart.
constexpr int CONNECT_TRIES = 60;
/// How long a new client may take to show its first prompt, in microseconds.
constexpr long double FIRST_PROMPT_WAIT = 120000000;
/// Output lines of one client forwarded in one pass of the loop, so that a
/// client that never stops writing cannot keep the console's commands (an
/// interrupt, a quit) from being read.
constexpr int LINES_PER_PASS = 256;

class Agent : public EventHandler {
public:
  std::string remoteShell;
  std::string agentPath;
  std::string serverHost;
  int serverPort;
  int agentId;
  int sessionKey;
  std::string hostString;
  int fanOut;
  Config globalConfig;
  std::vector<Config> clientConfig;
  GroupList groupList;
  /// The started clients; an entry is emptied (null) once its client ended.
  std::map<int, Client*> clientList;
  Socket server;
  Listener* listener;
  /// Console messages read while a client started, to be carried out
  /// after that, in order.
  std::deque<Command> pending;
  bool toQuit;
  volatile sig_atomic_t interrupted;

  /// The whole life of the agent.
  explicit Agent(Argument& argument);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void GetArguments(Argument& argument);
  void OnData(Stream* stream) override;
  bool OnConnectionBroken(Stream* stream) override;
  void ProcessServerCommand(Stream* stream);
  void ProcessClientOutput(Client* client);
  void Broadcast(const std::string& groupName, char kind, const std::string& payload);
  void RunClient(int member);
  void InterruptClients(const std::string& groupName);
  void InterruptMembers(Group members);
  void SignalHandler(int sig);

private:
  /// Thrown where the agent must end at once: a quit, or the console gone,
  /// while a client starts.
  struct QuitNow {};

  void Run();
  void StartUp();
  void Loop();
  void Shutdown();
  void Execute(const Command& command);
  /// One console message during the first-prompt wait of client
  /// `starting`: a quit (or the end of the connection) ends the agent; an
  /// interrupt for a group holding that client is carried out now; anything
  /// else waits in `pending`.
  void TakeConsoleMessage(int starting);
  /// A group as it will be once the definitions in `pending` are made.
  Group GroupAsOf(const std::string& groupName);
  /// The member's configuration slot in clientConfig.
  Config& MemberConfig(int member);
  /// `text` with its %-variables substituted from the globals, then from
  /// the member's own configuration.
  std::string Substitute(std::string text, int member);
  /// Forgets an ended client: out of the event loop, deleted, its entry
  /// emptied.
  void Forget(int member);
};

/// The one Agent, for the signal handler.
extern Agent* signalCatcher;
void CatchSignal(int sig);

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed.
void OpenStandardDescriptors();
