// cluster_contact_peer: a scripted node daemon for the launcher's contact.
//
//   cluster_contact_peer --record DIR [--as ADDR=BEHAVIOUR]... [--default BEHAVIOUR]
//                        [--attach yes|end]
//
// Started per connection by a super-server (the socket on descriptors 0, 1
// and 2). Reads the job description from descriptor 0, writes its exact
// payload (NUL included) to DIR/desc.ADDR, ADDR being the local address of
// the connection, and then behaves as its node's BEHAVIOUR says (the
// default one when no --as names the address; "ack:2" when there is none):
//   ack:N       acknowledges with N (12 bytes: "%d\n", NUL, zeros)
//   zvsec:N     answers the launcher's cluster-security exchange with the
//               security library at its fixed path, then acknowledges with N
//   silent      never answers; waits until the launcher closes
//   close       closes the connection without an answer
//   error:TEXT  sends TEXT as an error report, then closes
//   text:TEXT   writes TEXT as plain text (as a shell would that cannot find
//               the daemon), then closes
//   notice:TEXT writes TEXT as plain text and the acknowledgement (2) behind
//               it in one write (as a daemon whose log cannot be written)
//   ntbl:PIECE|PIECE...
//               acknowledges with 2, then takes part in the network-table
//               exchange: sends one message per piece "TYPE,SOURCE,TEXT"
//               (TEXT with its NUL; an empty TYPE is SSM_NTBL_INFO, an empty
//               SOURCE the daemon's first task; a piece "silent" stops
//               there and waits until the launcher closes, "close" closes
//               the connection), then records
//               the payload of the next message, when it is SSM_GLOBAL_NTBL,
//               in DIR/ntbl.ADDR and its destination in peer.log
// A second job description (the launcher's second pass under the checkpoint
// product) is recorded in DIR/desc2.ADDR and acknowledged with 2.
// After an acknowledgement it records every command string it receives in
// DIR/cmd.ADDR (one per line, "dest text"), answers it with a start-up
// report (SSM_ATTACH_DATA) for each of its tasks when --attach is yes (with
// end: then reports each of them ended with code 0, so the step ends), and
// ends on SSM_VASKD_EXIT or at the end of the connection. Its own diagnostics go to DIR/peer.log:
// descriptor 2 is the launcher's connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common_cipher.h"
#include "pm_common_security.h"

namespace {

std::string record_dir = "/tmp";
std::string me = "?";
bool attach = false;
bool attach_end = false;

void append(const std::string& file, const std::string& text)
{
  const std::string path = record_dir + "/" + file;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

void note(const std::string& what) { append("peer.log", me + ": " + what + "\n"); }

[[noreturn]] void die(const std::string& what)
{
  note(what);
  _exit(1);
}

// Written whole under a temporary name, so a reader never sees a part.
void record(const std::string& file, const std::string& bytes)
{
  const std::string path = record_dir + "/" + file, tmp = path + ".part";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    die("cannot record " + file);
  close(fd);
  rename(tmp.c_str(), path.c_str());
}

struct Msg {
  int type = 0, src = 0, dst = 0;
  std::string payload;
};

bool read_msg(Msg& m)
{
  char* p = nullptr;
  int len = 0;
  if (pm_SSM_read(0, &p, &len, &m.type, &m.src, &m.dst) != 0)
    return false;
  m.payload.assign(p != nullptr ? p : "", static_cast<size_t>(len));
  free(p);
  return true;
}

void send(int type, int src, const std::string& payload)
{
  if (pm_SSM_write(1, payload.data(), static_cast<int>(payload.size()), type, src, SSM_HOME) != 0)
    die("write of type " + std::to_string(type) + " failed");
}

// The daemon's side of the network-table exchange as the behaviour's
// pieces script it.
void exchange_tables(int src, const std::string& pieces)
{
  size_t at = 0;
  while (at <= pieces.size()) {
    size_t bar = pieces.find('|', at);
    if (bar == std::string::npos)
      bar = pieces.size();
    const std::string piece = pieces.substr(at, bar - at);
    at = bar + 1;
    if (piece == "close")
      _exit(0);
    if (piece == "silent") {
      char c;
      while (read(0, &c, 1) > 0) {
      }
      _exit(0);
    }
    const size_t c1 = piece.find(','), c2 = piece.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos)
      die("bad piece " + piece);
    const std::string type = piece.substr(0, c1), from = piece.substr(c1 + 1, c2 - c1 - 1);
    send(type.empty() ? SSM_NTBL_INFO : atoi(type.c_str()), from.empty() ? src : atoi(from.c_str()),
         piece.substr(c2 + 1) + '\0');
  }
  Msg m;
  if (!read_msg(m))
    die("no global ntbl");
  note("got " + std::to_string(m.type) + " dest " + std::to_string(m.dst));
  if (m.type == SSM_GLOBAL_NTBL)
    record("ntbl." + me, m.payload);
}

void ack(int src, int value)
{
  char buf[SSM_ACK_SIZE] = {};
  snprintf(buf, sizeof buf, "%d\n", value);
  send(SSM_ACK, src, std::string(buf, sizeof buf));
}

// The value of a keyword line of the job description (the first one: the
// common lines come before the environment block).
std::string value_of(const std::string& desc, const std::string& keyword)
{
  const std::string key = keyword + " ";
  size_t p = desc.compare(0, key.size(), key) == 0 ? 0 : desc.find("\n" + key);
  if (p == std::string::npos)
    return "";
  if (p != 0)
    ++p;
  p += key.size();
  return desc.substr(p, desc.find('\n', p) - p);
}

std::string user_of(const std::string& desc)
{
  const std::string hex = value_of(desc, "USERNAME");
  std::string name;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  pmb2b(name.data(), value_of(desc, "HOMENAME").c_str(), atoi(value_of(desc, "USERID").c_str()), 0,
        static_cast<int>(name.size()));
  return name;
}

std::string bytes_of(const sec_buffer_t& b)
{
  return b.value != nullptr ? std::string(static_cast<const char*>(b.value), b.length) : "";
}

// The daemon's side of the cluster-security exchange.
void answer_security(int src, const std::string& desc)
{
  if (dlopen_and_get_zuva_syms(nullptr) != 0)
    die("security libraries do not load");
  sec_status_t st{};
  sec_token_t token = nullptr, ctx = nullptr;
  if (zv_sec_start()(&st, 0x10, &token) != 0 ||
      zv_sec_login_as_service()(&st, "zvvaskd", token) != 0 ||
      zv_sec_setup_socket()(token, 1, 0x10 + 0x12000000, 0, &ctx) != 0)
    die("security start failed");
  Msg m;
  if (!read_msg(m) || m.type != SSM_SEC_MECHS)
    die("no mechanism list");
  note("got 91 " + std::to_string(m.payload.size()) + " bytes");
  sec_buffer_t theirs{static_cast<uint32_t>(m.payload.size() - 1), m.payload.data()}, mine{};
  if (zv_sec_reconcile_auth_methods()(&theirs, &mine) != 0)
    die("reconcile failed");
  send(SSM_SEC_MECHS, src, bytes_of(mine) + '\0');
  zv_sec_release_buffer()(&mine);
  for (;;) {
    if (!read_msg(m) || m.type != SSM_SEC_CONTEXT)
      die("no context token");
    note("got 90 " + m.payload);
    sec_buffer_t in{static_cast<uint32_t>(m.payload.size()), m.payload.data()}, out{};
    const int rc = zv_sec_receive_sec_context()(&st, token, &in, ctx, &out);
    if (rc > 1) {
      send(SSM_ERROR, src, "security context refused" + std::string(1, '\0'));
      die("receive failed");
    }
    if (out.length > 0)
      send(rc == 1 ? SSM_SEC_CONTEXT : SSM_SEC_DONE, src, bytes_of(out));
    zv_sec_release_buffer()(&out);
    if (rc == 0)
      break;
  }
  sec_token_t identity = nullptr;
  if (zv_sec_create_id_context()(&st, token, 1, ctx, &identity) != 0 ||
      zv_sec_user_valid()(&st, identity, user_of(desc).c_str()) != 0) {
    send(SSM_ERROR, src, "user not valid" + std::string(1, '\0'));
    die("user not valid");
  }
}

// The task numbers of the TASKS line.
std::vector<int> tasks_of(const std::string& desc)
{
  std::vector<int> tasks;
  const std::string v = value_of(desc, "TASKS");
  size_t p = v.find(':');
  while (p != std::string::npos) {
    tasks.push_back(atoi(v.c_str() + p + 1));
    p = v.find(':', p + 1);
  }
  return tasks;
}

// After the acknowledgement: command strings until told to exit.
void serve_commands(std::string desc)
{
  Msg m;
  while (read_msg(m)) {
    if (m.type == SSM_VASKD_EXIT)
      return;
    if (m.type == SSM_INITIAL_DATA) {
      // Under the checkpoint product: the full description after the
      // daemon's re-execution, acknowledged as the first one was.
      record("desc2." + me, m.payload);
      desc = m.payload;
      ack(m.dst, 2);
      continue;
    }
    if (m.type != SSM_CMD_STR)
      continue;
    const std::string cmd = m.payload.c_str();
    append("cmd." + me, std::to_string(m.dst) + " " + cmd + "\n");
    if (!attach)
      continue;
    for (int t : tasks_of(desc)) {
      char report[512];
      const int n = snprintf(report, sizeof report, "%d\n%s\n%s\n%d\n%d\n%s\n", t, me.c_str(),
                             "node", 10000 + t, static_cast<int>(getpid()), cmd.c_str());
      send(SSM_ATTACH_DATA, t, std::string(report, static_cast<size_t>(n) + 1));
    }
    for (int t : tasks_of(desc))
      if (attach_end)
        send(SSM_EXITED, t, std::string("0") + '\0');
  }
}

} // namespace

int main(int argc, char** argv)
{
  std::map<std::string, std::string> behaviour_of;
  std::string fallback = "ack:2";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--record") {
      record_dir = val;
    } else if (opt == "--default") {
      fallback = val;
    } else if (opt == "--attach") {
      attach = val == "yes" || val == "end";
      attach_end = val == "end";
    } else if (opt == "--as") {
      const size_t eq = val.find('=');
      behaviour_of[val.substr(0, eq)] = val.substr(eq + 1);
    }
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(0, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, a, sizeof a);
    me = a;
  }
  const std::string behaviour = behaviour_of.count(me) ? behaviour_of[me] : fallback;
  const size_t colon = behaviour.find(':');
  const std::string kind = behaviour.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : behaviour.substr(colon + 1);
  note("started as " + behaviour);

  Msg desc;
  if (!read_msg(desc) || desc.type != SSM_INITIAL_DATA)
    die("no job description");
  record("desc." + me, desc.payload);
  const int src = desc.dst; // the daemon speaks as its first task
  if (kind == "ack") {
    ack(src, atoi(arg.c_str()));
  } else if (kind == "ntbl") {
    ack(src, 2);
    exchange_tables(src, arg);
  } else if (kind == "zvsec") {
    answer_security(src, desc.payload);
    ack(src, atoi(arg.c_str()));
  } else if (kind == "error") {
    send(SSM_ERROR, src, arg + std::string(1, '\0'));
    return 0;
  } else if (kind == "text") {
    // Only after the description is read: a close with unread bytes would
    // reset the connection and could take the text with it.
    const std::string line = arg + "\n";
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
    return 0;
  } else if (kind == "notice") {
    char a[SSM_ACK_SIZE] = {};
    snprintf(a, sizeof a, "%d\n", 2);
    unsigned char head[SSM_HEADER_SIZE];
    pm_SSM_header(head, SSM_ACK_SIZE, SSM_ACK, src, SSM_HOME);
    std::string both = arg + "\n";
    both.append(reinterpret_cast<char*>(head), sizeof head);
    both.append(a, sizeof a);
    if (write(1, both.data(), both.size()) != static_cast<ssize_t>(both.size()))
      die("notice not written");
  } else if (kind == "close") {
    return 0;
  } else if (kind == "silent") {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  } else {
    die("unknown behaviour " + behaviour);
  }
  serve_commands(desc.payload);
  return 0;
}
