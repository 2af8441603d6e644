// cluster_probe: reports what a program started by a super-server sees.
//
//   cluster_probe [host:NAME | file:PATH]...
//
// Reads one line from descriptor 0, then writes a report of lines to
// descriptor 1 (one line also to descriptor 2) and exits:
//   fd N sock ADDR:PORT peer ADDR:PORT   (N = 0, 1, 2; "fd N none" if not a socket)
//   stderr                               (written to descriptor 2)
//   line TEXT                            (the line read from descriptor 0)
//   uid U gid G
//   hostname NAME
//   service vaskv4 PORT                  ("none" when unknown)
//   host NAME ADDR                       (first IPv4 address; "none")
//   file PATH HEX                        (the content as hex; "none" when unreadable)
//   end
#include "probe_format.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void put(int fd, const std::string& s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string text_of(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

std::string describe_fd(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t l1 = sizeof local, l2 = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0 || local.sin_family != AF_INET)
    return "fd " + std::to_string(fd) + " none\n";
  return "fd " + std::to_string(fd) + " sock " + text_of(local) + " peer " + text_of(peer) + "\n";
}

std::string first_ipv4(const std::string& name) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return "none";
  std::string addr = text_of(*reinterpret_cast<sockaddr_in*>(res->ai_addr));
  ::freeaddrinfo(res);
  return addr.substr(0, addr.rfind(':'));
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(30);  // never outlive a test that forgot to send its line
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') line += c;

  std::string report;
  for (int fd = 0; fd <= 2; ++fd) report += describe_fd(fd);
  put(1, report);
  put(2, "stderr\n");

  report = "line " + line + "\n";
  report += "uid " + std::to_string(::getuid()) + " gid " + std::to_string(::getgid()) + "\n";
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  report += std::string("hostname ") + host + "\n";
  servent* se = ::getservbyname("vaskv4", "tcp");
  report += "service vaskv4 " + (se ? std::to_string(ntohs(se->s_port)) : std::string("none")) + "\n";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("host:", 0) == 0) {
      report += "host " + arg.substr(5) + " " + first_ipv4(arg.substr(5)) + "\n";
    } else if (arg.rfind("file:", 0) == 0) {
      std::ifstream in(arg.substr(5), std::ios::binary);
      std::ostringstream content;
      if (in.is_open()) content << in.rdbuf();
      report += "file " + arg.substr(5) + " " + (in.is_open() ? probe::hex(content.str()) : "none") + "\n";
    }
  }
  report += "end\n";
  put(1, report);
  return 0;
}
