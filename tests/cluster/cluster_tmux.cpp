// Console sessions in tmux for end-to-end tests of terminal programs.
//
// Every tmux command runs as the test user against a server on a socket in
// a directory of that user, so sessions of parallel tests never meet. The
// pane's output is also piped into a file: each write there wakes a waiter,
// which then looks at the screen again.
#include "cluster_internal.h"

#include <sys/stat.h>
#include <unistd.h>

namespace cluster {

using namespace detail;

namespace {
int tmux_sessions = 0;
}

Tmux::Tmux(Cluster& c, const Command& cmd, int cols, int rows) : c_(c) {
  if (cmd.argv.empty()) fail("Tmux: empty argv");
  dir_ = c.state_dir() + "/tmux." + std::to_string(++tmux_sessions);
  if (::mkdir(dir_.c_str(), 0700) != 0) fail_errno("mkdir " + dir_);
  if (::chown(dir_.c_str(), c.test_uid(), c.test_gid()) != 0) fail_errno("chown " + dir_);
  socket_ = dir_ + "/socket";
  pipe_file_ = dir_ + "/pane.out";
  std::string conf = dir_ + "/tmux.conf";
  c.write_user_file(conf,
                    "set -g status off\n"
                    "set -g remain-on-exit on\n"
                    "set -g history-limit 10000\n"
                    "set -g default-terminal screen\n");
  env_ = cmd.env;
  env_.push_back("TERM=screen");

  std::vector<std::string> args = {"-f", conf, "new-session", "-d", "-s", "main",
                                   "-x", std::to_string(cols), "-y", std::to_string(rows)};
  if (!cmd.cwd.empty()) {
    args.push_back("-c");
    args.push_back(cmd.cwd);
  }
  // One word runs through sh -c; several are executed as they are.
  args.insert(args.end(), cmd.argv.begin(), cmd.argv.end());
  Result r = tmux(args);
  if (r.timed_out || r.exit_code != 0) fail("tmux new-session failed: " + r.err);
  r = tmux({"pipe-pane", "-t", "main", "cat >> '" + pipe_file_ + "'"});
  if (r.timed_out || r.exit_code != 0) fail("tmux pipe-pane failed: " + r.err);
}

Tmux::~Tmux() { tmux({"kill-server"}); }

Result Tmux::tmux(std::vector<std::string> args) {
  Command cmd;
  cmd.argv = {"tmux", "-S", socket_};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env_;
  cmd.cwd = dir_;
  return c_.run(cmd, std::chrono::seconds(20));
}

void Tmux::send_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "main"};
  args.insert(args.end(), keys.begin(), keys.end());
  Result r = tmux(args);
  if (r.timed_out || r.exit_code != 0) fail("tmux send-keys failed: " + r.err);
}

void Tmux::type(std::string_view text) {
  Result r = tmux({"send-keys", "-t", "main", "-l", std::string(text)});
  if (r.timed_out || r.exit_code != 0) fail("tmux send-keys -l failed: " + r.err);
}

std::string Tmux::screen() {
  Result r = tmux({"capture-pane", "-p", "-t", "main"});
  if (r.timed_out || r.exit_code != 0) fail("tmux capture-pane failed: " + r.err);
  return r.out;
}

std::vector<std::string> Tmux::rows() {
  const std::string pane = screen();
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < pane.size()) {
    size_t end = pane.find('\n', start);
    if (end == std::string::npos) end = pane.size();
    std::string row = pane.substr(start, end - start);
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
    start = end + 1;
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

template <class Pred>
bool Tmux::wait_until(Pred done, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  DirWatch watch(dir_);
  for (;;) {
    if (done()) return true;
    int ms = remaining_ms(deadline, 250);  // a recheck now and then bounds a missed event
    if (ms == 0) return false;
    watch.wait(ms);
  }
}

bool Tmux::wait_for(std::string_view text, milliseconds timeout) {
  return wait_until([&] { return screen().find(text) != std::string::npos; }, timeout);
}

bool Tmux::ended() {
  Result r = tmux({"display-message", "-p", "-t", "main", "#{pane_dead}"});
  if (r.timed_out || r.exit_code != 0) fail("tmux display-message failed: " + r.err);
  return r.out == "1\n";
}

bool Tmux::wait_ended(milliseconds timeout) {
  return wait_until([&] { return ended(); }, timeout);
}

}  // namespace cluster
