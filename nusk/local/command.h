// The tables of the console command interpreter: the six console commands
// and the four help topics, each with the message codes of its one-line
// title and its full help text.
#pragma once

/// A row of the help tables.
struct Topic {
  const char* name;
  int id;     // the command number; -1 for a topic
  int brief;  // message code of the one-line title
  int detail; // message code of the full text
};

constexpr int numCmds = 6;
constexpr int numTopics = 4;
/// help, group, on, interrupt, leave, kquit: their first letters differ, so
/// one letter already selects a command.
extern const Topic cmdList[numCmds];
/// general, editing, states, restrictions.
extern const Topic topicList[numTopics];

/// Where a client list is: one number read and pending (FIRST), a number
/// and ':' read (SPAN), nothing pending (LAST, also the start).
enum RangeState { FIRST = 0, SPAN = 1, LAST = 2 };
