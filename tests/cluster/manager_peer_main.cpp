// cluster_manager_peer: a scripted node daemon that records everything the
// launcher sends it, for the tests of signals and shutdown.
//
//   cluster_manager_peer --record DIR [--silent ADDR]... [--hold-acks]
//                        [--say TEXT] [--flood BYTES] [--end] [--term-ends]
//                        [--stay]
//
// Started per connection by a super-server (the socket on descriptors 0, 1
// and 2). Every message the launcher sends is appended to DIR/msgs.ADDR as
// one line "type source destination payload" (payload bytes escaped: \n,
// \0, \xNN), ADDR being the local address of the connection. It answers:
//   job description   an acknowledgement "2" from its first task, unless
//                     --silent names its address (then it never answers)
//   command string    one start-up report per task of its TASKS line
//   signal request    an acknowledgement "4"; with --hold-acks only once the
//                     file DIR/ack exists
//   kill (27 "9")     an exit report "-9" for each of its tasks
//   exit message      ends
// Once the file DIR/exit exists it reports every task ended with code 0.
// In the job step (after its start-up reports):
//   --say TEXT     each task writes TEXT to its standard output
//   --flood BYTES  its first task writes BYTES bytes of a pattern (byte i is
//                  i * 7 + i / 1021, cut to 8 bits) as 1024-byte messages,
//                  while the peer goes on reading and recording
//   --end          then every task ends with code 0
//   --term-ends    an acknowledged signal request 15 ends every task (-15)
//   --stay         the exit message is recorded, the peer stays until the
//                  connection ends; a kill gets no exit reports
// Its own diagnostics go to DIR/peer.log: descriptor 2 is the connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_b2b_types.h"

namespace {

std::string dir = "/tmp";
std::string me = "?";

void append(const std::string& file, const std::string& text)
{
  int fd = open((dir + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

bool exists(const std::string& file)
{
  struct stat st;
  return stat((dir + "/" + file).c_str(), &st) == 0;
}

std::string escaped(const char* p, int len)
{
  std::string out;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    char hex[8];
    if (c == '\n')
      out += "\\n";
    else if (c == '\0')
      out += "\\0";
    else if (c >= 0x20 && c < 0x7f && c != '\\')
      out += static_cast<char>(c);
    else {
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void send(int type, int src, const std::string& payload)
{
  if (pm_SSM_write(1, payload.data(), static_cast<int>(payload.size()), type, src, SSM_HOME) != 0) {
    append("peer.log", me + ": write failed\n");
    _exit(1);
  }
}

void send_ack(int first, int number)
{
  std::string p(SSM_ACK_SIZE, '\0');
  snprintf(p.data(), p.size(), "%d\n", number);
  send(SSM_ACK, first, p);
}

// The task numbers of the TASKS line of a job description.
std::vector<int> tasks_of(const std::string& desc)
{
  std::vector<int> out;
  const size_t at = desc.find("\nTASKS ");
  if (at == std::string::npos)
    return out;
  const char* p = desc.c_str() + at + 7;
  const int count = atoi(p);
  for (int i = 0; i < count; ++i) {
    p = strchr(p, ':');
    if (p == nullptr)
      break;
    out.push_back(atoi(++p));
  }
  return out;
}

} // namespace

int main(int argc, char** argv)
{
  std::vector<std::string> silent;
  bool hold_acks = false, end = false, term_ends = false, stay = false;
  std::string say;
  long flood = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--record" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--silent" && i + 1 < argc)
      silent.push_back(argv[++i]);
    else if (a == "--hold-acks")
      hold_acks = true;
    else if (a == "--say" && i + 1 < argc)
      say = argv[++i];
    else if (a == "--flood" && i + 1 < argc)
      flood = atol(argv[++i]);
    else if (a == "--end")
      end = true;
    else if (a == "--term-ends")
      term_ends = true;
    else if (a == "--stay")
      stay = true;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(0, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN];
    me = inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) ? text : "?";
  }
  const bool quiet = [&] {
    for (auto& s : silent)
      if (s == me)
        return true;
    return false;
  }();
  setenv("MP_CHILD", "1", 1); // the launcher's messages are never plain text

  int first = 0;
  std::vector<int> tasks;
  int acks_owed = 0;
  bool exited = false;
  bool started = false; // the job step runs (start-up reports sent)
  long flooded = 0;
  const auto end_tasks = [&](const char* code) {
    if (exited)
      return;
    for (int t : tasks)
      send(SSM_EXITED, t, std::string(code) + '\0');
    exited = true;
  };
  for (;;) {
    pollfd p{0, POLLIN, 0};
    const bool busy = started && flooded < flood;
    const int r = poll(&p, 1, busy ? 0 : 20);
    if (acks_owed > 0 && (!hold_acks || exists("ack"))) {
      for (; acks_owed > 0; --acks_owed)
        send_ack(first, 4);
      if (term_ends && !tasks.empty())
        end_tasks("-15");
    }
    for (int k = 0; busy && k < 16 && flooded < flood; ++k) {
      char chunk[SSM_STDOUT_MAX];
      const long n = std::min<long>(SSM_STDOUT_MAX, flood - flooded);
      for (long i = 0; i < n; ++i) {
        const long at = flooded + i;
        chunk[i] = static_cast<char>(at * 7 + at / 1021);
      }
      send(SSM_STDOUT, tasks[0], std::string(chunk, static_cast<size_t>(n)));
      flooded += n;
    }
    if (started && end && flooded >= flood)
      end_tasks("0");
    if (!tasks.empty() && exists("exit"))
      end_tasks("0");
    if (r <= 0)
      continue;
    char* payload = nullptr;
    int n = 0, type = 0, src = 0, dst = 0;
    if (pm_SSM_read(0, &payload, &n, &type, &src, &dst) != 0) {
      append("peer.log", me + ": connection closed\n");
      return 0;
    }
    const std::string body = payload != nullptr ? std::string(payload, static_cast<size_t>(n)) : "";
    free(payload);
    append("msgs." + me, std::to_string(type) + " " + std::to_string(src) + " " +
                             std::to_string(dst) + " " +
                             (type == SSM_INITIAL_DATA ? std::string("(job description)")
                                                       : escaped(body.data(), n)) +
                             "\n");
    switch (type) {
    case SSM_INITIAL_DATA:
      first = dst;
      tasks = tasks_of(body);
      if (!quiet)
        send_ack(first, 2);
      break;
    case SSM_CMD_STR:
      for (int t : tasks) {
        char report[512];
        const int m = snprintf(report, sizeof report, "%d\n%s\n%s\n%d\n%d\n%s\n", t, me.c_str(),
                               me.c_str(), 1000 + t, static_cast<int>(getpid()), body.c_str());
        send(SSM_ATTACH_DATA, t, std::string(report, static_cast<size_t>(m) + 1));
      }
      for (int t : tasks)
        if (!say.empty())
          send(SSM_STDOUT, t, say);
      started = true;
      break;
    case SSM_SIG_REQ:
      ++acks_owed;
      break;
    case SSM_SIG_NOACK:
      if (body == "9\n" && !stay)
        end_tasks("-9");
      break;
    case SSM_VASKD_EXIT:
      append("peer.log", me + ": told to exit\n");
      if (!stay)
        return 0;
      break;
    default:
      break;
    }
  }
}
