// The scripted launcher of a job with real tasks: the job description for
// a given task list, the command strings, and a reader that keeps every
// message the daemon sends, so a test can wait for one and then look at
// all of them (output per task, exit reports, attach data, errors).
//
// The tasks are the test task program (standins/vaskd_test_task) or
// ordinary programs; they run as the test user in its home directory.
// Standard input goes out through a pump that writes without blocking
// and reads the daemon meanwhile, so a daemon that holds the launcher back
// never stalls the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "job_text.h"
#include "node_setup.h"
#include "pm_b2b.h"
#include "standins/test_task_format.h"

namespace vaskd_test {

const std::string TASK = STANDINS + "vaskd_test_task";

// One SSM message as bytes on the wire.
inline std::string wire(int type, const std::string& payload, int dest, int source = -1)
{
  unsigned char head[SSM_HEADER_SIZE];
  pm_SSM_header(head, static_cast<int>(payload.size()), type, source, dest);
  return std::string(reinterpret_cast<char*>(head), SSM_HEADER_SIZE) + payload;
}

// A job whose tasks on this daemon have these ids; each task gets the
// TASK_ENV item TASKENV_ID=t<id> and the items given.
inline JobLines tasks_job(const std::vector<int>& ids, std::vector<std::string> extra_env = {},
                          std::vector<std::string> more_lines = {},
                          const std::vector<std::string>& task_items = {})
{
  JobLines l = job_lines(std::move(extra_env));
  std::string tasks = std::to_string(ids.size());
  std::string items;
  int highest = 0;
  for (int id : ids) {
    tasks += ":" + std::to_string(id);
    items += std::to_string(id) + ":" + std::to_string(task_items.size() + 1) + " TASKENV_ID=t" +
             std::to_string(id) + " ";
    for (const std::string& item : task_items)
      items += item + " ";
    highest = std::max(highest, id);
  }
  l = with(with(with(l, "TASKS", tasks), "TASK_ENV", items), "NPROCS", std::to_string(highest + 1));
  for (size_t i = 0; i + 1 < more_lines.size(); i += 2)
    l = with(l, more_lines[i], more_lines[i + 1]);
  return l;
}

// A command string running the test task with these steps, each quoted.
inline std::string task_command(const std::vector<std::string>& steps)
{
  std::string c = TASK;
  for (const std::string& s : steps)
    c += " '" + s + "'";
  return c;
}

class Launcher {
public:
  explicit Launcher(const DaemonStart& s = {}) : d(s) {}

  Daemon d;
  std::vector<Frame> frames;
  bool eof = false;
  // Answer every heartbeat read outside a pump, as the launcher does (a
  // pump's bytes are whole messages already on their way).
  bool answer_pulses = false;

  // Sends the job (addressed to daemon_id) and reads its acknowledgement.
  bool job(const JobLines& lines, int daemon_id)
  {
    d.send_job(render(lines), daemon_id);
    return until([](const Frame& f) { return f.type == 3; });
  }
  void command(const std::string& cmd, int dest)
  {
    d.send(13, std::string(cmd.data(), cmd.size() + 1), dest);
  }
  void send(int type, const std::string& payload, int dest) { d.send(type, payload, dest); }

  // Reads until a frame read in this call satisfies pred; false at end of
  // file or after the bound.
  bool until(const std::function<bool(const Frame&)>& pred, milliseconds bound = milliseconds(30000))
  {
    auto end = Clock::now() + bound;
    while (!eof) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0)
        return false;
      if (!take(static_cast<int>(left)))
        continue;
      if (pred(frames.back()))
        return true;
    }
    return false;
  }
  // A frame of this type and source, read before or now.
  bool until_type(int type, int source, milliseconds bound = milliseconds(30000))
  {
    auto match = [=](const Frame& f) { return f.type == type && f.source == source; };
    return position(match) >= 0 || until(match, bound);
  }
  // Reads whatever comes within the time (no failure when nothing does).
  void read_for(milliseconds span)
  {
    auto end = Clock::now() + span;
    while (!eof) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0)
        return;
      take(static_cast<int>(left));
    }
  }
  // Everything up to the end of the connection.
  void drain(milliseconds bound = milliseconds(60000))
  {
    until([](const Frame&) { return false; }, bound);
    EXPECT_TRUE(eof) << "the daemon did not close its connection";
  }
  // Writes these bytes (whole SSM messages) without blocking, reading the
  // daemon meanwhile; false when they could not all go within the bound.
  bool pump(const std::string& bytes, milliseconds bound = milliseconds(60000))
  {
    int fl = fcntl(d.fd(), F_GETFL);
    fcntl(d.fd(), F_SETFL, fl | O_NONBLOCK);
    size_t done = 0;
    auto end = Clock::now() + bound;
    while (done < bytes.size() && !eof && Clock::now() < end) {
      pollfd p{d.fd(), static_cast<short>(POLLIN | POLLOUT), 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      if (p.revents & POLLOUT) {
        ssize_t w = ::write(d.fd(), bytes.data() + done, bytes.size() - done);
        if (w > 0)
          done += static_cast<size_t>(w);
      }
      if (p.revents & (POLLIN | POLLHUP))
        read_one(0);
    }
    fcntl(d.fd(), F_SETFL, fl);
    pumped = done;
    return done == bytes.size();
  }
  size_t pumped = 0;

  std::string out(int task) const { return stream(20, task); }
  std::string err(int task) const { return stream(21, task); }
  // The text of every SSM_ERROR, as the launcher prints them.
  std::string errors() const
  {
    std::string s;
    for (const Frame& f : frames)
      if (f.type == 16)
        s += std::string(f.payload.c_str()) + "\n";
    return s;
  }
  std::vector<const Frame*> of_type(int type) const
  {
    std::vector<const Frame*> v;
    for (const Frame& f : frames)
      if (f.type == type)
        v.push_back(&f);
    return v;
  }
  // The exit code reported for the task; INT32_MIN when none.
  int exit_code(int task) const
  {
    for (const Frame& f : frames)
      if (f.type == 1 && f.source == task)
        return atoi(f.payload.c_str());
    return INT32_MIN;
  }
  // Position of the first frame matching, or -1.
  int position(const std::function<bool(const Frame&)>& pred) const
  {
    for (size_t i = 0; i < frames.size(); ++i)
      if (pred(frames[i]))
        return static_cast<int>(i);
    return -1;
  }
  // The process id of a task, from its attach data.
  pid_t task_pid(int task) const
  {
    for (const Frame& f : frames)
      if (f.type == 35 && f.source == task) {
        std::vector<std::string> v = lines_of(f.payload);
        return v.size() > 3 ? atoi(v[3].c_str()) : -1;
      }
    return -1;
  }
  static std::vector<std::string> lines_of(const std::string& s)
  {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == '\n') {
        v.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    return v;
  }

private:
  std::string stream(int type, int task) const
  {
    std::string s;
    for (const Frame& f : frames)
      if (f.type == type && f.source == task)
        s += f.payload;
    return s;
  }
  bool take(int timeout_ms)
  {
    if (!read_one(timeout_ms))
      return false;
    if (answer_pulses && frames.back().type == 34)
      d.send(34, "", 0);
    return true;
  }
  bool read_one(int timeout_ms)
  {
    pollfd p{d.fd(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
    Frame f;
    char* payload = nullptr;
    int length = 0;
    if (pm_SSM_read(d.fd(), &payload, &length, &f.type, &f.source, &f.dest) != 0) {
      eof = true;
      return false;
    }
    f.payload.assign(payload != nullptr ? payload : "", static_cast<size_t>(length));
    free(payload);
    frames.push_back(f);
    return true;
  }
};

// The test task's report as name -> values (fd lines keyed "fd N").
inline std::multimap<std::string, std::string> report_of(const std::string& out)
{
  std::multimap<std::string, std::string> r;
  for (const std::string& line : Launcher::lines_of(out)) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "fd" || key == "env") {
      size_t sp2 = value.find(key == "fd" ? ' ' : '=');
      r.emplace(key + " " + value.substr(0, sp2), value.substr(sp2 + 1));
    } else {
      r.emplace(key, value);
    }
  }
  return r;
}

inline std::string value_of(const std::multimap<std::string, std::string>& r, const std::string& key)
{
  auto it = r.find(key);
  return it == r.end() ? "<none>" : it->second;
}

} // namespace vaskd_test
