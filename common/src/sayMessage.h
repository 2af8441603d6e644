// Numbered catalog messages and debug trace lines of the launcher and the
// daemon.
//
// A message is a number, a severity and arguments; its text is entry n of
// set 1 of the catalog "kavrinq.cat", found along NLSPATH. The catalog is a
// file outside the program, so its text is never handed to printf as it
// stands: the formatter (msg_format.h) accepts it only when its conversions
// match the arguments the call passes, and otherwise prints the default
// "not found" text with the message's identifier.
//
// Every operation blocks all catchable signals while it holds the message
// lock words, so a signal handler that prints never waits for a lock held by
// the flow it interrupted.
//
// Call sites use sayMessage(severity, handle, number, args...), which checks
// the arguments against msg_kinds.h at compile time.
#pragma once

#include <nl_types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "msg_kinds.h"

// Destination bits.
enum : int {
  MSG_DEST_STDERR = 1,
  MSG_DEST_POPUP = 2, // kept in the mask, never written to
  MSG_DEST_LOG = 4,
  MSG_DEST_BUFFER = 8,
};

// Catalog handle, one per initMessage_noX call.
struct MsgCatalog {
  nl_catd catd;             // the catalog service's handle, or (nl_catd)-1
  char* name;               // copy of the catalog name
  int set;                  // set number
  const char* const* idtbl; // identifier table, entry n-1 names message n
  int found;                // 1 when the search found the catalog file
  char* nlspath;            // copy of the NLSPATH value ("" when unset)
  char tried[512];          // newline + path of every failed candidate
  int state;                // 0 open, -1 closed
};

constexpr int RINQ_MSGTBL_SIZE = 948;
extern const char* const* const rinq_msgtbl; // RINQ_MSGTBL_SIZE entries
extern const char default_errstr[];

extern unsigned message_level;
extern unsigned user_message_level;
extern int debug_level;
extern int debug_mode;
extern int32_t sayGlobeLock;
extern int32_t sayLocalLock;

MsgCatalog* initMessage_noX(const char* name, int set, const char* const* idtbl);
int closeMessage_noX(MsgCatalog* h);
int setMessageDestination_noX(int flags, int mode);
unsigned setMessageLevel_noX(unsigned level);
int setDebugLevel_noX(int level);
int setDebugMode_noX(int mode);
void setMessageFILE_noX(FILE* stream);
FILE* setMessageLog_noX(const char* path);
void setMessageBuffer(char* buffer, int length);
void LockMsg();
void UnlockMsg();
void pm_set_msglevels(int info_level);

int _sayDebug_noX(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One printf argument of a catalog message.
struct MsgArg {
  char kind; // 'd', 's' or 'f', as in msg_kinds.h
  long long i = 0;
  double f = 0;
  const char* s = nullptr;

  template <class T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  MsgArg(T v) : kind('d'), i(static_cast<long long>(v)) {}
  MsgArg(double v) : kind('f'), f(v) {}
  MsgArg(const char* v) : kind('s'), s(v ? v : "(null)") {}
  MsgArg(char* v) : MsgArg(static_cast<const char*>(v)) {}
  MsgArg(const std::string& v) : kind('s'), s(v.c_str()) {}
};

// The message routine proper; returns the largest count of characters
// written to one destination.
int sayMessageArgs(unsigned severity, MsgCatalog* h, int n, const MsgArg* args, int nargs);

template <class... A>
int _sayMessage_noX(unsigned severity, MsgCatalog* h, int n, const A&... a)
{
  if constexpr (sizeof...(A) == 0) {
    return sayMessageArgs(severity, h, n, nullptr, 0);
  } else {
    const MsgArg args[] = {MsgArg(a)...};
    return sayMessageArgs(severity, h, n, args, static_cast<int>(sizeof...(A)));
  }
}

namespace msgcheck {
template <class T>
constexpr char kind_of()
{
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return '?';
  else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
    return 'd';
  else if constexpr (std::is_floating_point_v<U>)
    return 'f';
  else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                     std::is_same_v<U, std::string>)
    return 's';
  else
    return '?';
}

template <int N, class... A>
constexpr bool matches()
{
  const char* k = msg_kinds(N);
  if (k == nullptr)
    return false;
  const char got[] = {kind_of<A>()..., '\0'};
  int i = 0;
  for (; k[i] != '\0' && got[i] != '\0'; ++i)
    if (k[i] != got[i])
      return false;
  return k[i] == got[i];
}
} // namespace msgcheck

template <int N, class... A>
int sayMsg(unsigned severity, MsgCatalog* h, const A&... a)
{
  static_assert(msg_kinds(N) != nullptr, "message number has no row in msg_kinds.h");
  static_assert(msgcheck::matches<N, A...>(), "message arguments do not match msg_kinds.h");
  return _sayMessage_noX(severity, h, N, a...);
}

#define sayMessage(sev, h, n, ...) sayMsg<(n)>((sev), (h) __VA_OPT__(, ) __VA_ARGS__)

// The identifier of message n ("0031-000" for 1), or "0031-???" out of range.
const char* msg_identifier(const MsgCatalog* h, int n);
