// The instance file: one client per line.
//
// Lines are read 255 characters at a time; leading white space is skipped,
// and a line that is then empty or begins with '#' is skipped. The field
// names come from the variable instance_layout when it is defined, else
// from the first line that is not skipped; they must include "host". Every
// other line is one client, numbered 0, 1, 2 ... in file order, with as many
// values as there are field names.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "group.h"

/// Called for each client line, in file order, with the client number, its
/// host and its variables (field name = value in field order, then id).
typedef std::function<void(ClientId id, const std::string& host, const Config& variables)>
  InstanceClient;

/// Reads `instanceFile` and hands every client to `addClient`; `fields`
/// receives the field names. The first client's command (the variable
/// client, from its variables or else the globals) must substitute. Returns
/// the number of clients, which is at least 1. Errors: 110 to 114, and 112
/// or 113 for a file that names no client.
int ReadInstanceFile(const std::string& instanceFile, Config& globalConfig,
                     std::vector<std::string>& fields, const InstanceClient& addClient);
