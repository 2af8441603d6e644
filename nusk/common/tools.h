// Small tools of the shell library: field splitting, byte order, number
// texts, the clock, the program search, descriptor flags, the children of a
// process, the experimental switches and the agent launcher.
#pragma once

#include <string>
#include <vector>

/// The trimmed, non-empty fields of a line. With `all` false the line is cut
/// once: the second field runs to the end of the line.
class Split : public std::vector<std::string> {
public:
  Split(std::string line, const char* delimiters, bool all);
};

/// 1; its first byte in memory tells the host's byte order.
extern int endian;
bool small_endian();
bool big_endian();
/// Reverses the four bytes of `value` in place and returns it.
int flip_bytes(int& value);

/// The decimal text of `value`, in static storage that the next call
/// overwrites.
char* itoa(int value);
/// A heap copy of `str`, released with free_copy.
char* make_copy(const char* str);
void free_copy(char* str);

/// A clock in microseconds, for time-outs measured as differences. It is the
/// monotonic clock, so a change of the time of day cannot stretch or cut a
/// time-out.
long double microseconds();

/// The full path of `program` found in the directories of PATH, in static
/// storage that the next call overwrites; message 190 when there is none.
char* get_path_name(const char* program);

/// Adds the non-blocking flag to the descriptor's status flags.
int set_nonblocking(int fd);

/// Appends the id of every direct child of `rootPid`, each followed by a
/// blank, to `child`; returns how many there are.
int find_child(int rootPid, std::string& child);
/// Sends `sig` to every direct child of `rootPid`; returns how many got it.
int signal_child(int rootPid, int sig);

/// Starts one agent per host through the remote shell, numbered from
/// `agentId` in list order: directly, or in batches whose first agent starts
/// the rest when the list is longer than `fanOut`. Message 100 when a start
/// fails or a host name is not a plain host name.
void launch_agents(std::vector<std::string>& hostList, int fanOut, const char* remoteShell,
                   const char* agentPath, const char* serverHost, int agentId, int serverPort,
                   int sessionKey);

/// Experimental switches, set from NUSK_EXPERIMENT by the console only.
extern bool enable_aggregation;
extern bool toggle_aggregation;
/// 0, 1 or 2 forces the select, poll or epoll back-end of the event loop.
extern int enable_poll_method;
void enable_experimental_features();
