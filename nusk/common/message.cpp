/*
 * Turns numeric codes into printf texts, which end up either in a thrown Error or in a diagnostic
 * line. Both routes go through get_message: it finds the built-in text in message_catalog, asks
 * the catalog on disk for a replacement, and takes that one when its conversions agree.
 * message_catalog is filled by a global constructor, so code that runs before main in another
 * source must not count on it. Diagnostics pass through vinfo, which writes the shared
 * info_format, so two info calls must not overlap.
 */
#include "message.h"

#include <cassert>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nl_types.h>
#include <string>

namespace {

// text points at a string literal, which lives as long as the program, so the map can hold the
// bare pointer.
struct BuiltinText {
  int code;
  const char* text;
};

// Every text begins with "2800-", the code and two blanks. The command
// errors 500 to 550, message 830 and the help titles have no newline.
const BuiltinText builtin_texts[] = {
  {100,
   "2800-100  Failed launching agent with the following command:\n"
   "%s\n"},
  {101, "2800-101  Duplicated connection from agent %d.\n"},
  {110, "2800-110  Cannot find instance file '%s'.\n"},
  {111, "2800-111  A 'host' field must be defined in the 'instance_layout' variable.\n"},
  {112, "2800-112  A 'host' field must be defined in the instance file '%s'.\n"},
  {113,
   "2800-113  Wrong number of fields in the instance file at the following line:\n"
   "%s%d fields required but %d presented.\n"},
  {114, "2800-114  Bad client command line: %s.\n"},
  {115, "2800-115  Host '%s' is listed in the instance file '%s' but could not be resolved.\n"},
  {116, "2800-116  The new connection attempt has a wrong agent ID %d.\n"},
  {117, "2800-117  The new connection attempt has a wrong session key %d from agent %d.\n"},
  {119, "2800-119  Fanout factor must be greater than 0.\n"},
  {130, "2800-130  Connection time-out after %d seconds.\n"},
  {131, "2800-131  Environment variable '%s' is not set.\n"},
  {140, "2800-140  Client '%s' not found.\n"},
  {141, "2800-141  Failed launching client '%s'.\n"},
  {142, "2800-142  Prompt '%s' not found from client output.\n"},
  {150, "2800-150  %d arguments are required to run '%s'.\n"},
  {151, "2800-151  '%s' does not recognize option '-%c'.\n"},
  {152, "2800-152  '%s' requires <%s> after -%c.\n"},
  {153, "2800-153  Extra argument '%s' to '%s'.\n"},
  {154, "2800-154  Argument <%s> to '%s' must be an integer.\n"},
  {170, "2800-170  Cannot find configuration file '%s'.\n"},
  {171, "2800-171  Configuration file must define '%s' variable.\n"},
  {172,
   "2800-172  Expect '=' in variable definition:\n"
   "%s\n"},
  {173,
   "2800-173  Invalid variable name in definition:\n"
   "%s\n"},
  {174, "2800-174  The value of variable '%s' must be one of:%s\n"},
  {190, "2800-190  Cannot find program '%s' in the paths.\n"},
  {200, "2800-200  System call failed: %s.\n"},
  {210, "2800-210  Maximum file descriptor number exceeds FD_SETSIZE (%d).\n"},
  {500, "2800-500  No client command in interrupt state."},
  {501, "2800-501  Ambiguous command."},
  {510, "2800-510  Invalid group name."},
  {511, "2800-511  Group not found."},
  {512, "2800-512  Cannot create or change a number-named group."},
  {513, "2800-513  Cannot change a predefined group."},
  {514, "2800-514  Invalid group operation."},
  {515, "2800-515  Invalid client ID."},
  {516, "2800-516  Reversed range."},
  {517, "2800-517  Invalid symbol."},
  {518, "2800-518  Invalid open range."},
  {530, "2800-530  Invalid help topic."},
  {540, "2800-540  Extra parameters."},
  {550, "2800-550  Must specify an existing group."},
  {600, "2800-600  Group %s is empty and deleted.\n"},
  {601, "2800-601  Group %s is empty and not added.\n"},
  {800, "2800-800  %s Error near: %s<END>\n"},
  {801, "2800-801  Connection terminated.\n"},
  {802, "2800-802  Out of memory.\n"},
  {810, "2800-810  Listening on %s:%d for %d agents. Session key is %d.\n"},
  {820, "2800-820  Connection from agent %d on %s.\n"},
  {821, "2800-821  Shut down agent %d on %s.\n"},
  {830, "2800-830  Command to client %d: %s"},
  {831, "2800-831  Send process %d signal %d.\n"},
  {832, "2800-832  Issue interrupt command: %s.\n"},
  {900, "2800-900  Show help information"},
  {901,
   "2800-901  help                 -- Overview of NUSK commands and topics.\n"
   "help <command/topic> -- Details of a command or a topic.\n"
   "                        Client command or topic is allowed.\n"},
  {902, "2800-902  Group clients"},
  {903,
   "2800-903  group -- show all groups.\n"
   "group <name> -- show the group of <name>.\n"
   "group <name> = <clients> -- set group <name> to have <clients>.\n"
   "group <name> + <clients> -- add <clients> into group <name>.\n"
   "group <name> - <clients> -- delete <clients> from group <name>.\n"
   "\n"
   "<name>   : the name of a group.\n"
   "<clients>: list of clients separated by space. <client>:<client>\n"
   "           can be used for a range of clients. Group names can be\n"
   "           used in the list too.\n"
   "Predefined groups are:\n"
   "           0, 1, 2, ..., <num clients - 1> representing individual clients,\n"
   "           'all' containing all clients, and\n"
   "           'ready' containing all clients that have prompted for input.\n"
   "Examples:\n"
   "           group a = 0:2 4     -- Group a has clients 0,1,2,4\n"
   "           group b = 3 a       -- Group b has clients 0,1,2,3,4\n"
   "           group a + b 5:7     -- Group a has clients 0,1,2,3,4,5,6,7\n"},
  {904, "2800-904  Switch client group"},
  {905,
   "2800-905  on <group> -- Set current group to be <group>.\n"
   "              Client commands are broadcast to all members in\n"
   "              current group.\n"},
  {906, "2800-906  Interrupt the execution of clients"},
  {907,
   "2800-907  interrupt -- Stop clients in current group by sending SIGINT.\n"
   "             Available only in interrupt state.\n"},
  {908, "2800-908  Leave interrupt state"},
  {909,
   "2800-909  leave -- To leave interrupt state.\n"
   "         Available only in interrupt state.\n"},
  {910, "2800-910  Kill clients and quit"},
  {911,
   "2800-911  kquit -- Kill all running clients by SIGKILL and quit.\n"
   "         This command should be used only if the client's quit/exit\n"
   "         command does not work. SIGKILL will be sent to all clients'\n"
   "         child processes and then to the clients.\n"},
  {950, "2800-950  What is it?"},
  {951,
   "2800-951  NUSK provides an interactive control center for multiple distributed\n"
   "copies of a client. For example, multiple copies of Korn Shell can\n"
   "be launched on different nodes and controlled by NUSK, so a command\n"
   "like 'ls' can be broadcast to all shells and executed in parallel to\n"
   "get the file listing; then NUSK gathers shell output and presents it\n"
   "to the user. NUSK can be configured into a distributed shell, a\n"
   "parallel debugger or something else depending what client is in use.\n"
   "Refer to NUSK documentation for means of configuration.\n"
   "\n"
   "There are two types of commands: NUSK commands and client commands.\n"
   "NUSK commands provides the capability of managing clients in groups.\n"
   "Client commands are implemented by the client. Any command that NUSK\n"
   "does not understand is simply passed to the clients for\n"
   "interpretation. The availability of commands depends on the state\n"
   "of NUSK. Refer to 'states' topic for more information.\n"
   "\n"
   "Clients can be grouped into different groups and there is always a\n"
   "current group to work on. When the user types in a client command,\n"
   "it is broadcast to all members of the current group. By default, the\n"
   "current group is the 'all' group which includes all clients. The\n"
   "user can always switch to another group. Refer to 'group' command\n"
   "and 'on' command for grouping tasks and switching among groups.\n"},
  {952, "2800-952  Command editing"},
  {953,
   "2800-953  Simple command editing and command history are supported. Here are\n"
   "the keys for editing.\n"
   "\n"
   "  ^B   Move cursor backward.\n"
   "  ^F   Move cursor forward.\n"
   "  ^A   Move cursor to start of line.\n"
   "  ^E   Move cursor to end of line.\n"
   "  ^K   Kill from cursor to end of line.\n"
   "  ^D   Delete the character under cursor.\n"
   "  ^P   Retrieve the previous command in history.\n"
   "  ^N   Retrieve the next command in history.\n"
   "  ^R   Search in history the commands that contain what is on\n"
   "       current line. Hitting ^R multiple times cycles through them.\n"
   "\n"
   "The arrow keys can be used to move cursor and retrieve command\n"
   "history too, but they may not work if the TERM environment\n"
   "variable is not set correctly.\n"},
  {954, "2800-954  States of NUSK and clients"},
  {955,
   "2800-955  Ready state:\n"
   "  * All clients in current group have prompted for input.\n"
   "  * NUSK prompts for input too, e.g. by showing '(all)'.\n"
   "  * Client commands are available. NUSK commands, if not for\n"
   "    interrupt state only, are also available.\n"
   "\n"
   "Execution state:\n"
   "  * At least one client in current group has not prompted for input.\n"
   "  * NUSK does not prompt but shows client output if any.\n"
   "  * No commands are available but the user can press <control-C> or\n"
   "    send a SIGINT to NUSK to get into interrupt state.\n"
   "\n"
   "Interrupt state:\n"
   "  * At least one client in current group has not prompted for input\n"
   "    but the user has pressed <control-C> or sent SIGINT.\n"
   "  * NUSK prompts and indicates interrupt state, e.g. by showing\n"
   "    '(all:int)'. Client output is not displayed.\n"
   "  * All nusk commands are available but not client commands.\n"
   "    Refer to 'interrupt' command and 'leave' command which are\n"
   "    available only in interrupt state.\n"},
  {956, "2800-956  Client commands/features to avoid"},
  {957,
   "2800-957  NUSK relies on a predefined prompt for tracking client status. To\n"
   "avoid excessive parsing of client output, NUSK assumes that the\n"
   "client prompt will not change during a session and the prompt always\n"
   "starts from the beginning of a line. Client commands/features that\n"
   "conflict to the above assumption should be avoided.\n"},
  {990,
   "2800-990  Type 'help' followed by a command or a topic to see details.\n"
   "Commands starting with : are passed to client directly.\n"
   "All commands can be abbreviated by their prefixes.\n"},
};

// Messages added after the table above. Each takes the next position after
// it, whatever its code, so that the positions of the codes above (their
// message numbers in a catalog) stay as they are.
const BuiltinText later_texts[] = {
  {803, "2800-803  No connection within %d seconds from %s.\n"},
};

// Codes shown without their 10-character prefix.
bool strips_prefix(int code)
{
  // Of the 800s just 800 itself loses its prefix: 801 is shown with it, while 901 starts at its
  // first word, "help".
  return code == 800 || code >= 900;
}
// "2800-" takes 5 characters, the code 3 and the blanks 2. A code with more or fewer than three
// digits would break this count.
constexpr size_t PREFIX_LENGTH = 10;

// The argument kinds a printf format takes, one letter per argument ('i' an
// integer, 'l' a long integer, 's' a string, 'p' a pointer, 'f' a floating
// value), or false for a conversion the shell's texts never hold (%n,
// positional arguments, anything unknown).
bool conversion_kinds(const char* text, std::string& kinds)
{
  // Letters are appended one by one, so anything left from an earlier call must go first. After a
  // false return kinds holds just the part read so far.
  kinds.clear();
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%')
      continue;
    // If the text ends right after the percent sign, p now stands on the terminator. No step below
    // moves past it, and the check before the conversion letter returns false.
    ++p;
    // "%%" prints a percent sign and takes no argument, so it adds no letter.
    if (*p == '%')
      continue;
    // strchr also finds the terminating zero of its own list, so the end of the text has to be
    // tested first or the loop would run past it.
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr)
      ++p;
    // A width given as a star takes an int argument of its own ahead of the value: "%*d" yields
    // "ii".
    if (*p == '*') {
      kinds += 'i';
      ++p;
    }
    while (*p >= '0' && *p <= '9')
      ++p;
    // The digits just skipped were then an argument position, as in "%2$s". Arguments taken out of
    // order cannot be compared letter by letter.
    if (*p == '$')
      return false;
    // A star precision also takes an int before the value, so "%.*s" yields "is". Fixed digits, as
    // in "%.3f", take nothing.
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        kinds += 'i';
        ++p;
      }
      while (*p >= '0' && *p <= '9')
        ++p;
    }
    std::string length;
    while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr)
      length += *p++;
    // The text broke off inside a conversion, as "50%" does. Returning here keeps the loop's own
    // ++p from stepping over the terminator, and keeps strchr below from matching it.
    if (*p == '\0')
      return false;
    // Arguments shorter than int are promoted to int when passed through "...", so "%hd" and "%d"
    // are the same kind, and so is "%c". "%ld" becomes 'l'.
    if (strchr("diouxXc", *p) != nullptr)
      kinds += length.empty() || length == "h" || length == "hh" ? 'i' : 'l';
    else if (*p == 's' && length.empty())
      kinds += 's';
    else if (*p == 'p' && length.empty())
      kinds += 'p';
    else if (strchr("eEfFgGaA", *p) != nullptr && (length.empty() || length == "l"))
      kinds += 'f';
    else
      return false;
  }
  // kinds now lists the arguments in order: the text of code 113 gives "sii", and a text without
  // conversions gives an empty string, which still counts as success.
  return true;
}

// A catalog text replaces the built-in one only when it is long enough to
// lose its prefix and takes exactly the arguments the built-in text takes.
bool catalog_text_fits(const char* text, const char* builtin, int code)
{
  // The conversions are compared from the place where printing will start, so a prefix that is cut
  // off has no say in the match.
  size_t skip = 0;
  if (strips_prefix(code)) {
    // get_message adds the same 10 to the pointer, so a shorter text would be read beyond its end.
    // A text of exactly 10 characters passes and prints as nothing.
    if (strlen(text) < PREFIX_LENGTH)
      return false;
    skip = PREFIX_LENGTH;
  }
  std::string kinds, wanted;
  // Order matters as well as number: "%d ... %s" does not fit a built-in "%s ... %d", because the
  // arguments are passed in the built-in order. Flags and fixed widths do not matter, so "%5d"
  // fits "%d".
  return conversion_kinds(text + skip, kinds) && conversion_kinds(builtin + skip, wanted) &&
         kinds == wanted;
}

nl_catd open_catalog()
{
  // This sets the message language of the whole process from the environment, not just that of
  // this catalog.
  setlocale(LC_MESSAGES, "");
  // The name has no slash, so catopen searches for it along NLSPATH or the system's default
  // places. Failure is returned as (nl_catd)-1, which get_message tests for.
  return catopen("orv_shell.cat", 0);
}

// Joins info_prefix (as literal text) and a format in info_format and prints
// it with the arguments.
int vinfo(int level, const char* text, va_list args)
{
  // Level 0 and anything below it go to standard output. The level has already been compared with
  // info_level by the caller.
  FILE* dest = level <= 0 ? stdout : stderr;
  std::string joined;
  for (const char* p = info_prefix; *p != '\0'; ++p) {
    // A prefix "50% " is joined as "50%% ", which vfprintf prints as "50% " again without taking
    // an argument from the list.
    if (*p == '%')
      joined += '%'; // the prefix is text, never a conversion
    joined += *p;
  }
  joined += text;
  // The joined text goes through "%s", so its own conversions are copied unexpanded and wait for
  // vfprintf. At most sizeof info_format - 1 characters are kept.
  snprintf(info_format, sizeof info_format, "%s", joined.c_str());
  // The prefix counts in the returned number too; on an output error the result is negative.
  return vfprintf(dest, info_format, args);
}

} // namespace

MessageCatalog message_catalog;

// Fills the inherited map from code to text, and index from code to position, in two passes. Code
// 100 gets position 1, 101 gets 2 and 110 gets 3. The first table ends with 990 at 75, so 803 gets
// 76, although the map sorts it between 802 and 810.
MessageCatalog::MessageCatalog()
{
  // A code's position is the number of texts held once it is in.
  for (const BuiltinText& t : builtin_texts) {
    // Strictly ascending codes also rule out duplicates. A repeated code would not make the map
    // grow, and two table rows would then share a position. empty() comes first because an empty
    // map has no last element to look at.
    assert(empty() || rbegin()->first < t.code);
    (*this)[t.code] = t.text;
    index[t.code] = static_cast<int>(size());
  }
  for (const BuiltinText& t : later_texts) {
    // Order is free in this table, but a code already present would replace the earlier text and
    // take over the position of the last one added.
    assert(count(t.code) == 0);
    (*this)[t.code] = t.text;
    index[t.code] = static_cast<int>(size());
  }
}

int MessageCatalog::GetIndex(int code)
{
  // operator[] would add an unknown code with position 0, so the code must be in the table.
  // get_message calls this after its own lookup has succeeded.
  return index[code];
}

// The returned pointer is either a literal or memory of the catalog, which is not closed here, so
// the caller may keep it but must not free it.
const char* get_message(int code)
{
  // Opening or reading the catalog can change errno. It is put back before the return, so a lookup
  // leaves it as it was.
  const int saved_errno = errno;
  // Opened on the first call and kept. A failed opening is kept as well, so later calls go
  // straight to the built-in texts without trying again.
  static const nl_catd catalog = open_catalog();
  auto found = message_catalog.find(code);
  if (found == message_catalog.end()) {
    // A broken invariant of the program, kept even in builds without
    // assertions.
    fprintf(stderr, "unknown shell message code %d\n", code);
    abort();
  }
  const char* builtin = found->second;
  const char* text = builtin;
  if (catalog != reinterpret_cast<nl_catd>(-1)) {
    const char* from_catalog = catgets(catalog, 1, message_catalog.GetIndex(code), builtin);
    // When set 1 lacks the message, catgets returns the very pointer it was given as default, so
    // comparing pointers is enough to notice that.
    if (from_catalog != nullptr && from_catalog != builtin &&
        catalog_text_fits(from_catalog, builtin, code))
      text = from_catalog;
  }
  errno = saved_errno;
  // Adding the prefix length stays inside the text in both cases: built-in texts start with the
  // prefix, and a catalog text was measured by catalog_text_fits.
  return strips_prefix(code) ? text + PREFIX_LENGTH : text;
}

// The one constructor here that returns normally, so an Error can be declared first and filled
// later, as the one passed to ReadReport is. The empty text makes it printable in the meantime.
Error::Error() : Value(0), errorNo(0)
{
  message[0] = '\0';
  errno = 0;
}

// With agent number 7, Error(116, 7) carries "2800-116  The new connection attempt has a wrong
// agent ID 7." and a newline. A longer result is cut to fit message.
Error::Error(int code, ...) : Value(0)
{
  // errno is taken first: opening the catalog must not change it.
  errorNo = errno;
  const char* text = get_message(code);
  va_list args;
  va_start(args, code);
  vsnprintf(message, sizeof message, text, args);
  va_end(args);
  // throw copies the object, so the handler gets a complete Error even though this constructor
  // does not return.
  throw *this;
}

// Formats the given text directly, with no lookup, no catalog and no code in front.
Error::Error(const char* format, ...) : Value(0)
{
  // Taken before formatting, because vsnprintf may set errno itself.
  errorNo = errno;
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  throw *this;
}

// The number printed is the errno saved when the Error was made, not the current one. The newline
// comes from here, since texts such as 501 have none.
void Error::Show(bool showErrno)
{
  if (showErrno)
    printf("%s [errno = %d]\n", message, errorNo);
  else
    printf("%s\n", message);
}

int info_level = 0;
// Holds a pointer and no copy, so the string it is set to must stay alive while diagnostics are
// printed.
const char* info_prefix = "";
char info_format[BUFFER_SIZE];

// The level is tested before the lookup, so a suppressed message neither opens the catalog nor
// formats anything. With info_level at 1, info(2, ...) returns 0.
int info(int level, int code, ...)
{
  if (level > info_level)
    return 0;
  va_list args;
  va_start(args, code);
  const int n = vinfo(level, get_message(code), args);
  va_end(args);
  return n;
}

// Prints the caller's format without a lookup. It shares the level test, the prefix and
// info_format with the overload that takes a code.
int info(int level, const char* format, ...)
{
  if (level > info_level)
    return 0;
  va_list args;
  va_start(args, format);
  const int n = vinfo(level, format, args);
  va_end(args);
  return n;
}
