// The deployed path: the console starts its agents through a real remote
// shell. An OpenSSH server runs in the test's own network namespace on the
// three node addresses, with a host key of its own and a key of the test
// user; the console runs ssh, and the first agent starts the others with
// ssh in turn (fan-out).
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"

using namespace shelltest;

namespace {

const std::string SSHD = "/usr/sbin/sshd";

std::string ReadText(const std::string& path)
{
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

class ShellOverSsh : public ShellSession {
protected:
  std::vector<cluster::Process> sshd;

  void TearDown() override
  {
    t.reset();
    sshd.clear();
    ShellSession::TearDown();
  }

  // Everything the server and the client need, inside the namespace only.
  void StartSshd()
  {
    struct stat st;
    ASSERT_EQ(stat(SSHD.c_str(), &st), 0) << "needs openssh-server (tests/run_all.sh installs it)";
    const std::string state = c->state_dir();
    const std::string work = c->workdir();
    const cluster::Result hostKey =
      c->run({.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "node", "-f",
                       state + "/host_key"},
              .as_root = true});
    ASSERT_EQ(hostKey.exit_code, 0) << hostKey;
    const cluster::Result userKey = c->run(
      {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "user", "-f", work + "/id"}});
    ASSERT_EQ(userKey.exit_code, 0) << userKey;

    c->write_user_file(work + "/known_hosts",
                       "127.0.0.1,127.0.0.2,127.0.0.3 " + ReadText(state + "/host_key.pub"));
    c->place_file("/etc/ssh/ssh_config", "Host *\n"
                                         "  IdentityFile " + work + "/id\n"
                                         "  IdentitiesOnly yes\n"
                                         "  UserKnownHostsFile " + work + "/known_hosts\n"
                                         "  GlobalKnownHostsFile /dev/null\n"
                                         "  StrictHostKeyChecking yes\n"
                                         "  BatchMode yes\n"
                                         "  LogLevel ERROR\n");
    c->place_file("/etc/ssh/nusk_keys/" + std::string(cluster::kTestUser),
                  ReadText(work + "/id.pub"));
    // The server refuses a locked account when it checks accounts itself;
    // the test user has no password either way.
    std::string shadow = ReadText("/etc/shadow");
    const std::string locked = std::string("\n") + cluster::kTestUser + ":!";
    const size_t at = shadow.find(locked);
    if (at != std::string::npos)
      shadow.replace(at, locked.size(), std::string("\n") + cluster::kTestUser + ":*");
    c->place_file("/etc/shadow", shadow, 0640);
    // The server's privilege separation directory.
    c->place_file("/run/sshd/.nusk", "");

    const std::string config = state + "/sshd_config";
    std::ofstream(config) << "Port 22\n"
                             "ListenAddress 0.0.0.0\n"
                             "HostKey " << state << "/host_key\n"
                             "PidFile none\n"
                             "UsePAM no\n"
                             "PasswordAuthentication no\n"
                             "KbdInteractiveAuthentication no\n"
                             "PubkeyAuthentication yes\n"
                             "AuthorizedKeysFile /etc/ssh/nusk_keys/%u\n"
                             "StrictModes yes\n"
                             "AllowUsers " << cluster::kTestUser << "\n"
                             "PermitRootLogin no\n"
                             "UseDNS no\n"
                             "PrintMotd no\n"
                             "PrintLastLog no\n"
                             "X11Forwarding no\n"
                             "AllowTcpForwarding no\n"
                             "LogLevel VERBOSE\n";
    sshd.push_back(c->start({.argv = {SSHD, "-D", "-e", "-f", config}, .as_root = true}));
    bool listening = false;
    for (int tries = 0; tries < 100 && !listening; ++tries) {
      try {
        close(cluster::connect_tcp("127.0.0.3", 22, 1s));
        listening = true;
      } catch (...) {
        std::this_thread::sleep_for(100ms);
      }
    }
    ASSERT_TRUE(listening) << sshd.front().err();
    // The test user reaches every node with the remote shell alone.
    for (int node = 0; node < 3; ++node) {
      const cluster::Result r =
        c->run({.argv = {"ssh", Cluster::node_address(node), "-n", "echo reached $(id -un)"}}, 30s);
      ASSERT_EQ(r.out, "reached " + std::string(cluster::kTestUser) + "\n")
        << r << sshd.front().err();
    }
  }
};

TEST_F(ShellOverSsh, ConsoleStartsItsAgentsThroughSshWithFanOut)
{
  StartSshd();
  if (HasFatalFailure())
    return;
  StartConsole(SHELL_CONFIG, THREE_NODES, {"-f", "1"}, "ssh", {});
  ASSERT_TRUE(t->wait_for("(all)", 60s)) << t->screen() << sshd.front().err();
  // Each agent runs under the server on its own node address.
  Enter("echo $SSH_CONNECTION");
  std::vector<std::vector<std::string>> answers;
  for (int id = 0; id < 3; ++id)
    answers.push_back({std::to_string(id) + " | " + NO_TTY});
  ASSERT_TRUE(Shows(answers)) << t->screen();
  const std::vector<std::string> rows = Screen();
  for (int id = 0; id < 3; ++id) {
    const std::string label = std::to_string(id) + " | ";
    const std::string node = Cluster::node_address(id) + " 22";
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const std::string& row) {
                              return row.rfind(label, 0) == 0 &&
                                     row.size() > node.size() &&
                                     row.compare(row.size() - node.size(), node.size(), node) == 0;
                            }),
              1)
      << t->screen();
  }
  Enter("echo hi %id");
  ASSERT_TRUE(Shows(PerClient({0, 1, 2}, {"hi %id"}))) << t->screen();
  Quit();
  EXPECT_TRUE(NoneLeft({"nuska", "/bin/sh -i"}));
  // Three logins for the checks above, one for each agent: agent 0 by the
  // console, agents 1 and 2 by the agent before them.
  const std::string log = sshd.front().err();
  const std::string accepted = "Accepted publickey for " + std::string(cluster::kTestUser);
  size_t logins = 0;
  for (size_t at = log.find(accepted); at != std::string::npos; at = log.find(accepted, at + 1))
    ++logins;
  EXPECT_EQ(logins, 6u) << log;
}

} // namespace
