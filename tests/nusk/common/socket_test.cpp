// Socket: listening, connecting with retries while refused, accepting, and
// the failure texts of the socket calls. Loopback only.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "helpers.h"
#include "socket.h"

namespace {

// Lets a test bind to port 0, where the kernel chooses a free port, and learn the choice
// afterwards. The port is stored in network byte order and converted here.
int port_of(int fd)
{
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on which nothing listens (taken from the kernel, then released).
int unused_port()
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  const int port = port_of(fd);
  close(fd);
  return port;
}

// Gives a fixed text when nothing is thrown, so a comparison with an expected message fails with a
// readable difference.
std::string error_text(const std::function<void()>& f)
{
  try {
    f();
  } catch (Error& e) {
    return e.message;
  }
  return "no error";
}

} // namespace

TEST(SocketTest, BindConnectAcceptCarryMessagesBothWays)
{
  Socket server;
  server.Bind("localhost", 0);
  EXPECT_EQ(server.FdToRead(), server.FdToWrite());
  // With close-on-exec set, programs started later do not inherit the socket and hold the
  // connection open.
  EXPECT_NE(fcntl(server.FdToRead(), F_GETFD) & FD_CLOEXEC, 0);
  const int port = port_of(server.FdToRead());

  Socket agent;
  // Connecting before Accept works in a single thread because the kernel completes the connection
  // for a listening socket and queues it until it is accepted.
  ASSERT_EQ(agent.Connect("127.0.0.1", port, 1), 0);
  Address peer = 0;
  // The caller owns the returned Socket and has to close and delete it. The peer address is filled
  // in network byte order.
  Socket* connection = server.Accept(peer);
  EXPECT_EQ(peer, htonl(INADDR_LOOPBACK));
  EXPECT_NE(fcntl(connection->FdToRead(), F_GETFD) & FD_CLOEXEC, 0);

  agent << 3 << 4242 << endl;
  int id, key;
  *connection >> id >> key >> endl;
  EXPECT_EQ(id, 3);
  EXPECT_EQ(key, 4242);
  *connection << std::string("all") << endl;
  std::string group;
  agent >> group >> endl;
  EXPECT_EQ(group, "all");

  connection->Close();
  delete connection;
  agent.Close();
  server.Close();
}

TEST(SocketTest, ConnectRetriesEverySecondWhileRefusedAndGivesUp)
{
  const int port = unused_port();
  Socket agent;
  const auto start = std::chrono::steady_clock::now();
  // Being refused to the end is reported by the return value, not by an exception. Two attempts
  // with a pause of one second after each take about two seconds.
  EXPECT_EQ(agent.Connect("127.0.0.1", port, 2), 111);
  const double seconds =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.9); // a pause after each refused attempt, the last one too
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(agent.FdToRead(), -1);
  EXPECT_EQ(agent.FdToWrite(), -1);
}

TEST(SocketTest, BindOnAPortInUseNamesTheBindCall)
{
  Socket first;
  first.Bind("localhost", 0);
  const int port = port_of(first.FdToRead());
  Socket second;
  // The first socket has to stay open during this call, as it is what keeps the port in use. The
  // descriptor and the address vary, hence the pattern below.
  const std::string text = error_text([&] { second.Bind("localhost", port); });
  EXPECT_TRUE(std::regex_match(
    text, std::regex("2800-200  System call failed: bind\\(\\d+, 0x[0-9a-f]+, 16\\)=-1, "
                     "expected rc !=-1\\.\n")))
    << text;
  EXPECT_EQ(second.FdToRead(), -1);
  first.Close();
}

TEST(SocketTest, APortLeftWaitingByAnEarlierRunIsReused)
{
  int port;
  {
    Socket server;
    server.Bind("localhost", 0);
    port = port_of(server.FdToRead());
    Socket agent;
    ASSERT_EQ(agent.Connect("127.0.0.1", port, 1), 0);
    Address peer;
    Socket* connection = server.Accept(peer);
    connection->Close(); // the listening side closes first and keeps TIME_WAIT
    delete connection;
    agent.Close();
    server.Close();
  }
  Socket again;
  // Linux refuses to bind a listener to a port with connections in TIME_WAIT unless SO_REUSEADDR
  // is set, so this fails if Bind stops setting it.
  EXPECT_NO_THROW(again.Bind("localhost", port));
  again.Close();
}

TEST(SocketTest, AcceptOnASocketThatDoesNotListenNamesTheAcceptCall)
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Wraps a descriptor made outside the class, so accept is reached without the listening that
  // Bind sets up.
  Socket s(fd);
  Address peer;
  const std::string text = error_text([&] { s.Accept(peer); });
  EXPECT_TRUE(std::regex_match(
    text, std::regex("2800-200  System call failed: accept\\(" + std::to_string(fd) +
                     ", 0x[0-9a-f]+, 0x[0-9a-f]+\\)=-1, expected rc !=-1\\.\n")))
    << text;
  s.Close();
}

TEST(SocketTest, AHostThatDoesNotResolveIsAnErrorNamingTheLookup)
{
  // A label longer than 63 characters fails before any query is sent.
  const std::string host(70, 'a');
  Socket s;
  // A failed lookup throws at once, unlike a refused connection, which is retried and then
  // returned as a number. Bind resolves its host in the same way.
  EXPECT_EQ(error_text([&] { s.Connect(host.c_str(), 1, 1); }),
            "2800-200  System call failed: gethostbyname(" + host + ")=0, expected rc != NULL.\n");
  EXPECT_EQ(error_text([&] { s.Bind(host.c_str(), 0); }),
            "2800-200  System call failed: gethostbyname(" + host + ")=0, expected rc != NULL.\n");
}
