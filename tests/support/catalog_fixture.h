// Builds message catalogs for tests with gencat from a list of
// (number, text) rows, in a private temporary directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// Gives a test a private directory that lives as long as its TempDir object, with helpers to fill
// it, read files back and compile message catalogs. make_catalog builds on write_file: it puts a
// source text beside the target, runs gencat on it and deletes the source. Paths go into shell
// commands inside single quotes, so they must not contain one.
class TempDir {
public:
  TempDir()
  {
    char tmpl[] = "/tmp/rinqtest.XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p == nullptr)
      abort();
    path_ = p;
  }
  ~TempDir()
  {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  // A copy would remove the same directory a second time, and while the other object still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

inline void mkdirs(const std::string& path)
{
  std::string cmd = "mkdir -p '" + path + "'";
  if (system(cmd.c_str()) != 0)
    abort();
}

inline void write_file(const std::string& path, const std::string& content)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string read_file(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes a catalog with set 1 holding the given texts at path.
inline void make_catalog(const std::string& path,
                         const std::vector<std::pair<int, std::string>>& texts)
{
  std::string src = path + ".msg";
  std::string body = "$set 1\n";
  for (auto& [n, t] : texts)
    body += std::to_string(n) + " " + t + "\n";
  write_file(src, body);
  // gencat merges into an existing catalog, so messages from an earlier build would otherwise
  // survive.
  unlink(path.c_str());
  std::string cmd = "gencat '" + path + "' '" + src + "'";
  if (system(cmd.c_str()) != 0)
    abort();
  unlink(src.c_str());
}
