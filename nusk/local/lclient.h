// The console's record of one client: the agent that runs it, whether it
// has prompted since the last command, and its output until the next
// display.
//
// A display shows whole lines. An unfinished last line (no newline yet) is
// held back while more of it may come, so that a long line that arrives in
// pieces is shown as one screen line behind one label instead of being
// spliced with other clients' output. It is shown at the next display once
// the client is ready (a line in front of its prompt), once it has been held
// for UNFINISHED_LINE_WAIT (a question without a newline), or at once when
// it reaches UNFINISHED_LINE_LIMIT bytes; shown unfinished it gets a
// newline, and whatever follows it starts a new line with a new label.
//
// The global clientList holds one record per client, indexed by client
// number; it is filled once from the instance file and never shrinks.
#pragma once

#include <string>
#include <vector>

#include "group.h"

class Agent;

/// Bytes a client's output buffer starts with, its terminating NUL included;
/// it grows only to hold an unfinished line.
constexpr int CLIENT_BUFFER_SIZE = 2048;
/// How long an unfinished last line waits for the rest, in microseconds.
constexpr long double UNFINISHED_LINE_WAIT = 1000000;
/// The longest unfinished line held back, in bytes.
constexpr int UNFINISHED_LINE_LIMIT = 65536;

class Client {
public:
  ClientId id;
  Agent* agent; // not owned
  bool ready;
  std::vector<char> buffer;
  int bytes;
  int cursor;
  char lastChar;
  /// When the unfinished line at the end of the buffer came (microseconds);
  /// 0 when the buffer ends with a whole line.
  long double heldSince;

  Client(ClientId _id, Agent* _agent, bool _ready);

  ClientId GetId() const { return id; }
  Agent* GetAgent() const { return agent; }
  bool IsReady() const { return ready; }
  void SetReady(bool _ready) { ready = _ready; }

  /// Appends one piece of output (with its newline when it has one).
  void Buffer(const std::string& line);
  /// The next buffered line, or null when nothing is buffered. With
  /// `wholeOnly` an unfinished last line is not returned and stays. The text
  /// stays readable until the next Buffer.
  char* GetLine(bool wholeOnly = false);
  /// Whether an unfinished last line is to be shown now.
  bool ReleasesUnfinished(long double now) const;
  /// Shows the buffered lines behind the client's number: the whole lines,
  /// and the unfinished one when it is due or `everything` is asked for.
  void Dump(bool everything = false);

private:
  void Show(const char* line);
  /// Moves what is left to display to the start of the buffer.
  void Compact();
};

class ClientList : public std::vector<Client> {
public:
  /// Shows the buffered output of every client: client by client, or with
  /// toggle_aggregation the whole lines line by line across clients, equal
  /// lines merged. `everything` shows unfinished lines too (the end of a run).
  void Dump(bool everything = false);
};

extern ClientList clientList;

/// Every member is ready (true for an empty group).
bool IsGroupReady(Group group);
void SetGroupReady(Group group, bool ready);
/// The members that are ready.
Group GetReadyGroup(Group group);
