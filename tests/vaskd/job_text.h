// Job descriptions as the launcher writes them: keyword lines in the
// launcher's order, the user name and group id enciphered with the
// launcher's key, the environment block with its lengths. Tests take the
// standard lines and change, drop or add single lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pm_common_cipher.h"

struct JobLine {
  std::string keyword;
  std::string value; // for ENVC the whole block after the keyword: "n\n" and the entries
};
using JobLines = std::vector<JobLine>;

inline std::string hex_bytes(const unsigned char* b, size_t n)
{
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02X", b[i]);
    out += two;
  }
  return out;
}

// The USERNAME value: the name enciphered under (home, uid), two digits a byte.
inline std::string enciphered_name(const std::string& name, const std::string& home, int32_t uid)
{
  std::vector<unsigned char> b(name.begin(), name.end());
  if (!b.empty())
    pmb2b(b.data(), home.c_str(), uid, 1, static_cast<int>(b.size()));
  return hex_bytes(b.data(), b.size());
}

// The GROUPID value: the four bytes of gid enciphered, as one hex number.
inline std::string enciphered_gid(uint32_t gid, const std::string& home, int32_t uid)
{
  unsigned char b[4] = {static_cast<unsigned char>(gid), static_cast<unsigned char>(gid >> 8),
                        static_cast<unsigned char>(gid >> 16), static_cast<unsigned char>(gid >> 24)};
  pmb2b(b, home.c_str(), uid, 1, 4);
  uint32_t v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  char text[16];
  snprintf(text, sizeof text, "%X", v);
  return text;
}

// The ENVC value for these entries.
inline std::string env_block(const std::vector<std::string>& entries)
{
  std::string v = std::to_string(entries.size()) + "\n";
  for (const std::string& e : entries)
    v += std::to_string(e.size() + 1) + " " + e + "\n";
  // The block's last line end is the ENVC line's own.
  v.pop_back();
  return v;
}

struct JobIdentity {
  std::string home = "localhost";
  int32_t uid = 0;
  std::string user;
  uint32_t gid = 0;
  std::string group;
  std::string pwd = "/tmp";
};

// The lines of a job with two tasks (0 and 1) on this daemon.
inline JobLines standard_job(const JobIdentity& id, const std::vector<std::string>& env,
                             int jobid = 77)
{
  return {
      {"HOMENAME", id.home},
      {"USERID", std::to_string(id.uid)},
      {"USERNAME", enciphered_name(id.user, id.home, id.uid)},
      {"GROUPID", enciphered_gid(id.gid, id.home, id.uid)},
      {"GROUPNAME", id.group},
      {"PWD", id.pwd},
      {"PRIORITY", "0"},
      {"NPROCS", "2"},
      {"VASKDLOG", "1"},
      {"NEWJOB", "0"},
      {"TRUG", "0"},
      {"LIBPATH", "/opt/varnokhpc/orv.rinq/lib/libmpi"},
      {"LD_LIBRARY_PATH", "_EMPTY_PATH_"},
      {"VERSION", "4300"},
      {"JOBID", std::to_string(jobid)},
      {"ENVC", env_block(env)},
      {"MASTERS", "1"},
      {"TASKS", "2:0:1"},
      {"TASK_ENV", "0:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip 1:1 MP_CHILD_INET_ADDR=@1:127.0.0.1,ip "},
  };
}

inline std::string render(const JobLines& lines)
{
  std::string text;
  for (const JobLine& l : lines)
    text += l.keyword + " " + l.value + "\n";
  return text;
}

inline JobLines without(JobLines lines, const std::string& keyword)
{
  JobLines out;
  for (JobLine& l : lines)
    if (l.keyword != keyword)
      out.push_back(std::move(l));
  return out;
}

// Replaces the value of keyword, or adds the line before MASTERS when absent.
inline JobLines with(JobLines lines, const std::string& keyword, const std::string& value)
{
  for (JobLine& l : lines)
    if (l.keyword == keyword) {
      l.value = value;
      return lines;
    }
  JobLines out;
  for (JobLine& l : lines) {
    if (l.keyword == "MASTERS")
      out.push_back({keyword, value});
    out.push_back(std::move(l));
  }
  return out;
}
