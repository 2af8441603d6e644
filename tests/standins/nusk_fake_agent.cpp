// A scripted agent for console tests: it speaks the console-agent messages
// of the real agent, and its clients are simulated with fixed behaviour, so
// screen texts are exact.
//
//   nusk_fake_agent <console host> <agent number> [-p port] [-k key] [-i level]
//                   [-r shell] [-P path] [-H hosts] [-f fan-out]
// (the last four are accepted and ignored, as the console passes them).
//
// It connects (30 tries one second apart), greets, reads its start block and
// then answers every command for each of its clients in the command's group:
//   nap N    busy for N seconds, then "woke"
//   hang     busy until interrupted
//   part     "no-newline" without a newline
//   list     "12   total = p->count + 1;", a numbered source line
//   exit     the agent ends at once, as when a client ends
//   error    the agent reports an error and ends
//   stray    output for a client number that is not one of its own
//   other    "got <command>"
// Each answer is a client output line ('D') followed by ready ('R'). An
// interrupt ('I') answers every busy client of the group with "stopped";
// quit ('Q') ends the agent. %-variables of a command are substituted from
// the global variables, then from the client's own, as the real agent does.
//
// NUSK_FAKE_LOG=dir: every message received is appended as one text line to
// dir/agent<number>.log:
//   setup <clients> configs <n> info <level>
//   C <group> <name>=<value>...
//   G <group> <members>
//   : <group> <text>     (likewise N, H, I, Q)
// where a group's members are written as ranges "first:last-1" or "n".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "protocol.h"
#include "socket.h"
#include "tools.h"

namespace {

std::string Members(const Group& group)
{
  std::string text;
  for (const Range& r : group.rangeList) {
    if (!text.empty())
      text += ' ';
    text += std::to_string(r.first);
    if (r.last - r.first > 1)
      text += ":" + std::to_string(r.last - 1);
  }
  return text;
}

class FakeAgent {
public:
  FakeAgent(int agentNo, const char* logDir) : agentNo_(agentNo)
  {
    if (logDir != nullptr)
      logPath_ = std::string(logDir) + "/agent" + std::to_string(agentNo) + ".log";
  }

  void Run(const char* host, int port, int key)
  {
    if (server_.Connect(host, port, 30) != 0) {
      fprintf(stderr, "fake agent %d: no console at %s:%d\n", agentNo_, host, port);
      exit(1);
    }
    WriteHello(server_, agentNo_, key);
    ReadSetup(server_, setup_);
    groups_["all"] = setup_.clients;
    Log("setup " + Members(setup_.clients) + " configs " + std::to_string(setup_.configs.size()) +
        " info " + std::to_string(setup_.infoLevel));
    for (;;) {
      struct pollfd p = {server_.FdToRead(), POLLIN, 0};
      const int n = poll(&p, 1, NextWake());
      if (n < 0 && errno != EINTR)
        exit(1);
      if (n > 0)
        Serve();
      WakeClients();
    }
  }

private:
  struct Busy {
    bool busy = false;
    long double until = 0; // 0: until interrupted
  };

  void Log(const std::string& line)
  {
    if (logPath_.empty())
      return;
    const int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string text = line + "\n";
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }

  int NextWake()
  {
    long double next = -1;
    for (const auto& [id, b] : busy_)
      if (b.busy && b.until > 0 && (next < 0 || b.until < next))
        next = b.until;
    if (next < 0)
      return -1;
    const long double left = (next - microseconds()) / 1000;
    return left > 0 ? static_cast<int>(left) + 1 : 0;
  }

  void WakeClients()
  {
    const long double now = microseconds();
    for (auto& [id, b] : busy_)
      if (b.busy && b.until > 0 && b.until <= now) {
        b.busy = false;
        Answer(id, "woke\n");
      }
  }

  void Answer(ClientId id, const std::string& line)
  {
    WriteData(server_, id, line);
    WriteReady(server_, id);
  }

  Config& ClientConfig(ClientId id)
  {
    return setup_.configs[static_cast<size_t>(setup_.clients.Index(id))];
  }

  void Serve()
  {
    Command command;
    try {
      ReadCommand(server_, setup_.clients, command);
    } catch (BrokenConnection&) {
      Log("closed");
      exit(0);
    }
    std::string line = std::string(1, command.kind) + " " + command.group;
    if (command.kind == MT_GLOBAL_CONFIG)
      for (const auto& [name, value] : command.config)
        line += " " + name + "=" + value;
    else if (command.kind == MT_COMMAND_GROUP)
      line += " " + Members(command.share);
    else if (!command.text.empty())
      line += " " + command.text;
    Log(line);

    switch (command.kind) {
    case MT_GLOBAL_CONFIG:
      for (const auto& [name, value] : command.config)
        globals_[name] = value;
      break;
    case MT_COMMAND_GROUP:
      if (command.share.empty())
        groups_.erase(command.group);
      else
        groups_[command.group] = command.share;
      break;
    case MT_COMMAND_QUIT:
      exit(0);
    case MT_COMMAND_INTERRUPT:
      for (ClientId id : MembersOf(command.group))
        if (busy_[id].busy) {
          busy_[id].busy = false;
          Answer(id, "stopped\n");
        }
      break;
    case MT_COMMAND_HELP: {
      const std::vector<ClientId> members = MembersOf(command.group);
      if (!members.empty())
        Answer(members.front(), "help " + command.text + "\n");
      break;
    }
    case MT_COMMAND_ENTER:
      for (ClientId id : MembersOf(command.group))
        Answer(id, "enter " + globals_["key_enter"] + "\n");
      break;
    case MT_COMMAND_CLIENT:
      for (ClientId id : MembersOf(command.group))
        Run(id, command.text);
      break;
    }
  }

  std::vector<ClientId> MembersOf(const std::string& name)
  {
    std::vector<ClientId> members;
    // A number names that one client, as in the real agent.
    Group* found = groups_.FindGroup(name);
    if (found == nullptr)
      return members;
    Group group = *found;
    for (Group::iterator i = group.begin(); i != group.end(); i++)
      members.push_back(*i);
    return members;
  }

  void Run(ClientId id, std::string text)
  {
    globals_.ParseCommand(text);
    ClientConfig(id).ParseCommand(text);
    if (text.rfind("nap ", 0) == 0) {
      busy_[id] = {true, microseconds() + atof(text.c_str() + 4) * 1000000.0L};
    } else if (text == "hang") {
      busy_[id] = {true, 0};
    } else if (text == "part") {
      Answer(id, "no-newline");
    } else if (text == "list") {
      Answer(id, "12   total = p->count + 1;\n");
    } else if (text == "exit") {
      exit(0);
    } else if (text == "error") {
      Error error;
      snprintf(error.message, sizeof error.message, "fake agent %d failed", agentNo_);
      error.errorNo = 5;
      WriteError(server_, error);
      exit(0);
    } else if (text == "stray") {
      WriteData(server_, id + 1000, "not mine\n");
    } else {
      Answer(id, "got " + text + "\n");
    }
  }

  int agentNo_;
  std::string logPath_;
  Socket server_;
  Setup setup_;
  Config globals_;
  GroupList groups_;
  std::map<ClientId, Busy> busy_;
};

} // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: %s <console host> <agent number> [-p port] [-k key] ...\n", argv[0]);
    return 2;
  }
  int port = 8800, key = -1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-p") == 0)
      port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-k") == 0)
      key = atoi(argv[i + 1]);
  }
  FakeAgent agent(atoi(argv[2]), getenv("NUSK_FAKE_LOG"));
  agent.Run(argv[1], port, key);
  return 0;
}
