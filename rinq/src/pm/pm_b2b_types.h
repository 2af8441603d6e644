// SSM message types, addresses and payload forms: the one table that the
// launcher and the daemon (and the tasks' message-passing library, outside
// this system) share.
//
// Every type number has one name. A row of ssm_types gives, for each leg a
// message of that type travels (launcher L, daemon D, task T), the source
// and destination it carries and the form of its payload, plus the flags
// the dispatchers need: which types the daemon keeps for itself, which it
// takes while it waits for command strings, which a task may send to its
// daemon. Dispatch code looks a type up with ssm_type() and switches on
// the named constants; ssm_type_name() gives the name for debug lines and
// messages.
//
// Sources and destinations are signed 16-bit on the wire. A daemon has no
// address of its own: it speaks with its daemon id, the number of the
// first task it serves. A task may put any source into its messages and
// the daemon passes them on unchanged, so the launcher checks a task
// source against the task count before it indexes anything with it
// (ssm_source_is_task()).
#pragma once

#include <cstdint>

// ---- Special addresses ----
constexpr int SSM_HOME = -1;      // the launcher
constexpr int SSM_DAEMON = -2;    // a task's own daemon (task pipe destination only)
constexpr int SSM_BROADCAST = -5; // every task of the daemon that receives it

// ---- Type numbers: X(number, name) ----
#define SSM_TYPE_LIST(X)          \
  X(1, SSM_EXITED)                \
  X(2, SSM_INITIAL_DATA)          \
  X(3, SSM_ACK)                   \
  X(4, SSM_SIG_REQ)               \
  X(5, SSM_IO_COMMAND)            \
  X(6, SSM_EOF)                   \
  X(13, SSM_CMD_STR)              \
  X(15, SSM_ACCT)                 \
  X(16, SSM_ERROR)                \
  X(17, SSM_EXIT_REQ)             \
  X(18, SSM_VASKD_EXIT)           \
  X(19, SSM_STDIN)                \
  X(20, SSM_STDOUT)               \
  X(21, SSM_STDERR)               \
  X(22, SSM_IO_CLOSED)            \
  X(23, SSM_UDP_INIT)             \
  X(24, SSM_PROFILE)              \
  X(25, SSM_PROMPT)               \
  X(26, SSM_CHILD_PID)            \
  X(27, SSM_SIG_NOACK)            \
  X(28, SSM_PROFILE_DONE)         \
  X(32, SSM_SELECT_PROMPT)        \
  X(34, SSM_PULSE)                \
  X(35, SSM_ATTACH_DATA)          \
  X(44, SSM_CONNECT_DATA)         \
  X(47, SSM_CHILD_VERSION)        \
  X(51, SSM_DEBUG_END)            \
  X(62, SSM_FINALIZE_REQ)         \
  X(63, SSM_FINALIZE_DONE)        \
  X(65, SSM_CMD_STR_COUNT)        \
  X(75, SSM_RESTART_NOTICE)       \
  X(87, SSM_RESTART_HANDLER_DONE) \
  X(88, SSM_MPI_GLOBAL_INFO)      \
  X(89, SSM_KLEP_GLOBAL_INFO)     \
  X(90, SSM_SEC_CONTEXT)          \
  X(91, SSM_SEC_MECHS)            \
  X(92, SSM_SEC_DONE)             \
  X(93, SSM_UDP_REQ)              \
  X(94, SSM_UDP_INFO)             \
  X(95, SSM_RESEND)               \
  X(96, SSM_MPI_GLOBAL_INFO_BIN)  \
  X(97, SSM_KLEP_GLOBAL_INFO_BIN) \
  X(98, SSM_KAV_INIT)             \
  X(99, SSM_KAV_REQ)              \
  X(100, SSM_KAV_INFO)            \
  X(101, SSM_NTBL_INFO)           \
  X(102, SSM_GLOBAL_NTBL)         \
  X(103, SSM_NODE_NAME)           \
  X(999, SSM_EXECVP_FAILED)

#define SSM_DEFINE_TYPE(num, name) constexpr int name = num;
SSM_TYPE_LIST(SSM_DEFINE_TYPE)
#undef SSM_DEFINE_TYPE

// Numbers no program of this system sends; 53 and 55 take part in the
// launcher's broadcast routing, 76 and 77 in the resend rule of type 95.
constexpr int ssm_reserved_types[] = {49, 53, 55, 74, 76, 77, 84, 86};

// ---- Fixed payload sizes and maxima ----
constexpr int SSM_ACK_SIZE = 12;            // daemon's ACK: "%d\n", NUL, zero padding
constexpr int SSM_IO_COMMAND_ALL_SIZE = 80; // launcher's "5\n" go-ahead to all tasks
constexpr int SSM_IO_COMMAND_MODE_SIZE = 23; // launcher's "13\n%d" mode answer
constexpr int SSM_IO_CLOSED_SIZE = 7;       // "STDOUT\n" or "STDERR\n", no NUL
constexpr int SSM_ACCT_SIZE = 72;
constexpr int SSM_STDIN_MAX = 1024;
constexpr int SSM_STDOUT_MAX = 1024;
constexpr int SSM_STDERR_MAX = 8192;
constexpr int SSM_CMD_STR_MAX = 24576; // storage of one command text (0x6000)

// SSM_ACCT payload: the reaped children's resource usage in 32-bit fields,
// host byte order. Filled and read field by field (memcpy), never by
// casting a platform rusage.
struct SsmAcct {
  int32_t utime_sec, utime_usec;
  int32_t stime_sec, stime_usec;
  int32_t counters[14]; // maxrss ixrss idrss isrss minflt majflt nswap inblock oublock msgsnd
                        // msgrcv nsignals nvcsw nivcsw
};
static_assert(sizeof(SsmAcct) == SSM_ACCT_SIZE);

// ---- The table ----
enum SsmDir : uint8_t {
  SSM_NO_LEG = 0, // unused leg slot
  SSM_D_TO_L,     // daemon to launcher (written on the daemon's descriptor 1 or 2)
  SSM_L_TO_D,     // launcher to daemon, for the daemon itself
  SSM_T_TO_L,     // task to launcher, relayed unchanged by the daemon
  SSM_L_TO_T,     // launcher to task(s), relayed by the daemon
  SSM_T_TO_D,     // task to its daemon (destination SSM_DAEMON)
  SSM_D_TO_T,     // daemon to task, on the task's control pipe
};

enum SsmAddr : uint8_t {
  SSM_A_ANY = 0,     // not fixed here, or not read
  SSM_A_HOME,        // -1
  SSM_A_DAEMON,      // -2
  SSM_A_BROADCAST,   // -5
  SSM_A_TASK,        // one task number, 0 .. task count - 1
  SSM_A_TASK_OR_ALL, // one task, or -5
  SSM_A_DAEMON_ID,   // the daemon id: the first task the daemon serves
};

enum SsmForm : uint8_t {
  SSM_P_EMPTY = 0, // no payload
  SSM_P_TEXT_NUL,  // text sent with its NUL, counted in the length
  SSM_P_TEXT,      // text without NUL
  SSM_P_FIXED,     // a buffer of exactly size bytes, zero behind its text
  SSM_P_BYTES,     // raw bytes (NUL allowed), 1 .. size
  SSM_P_BINARY,    // a binary layout of the Part that builds it
  SSM_P_NOT_READ,  // whatever the sender puts there; nobody looks
};

struct SsmLeg {
  SsmDir dir;
  SsmAddr source;
  SsmAddr dest;
  SsmForm form;
  int32_t size; // SSM_P_FIXED: the size; SSM_P_BYTES/TEXT: the largest (0 none)
};

enum : uint16_t {
  SSM_F_DAEMON_OWN = 1 << 0, // from the launcher: the daemon handles it, not its tasks
  SSM_F_CMD_WAIT = 1 << 1,   // taken while the daemon waits for command strings
  SSM_F_FROM_TASK = 1 << 2,  // a task's destination -2 message the daemon handles
  SSM_F_RESEND_DROP = 1 << 3, // dropped from SSM_RESEND after signal 15 or task end
  SSM_F_NOT_SENT = 1 << 4,   // no program of this system sends it
  SSM_F_L_IGNORES = 1 << 5,  // the launcher reads and ignores it
  SSM_F_CONTACT = 1 << 6,    // only during the launcher's contact with a daemon
  SSM_F_RESERVED = 1 << 7,   // reserved number without a name
};

struct SsmType {
  int16_t type;
  uint16_t flags;
  SsmLeg legs[4];
};

namespace ssm_detail {
constexpr SsmLeg leg(SsmDir d, SsmAddr s, SsmAddr t, SsmForm f, int32_t size = 0)
{
  return SsmLeg{d, s, t, f, size};
}
} // namespace ssm_detail

// One row per number, ascending; legs in the order a message travels.
inline constexpr SsmType ssm_types[] = {
#define SSM_LEG ssm_detail::leg
    {SSM_EXITED, 0, {SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT_NUL)}},
    {SSM_INITIAL_DATA, 0, {SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_DAEMON_ID, SSM_P_TEXT_NUL)}},
    {SSM_ACK,
     0,
     {SSM_LEG(SSM_D_TO_L, SSM_A_DAEMON_ID, SSM_A_HOME, SSM_P_FIXED, SSM_ACK_SIZE),
      // "24\n" to one task, "5\n" or nothing to all
      SSM_LEG(SSM_L_TO_T, SSM_A_HOME, SSM_A_TASK_OR_ALL, SSM_P_TEXT, 3)}},
    {SSM_SIG_REQ, SSM_F_DAEMON_OWN, {SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_BROADCAST, SSM_P_TEXT)}},
    {SSM_IO_COMMAND,
     0,
     {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT),
      SSM_LEG(SSM_L_TO_T, SSM_A_HOME, SSM_A_BROADCAST, SSM_P_FIXED, SSM_IO_COMMAND_ALL_SIZE),
      SSM_LEG(SSM_L_TO_T, SSM_A_HOME, SSM_A_TASK, SSM_P_FIXED, SSM_IO_COMMAND_MODE_SIZE)}},
    {SSM_EOF, SSM_F_DAEMON_OWN, {SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_TASK_OR_ALL, SSM_P_EMPTY)}},
    {SSM_CMD_STR,
     SSM_F_CMD_WAIT,
     {SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_ANY, SSM_P_TEXT_NUL, SSM_CMD_STR_MAX)}},
    {SSM_ACCT, 0, {SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_FIXED, SSM_ACCT_SIZE)}},
    // from the daemon id, or from the task concerned
    {SSM_ERROR, 0, {SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT_NUL)}},
    {SSM_EXIT_REQ, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_NOT_READ)}},
    {SSM_VASKD_EXIT,
     SSM_F_DAEMON_OWN | SSM_F_CMD_WAIT,
     {SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_DAEMON_ID, SSM_P_EMPTY)}},
    {SSM_STDIN,
     SSM_F_DAEMON_OWN,
     {SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_TASK_OR_ALL, SSM_P_BYTES, SSM_STDIN_MAX)}},
    {SSM_STDOUT, 0, {SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_BYTES, SSM_STDOUT_MAX)}},
    {SSM_STDERR, 0, {SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_BYTES, SSM_STDERR_MAX)}},
    {SSM_IO_CLOSED,
     0,
     {SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT, SSM_IO_CLOSED_SIZE)}},
    {SSM_UDP_INIT, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT)}},
    {SSM_PROFILE, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_NOT_READ)}},
    {SSM_PROMPT, SSM_F_NOT_SENT | SSM_F_L_IGNORES, {}},
    {SSM_CHILD_PID,
     SSM_F_FROM_TASK,
     {SSM_LEG(SSM_T_TO_D, SSM_A_ANY, SSM_A_DAEMON, SSM_P_TEXT)}},
    {SSM_SIG_NOACK,
     SSM_F_DAEMON_OWN | SSM_F_CMD_WAIT,
     // -5, or the daemon's first task when the job is shut down
     {SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_ANY, SSM_P_TEXT)}},
    {SSM_PROFILE_DONE, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_NOT_READ)}},
    {SSM_SELECT_PROMPT, SSM_F_NOT_SENT | SSM_F_L_IGNORES, {}},
    {SSM_PULSE,
     SSM_F_DAEMON_OWN,
     {SSM_LEG(SSM_D_TO_L, SSM_A_DAEMON_ID, SSM_A_HOME, SSM_P_EMPTY),
      // the destination carries the launcher's standard-input mode; not read
      SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_ANY, SSM_P_EMPTY)}},
    {SSM_ATTACH_DATA, 0, {SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT_NUL)}},
    {SSM_CONNECT_DATA, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT)}},
    {SSM_CHILD_VERSION,
     SSM_F_FROM_TASK,
     {SSM_LEG(SSM_T_TO_D, SSM_A_ANY, SSM_A_DAEMON, SSM_P_TEXT)}},
    {SSM_DEBUG_END, SSM_F_NOT_SENT | SSM_F_L_IGNORES, {}},
    {SSM_FINALIZE_REQ, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_NOT_READ)}},
    {SSM_FINALIZE_DONE,
     0,
     {SSM_LEG(SSM_L_TO_T, SSM_A_HOME, SSM_A_BROADCAST, SSM_P_EMPTY)}},
    // payload "%d": the number of command strings that follow
    {SSM_CMD_STR_COUNT, SSM_F_NOT_SENT | SSM_F_DAEMON_OWN | SSM_F_CMD_WAIT, {}},
    {SSM_RESTART_NOTICE, SSM_F_NOT_SENT, {}},
    {SSM_RESTART_HANDLER_DONE,
     SSM_F_FROM_TASK | SSM_F_L_IGNORES,
     {SSM_LEG(SSM_T_TO_D, SSM_A_ANY, SSM_A_DAEMON, SSM_P_EMPTY),
      SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_EMPTY)}},
#define SSM_GLOBAL_INFO_LEGS(answer)                                                 \
  {SSM_LEG(SSM_T_TO_D, SSM_A_ANY, SSM_A_DAEMON, SSM_P_NOT_READ),                            \
   /* on descriptor 2, source the task that asked first, once per table */          \
   SSM_LEG(SSM_D_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_NOT_READ),                             \
   SSM_LEG(SSM_L_TO_D, SSM_A_HOME, SSM_A_TASK, answer), SSM_LEG(SSM_D_TO_T, SSM_A_HOME, SSM_A_TASK, answer)}
    {SSM_MPI_GLOBAL_INFO,
     SSM_F_DAEMON_OWN | SSM_F_FROM_TASK | SSM_F_RESEND_DROP,
     SSM_GLOBAL_INFO_LEGS(SSM_P_TEXT_NUL)},
    {SSM_KLEP_GLOBAL_INFO,
     SSM_F_DAEMON_OWN | SSM_F_FROM_TASK | SSM_F_RESEND_DROP,
     SSM_GLOBAL_INFO_LEGS(SSM_P_TEXT_NUL)},
    {SSM_SEC_CONTEXT,
     SSM_F_CONTACT,
     {SSM_LEG(SSM_L_TO_D, SSM_A_ANY, SSM_A_ANY, SSM_P_BINARY),
      SSM_LEG(SSM_D_TO_L, SSM_A_ANY, SSM_A_ANY, SSM_P_BINARY)}},
    {SSM_SEC_MECHS,
     SSM_F_CONTACT,
     // the launcher's right after SSM_INITIAL_DATA (its length + 1 bytes)
     {SSM_LEG(SSM_L_TO_D, SSM_A_ANY, SSM_A_ANY, SSM_P_BINARY),
      SSM_LEG(SSM_D_TO_L, SSM_A_ANY, SSM_A_ANY, SSM_P_BINARY)}},
    {SSM_SEC_DONE, SSM_F_CONTACT, {SSM_LEG(SSM_D_TO_L, SSM_A_ANY, SSM_A_ANY, SSM_P_BINARY)}},
    {SSM_UDP_REQ, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT)}},
    {SSM_UDP_INFO, 0, {SSM_LEG(SSM_L_TO_T, SSM_A_HOME, SSM_A_TASK, SSM_P_TEXT)}},
    // first byte: the inner type; echoed back to the task with source -1
    {SSM_RESEND,
     SSM_F_FROM_TASK,
     {SSM_LEG(SSM_T_TO_D, SSM_A_ANY, SSM_A_DAEMON, SSM_P_BINARY),
      SSM_LEG(SSM_D_TO_T, SSM_A_HOME, SSM_A_TASK, SSM_P_BINARY)}},
    {SSM_MPI_GLOBAL_INFO_BIN,
     SSM_F_DAEMON_OWN | SSM_F_FROM_TASK | SSM_F_RESEND_DROP,
     SSM_GLOBAL_INFO_LEGS(SSM_P_BINARY)},
    {SSM_KLEP_GLOBAL_INFO_BIN,
     SSM_F_DAEMON_OWN | SSM_F_FROM_TASK | SSM_F_RESEND_DROP,
     SSM_GLOBAL_INFO_LEGS(SSM_P_BINARY)},
#undef SSM_GLOBAL_INFO_LEGS
    // "handle:length:" and that many bytes
    {SSM_KAV_INIT, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_BINARY)}},
    {SSM_KAV_REQ, 0, {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_TEXT)}},
    // "%d;%d;" then entries {u16 task, u16 length, bytes}
    {SSM_KAV_INFO, 0, {SSM_LEG(SSM_L_TO_T, SSM_A_HOME, SSM_A_TASK, SSM_P_BINARY)}},
    {SSM_NTBL_INFO,
     SSM_F_CONTACT,
     {SSM_LEG(SSM_D_TO_L, SSM_A_DAEMON_ID, SSM_A_ANY, SSM_P_TEXT_NUL)}},
    {SSM_GLOBAL_NTBL,
     SSM_F_CONTACT,
     {SSM_LEG(SSM_L_TO_D, SSM_A_ANY, SSM_A_BROADCAST, SSM_P_BINARY)}},
    {SSM_NODE_NAME,
     0,
     {SSM_LEG(SSM_T_TO_L, SSM_A_TASK, SSM_A_HOME, SSM_P_NOT_READ),
      SSM_LEG(SSM_L_TO_T, SSM_A_HOME, SSM_A_TASK, SSM_P_TEXT_NUL)}},
    {SSM_EXECVP_FAILED,
     SSM_F_NOT_SENT | SSM_F_FROM_TASK,
     {SSM_LEG(SSM_T_TO_D, SSM_A_ANY, SSM_A_DAEMON, SSM_P_NOT_READ)}},
#undef SSM_LEG
};

// The row of a named type, or nullptr (reserved and unknown numbers).
constexpr const SsmType* ssm_type(int type)
{
  for (const SsmType& t : ssm_types)
    if (t.type == type)
      return &t;
  return nullptr;
}

// The name of a type for debug lines and messages, or nullptr.
constexpr const char* ssm_type_name(int type)
{
  switch (type) {
#define SSM_NAME_CASE(num, name) \
  case num:                      \
    return #name;
    SSM_TYPE_LIST(SSM_NAME_CASE)
#undef SSM_NAME_CASE
  default:
    return nullptr;
  }
}

constexpr bool ssm_type_is_reserved(int type)
{
  for (int r : ssm_reserved_types)
    if (r == type)
      return true;
  return false;
}

constexpr bool ssm_type_has(int type, uint16_t flag)
{
  const SsmType* t = ssm_type(type);
  return t != nullptr && (t->flags & flag) != 0;
}

// True when a message of this type reaching the launcher carries a task
// number (a task's, or a daemon id, which is its first task's) as its
// source, to be checked against the task count before it indexes anything.
constexpr bool ssm_source_is_task(int type)
{
  const SsmType* t = ssm_type(type);
  if (t == nullptr)
    return false;
  for (const SsmLeg& l : t->legs)
    if ((l.dir == SSM_D_TO_L || l.dir == SSM_T_TO_L) &&
        (l.source == SSM_A_TASK || l.source == SSM_A_DAEMON_ID))
      return true;
  return false;
}

// Resend drops also cover two reserved numbers.
constexpr bool ssm_resend_drops(int type)
{
  return type == 76 || type == 77 || ssm_type_has(type, SSM_F_RESEND_DROP);
}

namespace ssm_detail {
// Rows ascending, one per named number, none for a reserved one.
constexpr bool table_sound()
{
  int prev = 0;
  for (const SsmType& t : ssm_types) {
    if (t.type <= prev || ssm_type_name(t.type) == nullptr || ssm_type_is_reserved(t.type))
      return false;
    prev = t.type;
  }
  int named = 0;
#define SSM_COUNT_TYPE(num, name) ++named;
  SSM_TYPE_LIST(SSM_COUNT_TYPE)
#undef SSM_COUNT_TYPE
  return named == static_cast<int>(sizeof ssm_types / sizeof ssm_types[0]);
}
} // namespace ssm_detail
static_assert(ssm_detail::table_sound(), "SSM type table out of order or out of step");
