/*
 * Turns the instance file into numbered clients in one pass. The field names are settled first,
 * then each further line is split, paired with those names and handed to the callback. The first
 * client's command is checked only after its callback has run. Errors are thrown as they are met,
 * so clients handed over earlier stay with the caller.
 */
#include "console_instance.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "message.h"
#include "tools.h"

namespace {

// The limit of one read: a longer line comes in pieces, each a line.
constexpr int LINE_SIZE = 256;

const char* const FIELD_DELIMITERS = " \t";

bool HasHost(const std::vector<std::string>& fields)
{
  return std::find(fields.begin(), fields.end(), "host") != fields.end();
}

// The first client's command must substitute with its own variables and
// the globals it does not define.
void CheckClientCommand(const Config& variables, const Config& globalConfig)
{
  Config all = variables;
  for (const auto& [name, value] : globalConfig)
    all.emplace(name, value);
  const std::string configured = all["client"];
  // The copy is what gets parsed, so error 114 can still quote the command as configured.
  std::string command = configured;
  if (!all.ParseCommand(command))
    throw Error(114, configured.c_str());
}

} // namespace

int ReadInstanceFile(const std::string& instanceFile, Config& globalConfig,
                     std::vector<std::string>& fields, const InstanceClient& addClient)
{
  // The smart pointer closes the file on the throws below as well.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(instanceFile.c_str(), "re"), fclose);
  if (!file)
    throw Error(110, instanceFile.c_str());
  fields.clear();
  auto layout = globalConfig.find("instance_layout");
  if (layout != globalConfig.end()) {
    fields = Split(layout->second, FIELD_DELIMITERS, true);
    if (!HasHost(fields))
      throw Error(111);
  }

  int numClients = 0;
  char line[LINE_SIZE];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    const char* text = line;
    // The newline counts as white space, so a blank line ends up at the NUL and is skipped.
    while (isspace(static_cast<unsigned char>(*text)))
      ++text;
    if (*text == '\0' || *text == '#')
      continue;
    if (fields.empty()) {
      fields = Split(text, FIELD_DELIMITERS, true);
      if (!HasHost(fields))
        throw Error(112, instanceFile.c_str());
      continue;
    }
    const Split values(text, FIELD_DELIMITERS, true);
    if (values.size() != fields.size())
      throw Error(113, line, static_cast<int>(fields.size()), static_cast<int>(values.size()));

    Config variables;
    for (size_t i = 0; i < fields.size(); ++i)
      variables.emplace(fields[i], values[i]);
    variables["id"] = itoa(numClients);
    addClient(numClients, variables["host"], variables);
    // The old value is compared, so the check runs for client 0 only.
    if (numClients++ == 0)
      CheckClientCommand(variables, globalConfig);
  }

  // The run needs at least one client: say what the file lacks.
  if (numClients == 0) {
    // No field names means that no usable line was found; otherwise names are known but no client
    // followed, which is reported as 0 values.
    if (fields.empty())
      throw Error(112, instanceFile.c_str());
    throw Error(113, "", static_cast<int>(fields.size()), 0);
  }
  return numClients;
}
