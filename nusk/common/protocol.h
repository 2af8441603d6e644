// Console-agent messages.
//
// One TCP connection per agent, opened by the agent. It starts with Hello
// (agent to console) and Setup (console to agent), which carry no kind byte.
// After them a console message is a group name, a kind byte and a payload;
// an agent message is a kind byte and a payload. Every message ends with the
// end byte, written by endl (which also flushes) and checked by the reader.
//
// The constants of the wire itself are in header.h and the coding in
// stream.h, group.h and config.h.
//
// Everything here arrives from a peer, so the readers check it: an unknown
// kind, a missing end byte, a negative count, a client number that is not
// one of the agent's clients, or a Setup whose configurations do not match
// its clients end the connection with BrokenConnection. Nothing is ever
// acknowledged, and the console is not authenticated to the agent: the
// format has no room for it.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "group.h"
#include "message.h"
#include "stream.h"

// Console to agent.
const char MT_COMMAND_CLIENT = ':';
const char MT_GLOBAL_CONFIG = 'C';
const char MT_COMMAND_GROUP = 'G';
const char MT_COMMAND_HELP = 'H';
const char MT_COMMAND_INTERRUPT = 'I';
const char MT_COMMAND_ENTER = 'N';
const char MT_COMMAND_QUIT = 'Q';
// Agent to console.
const char MT_CLIENT_DATA = 'D';
const char MT_CLIENT_ERROR = 'E';
const char MT_CLIENT_READY = 'R';

/// The agent's greeting.
struct Hello {
  int agentNo = 0;
  int sessionKey = 0;
};

/// The console's answer: the agent's clients (its "all"), one set of
/// variables per client in ascending client order, the console's info level.
struct Setup {
  Group clients;
  std::vector<Config> configs;
  int infoLevel = 0;
};

/// One console message as the agent receives it.
struct Command {
  std::string group;
  char kind = 0;
  std::string text;  // ':' the command line, 'H' the help topic
  Config config;     // 'C' the console's global variables
  Group share;       // 'G' this agent's part of the group; empty removes it
};

/// One agent message as the console receives it ('E' goes to an Error).
struct Report {
  char kind = 0;
  ClientId client = -1;  // 'D' and 'R'
  std::string line;      // 'D': up to and including the newline
};

void WriteHello(Stream& stream, int agentNo, int sessionKey);
void ReadHello(Stream& stream, Hello& hello);
/// The console's checks of a greeting, in order: 116 agent number, 117 key,
/// 101 an agent already connected. connected has one flag per agent.
void CheckHello(const Hello& hello, int sessionKey, const std::vector<bool>& connected);

void WriteSetup(Stream& stream, Group& clients, std::vector<Config>& configs, int infoLevel);
void ReadSetup(Stream& stream, Setup& setup);

/// ':' and 'H' carry a text; 'I', 'N' and 'Q' nothing.
void WriteCommand(Stream& stream, const std::string& group, char kind,
                  const std::string& text);
void WriteCommand(Stream& stream, const std::string& group, char kind);
void WriteGlobalConfig(Stream& stream, Config& globals);
void WriteGroup(Stream& stream, const std::string& name, Group& share);
/// clients: the agent's own clients from Setup; a 'G' share must lie among them.
void ReadCommand(Stream& stream, const Group& clients, Command& command);

void WriteData(Stream& stream, ClientId client, const std::string& line);
void WriteReady(Stream& stream, ClientId client);
void WriteError(Stream& stream, Error& error);
/// clients: the sending agent's clients; 'E' is read into error.
void ReadReport(Stream& stream, const Group& clients, Report& report, Error& error);
