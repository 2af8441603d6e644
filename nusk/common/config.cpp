#include "config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "argument.h"
#include "message.h"
#include "stream.h"
#include "tools.h"

const char* const VARIABLE_CHARSET =
    "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

const char* const DEFAULT_INTERRUPT_COMMAND = "kill -INT %client_pid";

struct LineBuffer {
  char* text = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { free(text); }
};

bool Ignored(const char* line) {
  while (isspace(static_cast<unsigned char>(*line)))
    ++line;
  return *line == '\0' || *line == '#';
}

// %child_pid lists the children of client_pid. Anything but a real process
// id (0 and 1 would list the kernel's or init's children, which a user's
// interrupt command would then signal) leaves the reference unresolved.
bool ClientPid(const Config& config, int& pid) {
  auto found = config.find("client_pid");
  if (found == config.end() || found->second.empty())
    return false;
  return ParseDigits(found->second.c_str(), pid) && pid > 1;
}

}  // namespace

void Config::ReadConfiguration(const char* configFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(configFile, "re"), fclose);
  if (!file)
    throw Error(170, configFile);
  // Lines are read whole whatever their length, so a long value is never
  // cut into separate bogus definitions.
  LineBuffer line;
  while (getline(&line.text, &line.capacity, file.get()) != -1)
    if (!Ignored(line.text))
      AddVariable(line.text);
  file.reset();
  if (!count("client"))
    throw Error(171, "client");
  if (!count("client_prompt"))
    throw Error(171, "client_prompt");
  if (!count("interrupt_command"))
    (*this)["interrupt_command"] = DEFAULT_INTERRUPT_COMMAND;
}

void Config::AddVariable(const char* definition) {
  Split pieces(definition, "=", false);
  if (pieces.size() != 2)
    throw Error(172, definition);
  const std::string& name = pieces[0];
  if (name.find_first_not_of(VARIABLE_CHARSET) != std::string::npos)
    throw Error(173, definition);
  emplace(name, pieces[1]);  // an existing name keeps its first value
}

bool Config::ParseCommand(std::string& command) {
  size_t scan = 0;
  while ((scan = command.find('%', scan)) != std::string::npos) {
    const size_t start = scan + 1;
    size_t end = command.find_first_not_of(VARIABLE_CHARSET, start);
    if (end == std::string::npos)
      end = command.size();
    // Once a reference is left, nothing after it is replaced either.
    if (end == start)
      return false;
    const std::string name = command.substr(start, end - start);
    std::string value;
    if (name == "child_pid") {
      int pid = 0;
      if (!ClientPid(*this, pid))
        return false;
      find_child(pid, value);
    } else {
      auto found = find(name);
      if (found == this->end())
        return false;
      value = found->second;
    }
    command.replace(scan, end - scan, value);
    scan += value.size();  // a value is never scanned again
  }
  return true;
}

void Config::Show(int level) {
  for (const auto& [name, value] : *this)
    info(level, "%s=%s\n", name.c_str(), value.c_str());
}

void Config::CheckValue(std::string variable, std::vector<std::string>& candidates) {
  auto found = find(variable);
  std::string list;
  for (const std::string& candidate : candidates) {
    if (found != end() && found->second == candidate)
      return;
    list += " " + candidate;
  }
  throw Error(174, variable.c_str(), list.c_str());
}

Stream& operator<<(Stream& stream, Config& config) {
  stream << static_cast<int>(config.size());
  for (const auto& [name, value] : config)
    stream << name << value;
  return stream;
}

Stream& operator>>(Stream& stream, Config& config) {
  const int count = stream.ReadCount(MAX_WIRE_ENTRIES);
  for (int i = 0; i < count; ++i) {
    std::string name, value;
    stream >> name >> value;
    config[name] = value;  // the received value wins
  }
  return stream;
}

Stream& operator<<(Stream& stream, std::vector<Config>& configs) {
  stream << static_cast<int>(configs.size());
  for (Config& config : configs)
    stream << config;
  return stream;
}

Stream& operator>>(Stream& stream, std::vector<Config>& configs) {
  const int count = stream.ReadCount(MAX_WIRE_ENTRIES);
  configs.clear();
  for (int i = 0; i < count; ++i) {
    configs.emplace_back();
    stream >> configs.back();
  }
  return stream;
}
