// Configuration variable sets.
//
// A Config is a set of name=value variables in name order. The file reader
// keeps the first definition of a name, so definitions made before the file
// is read (the console's -d options) win; the wire reader does the opposite
// and lets the received value win. ParseCommand substitutes %name references
// into a command text.
#pragma once

#include <map>
#include <string>
#include <vector>

class Stream;

extern const char* const VARIABLE_CHARSET;

class Config : public std::map<std::string, std::string> {
public:
  /// Adds the definitions of a file, then checks and completes the set.
  void ReadConfiguration(const char* configFile);
  /// Adds one "name=value" definition unless the name is already defined.
  void AddVariable(const char* definition);
  /// Substitutes %-variables in place; false when a reference was left.
  bool ParseCommand(std::string& command);
  void Show(int level);
  void CheckValue(std::string variable, std::vector<std::string>& candidates);
};

Stream& operator<<(Stream& stream, Config& config);
Stream& operator>>(Stream& stream, Config& config);
Stream& operator<<(Stream& stream, std::vector<Config>& configs);
Stream& operator>>(Stream& stream, std::vector<Config>& configs);
