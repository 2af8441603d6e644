// Catalog messages and debug lines.
//
// Destinations: bit 1 standard error (one write(2) per message, so a line
// is never split by another writer), bit 4 the log stream (flushed after
// every message), bit 8 the caller's buffer (cleared and rewritten by every
// message, bounded by its length). Bit 2 is kept in the mask and never
// written to.
//
// All state below is guarded by sayGlobeLock and sayLocalLock, taken with
// every catchable signal blocked (see MsgLock).
#include "sayMessage.h"

#include <locale.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "msg_format.h"
#include "pm_common_reserve.h"
#include "x_drel_linux.h"

// The lowest severity that is still said: sayMessageArgs drops a message of a found catalog whose
// severity is below it.
unsigned message_level = 1;
unsigned user_message_level = 1;
int debug_level = 0;
// With 1, debug levels are bit masks; otherwise they are thresholds.
int debug_mode = 0;
int32_t sayGlobeLock = 0;
int32_t sayLocalLock = 0;

const char default_errstr[] = "Message number %s not found in Message Catalog.\n";

namespace {

int destinations = MSG_DEST_STDERR;
FILE* log_stream = nullptr;
char* user_buffer = nullptr;
int user_buffer_len = 0;
long globe_owner = 0; // thread id of the LockMsg caller, 0 when none

// Indexed by severity, 0 to 4; severity 4 prints no prefix, and prefix_of gives " : " for anything
// higher.
const char* const severity_prefix[] = {"INFO: ", "ATTENTION: ", "ERROR: ", "SEVERE: ", ""};

const char* prefix_of(unsigned severity)
{
  return severity < 5 ? severity_prefix[severity] : " : ";
}

long my_tid() { return static_cast<long>(syscall(SYS_gettid)); }

// Signals blocked, then the globe lock (unless this thread holds a LockMsg
// sequence) and the local lock; released in the opposite order.
class MsgLock {
public:
  // Blocking signals first matters: a handler that says a message on this thread would otherwise
  // spin on a lock held by the code it interrupted. A thread inside LockMsg already has the globe
  // lock and must not take it a second time.
  MsgLock()
  {
    owner_ = globe_owner != 0 && globe_owner == my_tid();
    if (!owner_)
      pm_spin_lock(&sayGlobeLock, 10);
    pm_spin_lock(&sayLocalLock, 10);
  }
  ~MsgLock()
  {
    pm_spin_unlock(&sayLocalLock);
    // Inside a LockMsg sequence globe_owner is still set, so the globe lock stays held until
    // UnlockMsg. Otherwise this object took it and gives it back.
    if (globe_owner == 0)
      pm_spin_unlock(&sayGlobeLock);
  }
  MsgLock(const MsgLock&) = delete;
  MsgLock& operator=(const MsgLock&) = delete;

private:
  // Members are destroyed after the destructor body, so signals come back only once both locks are
  // free.
  SignalBlock block_; // constructed first, destroyed last
  bool owner_;
};

void to_stderr(const std::string& s) { pm_write_all(2, s.data(), s.size()); }

void to_stderr(const char* s) { pm_write_all(2, s, strlen(s)); }

bool stderr_on() { return (destinations & MSG_DEST_STDERR) != 0; }

// The bit alone isn't enough: without a stream the log counts as off.
bool log_on() { return (destinations & MSG_DEST_LOG) != 0 && log_stream != nullptr; }

// Allocation failure inside the message routines: the fixed text, printed
// only while the reserve is still held, then exit.
[[noreturn]] void alloc_failed(int line, const char* what)
{
  pm_release_reserve([&] {
    char buf[512];
    int n = snprintf(buf, sizeof buf, "Error:-%s:%d- fail to malloc for (%s).\n", __FILE__, line,
                     what);
    // snprintf returns the length it wanted, which can exceed buf, so the write is capped at the
    // 511 characters stored.
    if (n > 0)
      pm_write_all(2, buf,
                   static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  });
  exit(1);
}

// Returns a copy the caller must free, with a null s stored as "". It never returns null, since a
// failed copy ends the process.
char* copy_text(const char* s, int line, const char* what)
{
  char* p = strdup(s != nullptr ? s : "");
  if (p == nullptr)
    alloc_failed(line, what);
  return p;
}

// The tried-paths text holds at most 511 characters.
void tried_add(char* tried, const std::string& path)
{
  size_t len = strlen(tried);
  std::string add = "\n" + path;
  // tried must have 512 bytes. A path that doesn't fit is cut short, and once 511 characters are
  // stored room is 0 and nothing more is added.
  size_t room = 511 - len;
  if (add.size() > room)
    add.resize(room);
  memcpy(tried + len, add.data(), add.size());
  tried[len + add.size()] = '\0';
}

void search_say(const char* text)
{
  if (stderr_on())
    to_stderr(text);
}

// Examines one candidate path; a directory is extended once by "/name".
bool examine(std::string path, const char* name, char* tried, std::string& found)
{
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      tried_add(tried, path);
      return false;
    }
    if (S_ISREG(st.st_mode)) {
      size_t slash = path.rfind('/');
      std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
      // A regular file counts only if its last path part equals name, so an NLSPATH element that
      // names some other file is recorded as tried and passed over.
      if (base == name) {
        found = path;
        return true;
      }
      tried_add(tried, path);
      search_say("Message catalog name does not match name in NLSPATH\n");
      return false;
    }
    // Only the first attempt may extend the path. If the extended path is a directory too, it ends
    // below as not a regular file.
    if (S_ISDIR(st.st_mode) && attempt == 0) {
      tried_add(tried, path);
      if (stderr_on()) {
        std::string m = "Message catalog path is a directory. Appending \"/";
        m += name;
        m += "\" and retrying\n";
        to_stderr(m);
      }
      path += "/";
      path += name;
      continue;
    }
    tried_add(tried, path);
    search_say("Message catalog found but not a regular file\n");
    return false;
  }
  return false;
}

// The NLSPATH search; returns true and the path when a file was found.
bool search_catalog(const char* name, const char* nlspath, char* tried, std::string& found)
{
  tried[0] = '\0';
  // LC_MESSAGES wins over LANG, and initMessage_noX chooses in the same order.
  const char* lang = getenv("LC_MESSAGES");
  if (lang == nullptr)
    lang = getenv("LANG");
  if (nlspath == nullptr || nlspath[0] == '\0') {
    strcpy(tried, "\n");
    search_say("ERROR : NLSPATH is not set\n");
    return false;
  }
  std::string all = nlspath;
  size_t start = 0;
  while (true) {
    size_t colon = all.find(':', start);
    std::string elem = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    size_t l = elem.find("%L");
    if (l != std::string::npos) {
      if (lang != nullptr)
        elem.replace(l, 2, lang);
      else if (l == 0)
        elem.erase(0, 2);
      else
        elem.erase(l - 1, 3);
    }
    size_t n = elem.find("%N");
    if (n != std::string::npos)
      elem.replace(n, 2, name);
    // The first match wins; later elements are not examined and don't appear in tried.
    if (examine(elem, name, tried, found))
      return true;
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  if (stderr_on()) {
    std::string m = "ERROR : Cannot locate message catalog (";
    m += name;
    m += ") using current NLSPATH\n";
    to_stderr(m);
    to_stderr("INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES "
              "variables\n");
  }
  return false;
}

// Fills one text into f, which must hold exactly one 's' conversion; otherwise msg_format refuses
// and the result is empty.
std::string fmt1(const char* f, const char* a)
{
  std::string out;
  MsgArg arg(a);
  msg_format(f, &arg, 1, out);
  return out;
}

// Writes text into the caller's buffer, cut so that it and its NUL fit;
// a cut text still ends in a newline. Returns the count stored and sets cut.
int to_buffer(const std::string& text, bool& cut)
{
  cut = false;
  // A length below 2 has no room for a newline and a NUL, and cap - 2 below would wrap around.
  if (user_buffer == nullptr || user_buffer_len < 2)
    return 0;
  // The buffer destination formats through a 4096-byte scratch area.
  static char scratch[4096];
  size_t n = text.size() < sizeof scratch ? text.size() : sizeof scratch - 1;
  memcpy(scratch, text.data(), n);
  scratch[n] = '\0';
  memset(user_buffer, 0, static_cast<size_t>(user_buffer_len));
  const size_t cap = static_cast<size_t>(user_buffer_len);
  // With a length of 10, up to 9 characters fit whole. A text of 20 is stored as 8 characters, a
  // newline and the NUL, and 9 is returned.
  if (n + 1 <= cap) {
    memcpy(user_buffer, scratch, n + 1);
    return static_cast<int>(n);
  }
  cut = true;
  memcpy(user_buffer, scratch, cap - 2);
  user_buffer[cap - 2] = '\n';
  user_buffer[cap - 1] = '\0';
  return static_cast<int>(cap - 1);
}

// Tells the log and standard error that the buffer got a cut message. The buffer itself is left
// alone, since writing there would replace that message.
void buffer_notice(const char* id)
{
  std::string m = fmt1("ATTENTION : Message %s from catalog bigger than users buffer\n", id);
  if (log_on()) {
    fputs(m.c_str(), log_stream);
    fflush(log_stream);
  }
  if (stderr_on())
    to_stderr(m);
}

} // namespace

const char* msg_identifier(const MsgCatalog* h, int n)
{
  // The range check keeps n - 1 inside the table, so idtbl must have RINQ_MSGTBL_SIZE entries.
  if (h == nullptr || h->idtbl == nullptr || n < 1 || n > RINQ_MSGTBL_SIZE)
    return "0031-???";
  return h->idtbl[n - 1];
}

// Searches for the catalog, opens it, and builds the handle that closeMessage_noX frees. A failed
// search or open still returns a handle, so later messages can explain what went wrong. The
// environment's levels are read here as well and apply to the whole process, not just to this
// catalog.
MsgCatalog* initMessage_noX(const char* name, int set, const char* const* idtbl)
{
  MsgLock lock;
  const char* nlspath = getenv("NLSPATH");
  char tried[512];
  std::string path;
  bool found = search_catalog(name, nlspath, tried, path);

  const char* lc = getenv("LC_MESSAGES");
  const char* lang = lc != nullptr ? lc : getenv("LANG");
  nl_catd catd = reinterpret_cast<nl_catd>(-1);
  // With no language, or one starting with 'C', the exact file the search found is opened.
  // Otherwise catopen gets the bare name and does its own lookup by locale, which is why setlocale
  // must run first.
  if (lang == nullptr || lang[0] == 'C') {
    if (found)
      catd = catopen(path.c_str(), 0);
    if (catd == reinterpret_cast<nl_catd>(-1) && stderr_on())
      to_stderr(fmt1("(C) Opening of \"%s\" message catalog failed\n", name));
  } else {
    if (found) {
      setlocale(LC_MESSAGES, "");
      catd = catopen(name, NL_CAT_LOCALE);
    }
    if (catd == reinterpret_cast<nl_catd>(-1) && stderr_on())
      to_stderr(fmt1("(NLS) Opening of \"%s\" message catalog failed\n", name));
  }

  if (!found && stderr_on()) {
    std::string m;
    const MsgArg a[] = {name, nlspath != nullptr ? nlspath : "", tried};
    msg_format("\nMessage catalog not found during Catalog Initialization Routine.\n"
               "Your NLSPATH is probably not set correctly. Message Catalog name = \"%s\".\n"
               "current NLSPATH = \"%s\".\n"
               "NLSPATH strings after expansion of variables = \"%s\"\n"
               "If NLSPATH is set correctly, check LANG or LC_MESSAGES variables\n",
               a, 3, m);
    to_stderr(m);
  }

  auto* h = static_cast<MsgCatalog*>(calloc(1, sizeof(MsgCatalog)));
  if (h == nullptr)
    alloc_failed(__LINE__, "hCatalog");
  h->catd = catd;
  h->name = copy_text(name, __LINE__, "catalog name");
  h->set = set;
  h->idtbl = idtbl;
  // Records the search, not the open: if catopen failed on a file that was found, this is still 1.
  h->found = found ? 1 : 0;
  h->nlspath = copy_text(nlspath, __LINE__, "NLSPATH");
  // Copies 512 bytes, the size tried_add relies on, so the field must be at least that large.
  memcpy(h->tried, tried, sizeof tried);
  h->state = 0;

  if (const char* ml = getenv("MESSAGE_LEVEL")) {
    message_level = static_cast<unsigned>(atoi(ml));
    user_message_level = message_level;
    // Capping at 3 means SEVERE messages can't be switched off. A negative value turns into a huge
    // unsigned one and ends up as 3 too.
    if (message_level > 3)
      message_level = 3;
  }
  if (const char* dl = getenv("DEBUG_LEVEL"))
    debug_level = atoi(dl);
  return h;
}

int closeMessage_noX(MsgCatalog* h)
{
  MsgLock lock;
  if (h == nullptr)
    return 0;
  if (h->catd != reinterpret_cast<nl_catd>(-1))
    catclose(h->catd);
  h->state = -1;
  free(h->name);
  free(h->nlspath);
  free(h);
  return 0;
}

// Says message n on every active destination and returns the largest character count any of them
// got, or 0 if nothing was said. Without a catalog file it prints the search details instead of
// the message.
int sayMessageArgs(unsigned severity, MsgCatalog* h, int n, const MsgArg* args, int nargs)
{
  // Below the message level nothing is said: no locks taken (informational
  // messages come once per task on the launcher's paths).
  if (h != nullptr && h->state != -1 && h->found && severity < message_level)
    return 0;
  MsgLock lock;
  int largest = 0;
  auto note = [&](size_t c) {
    if (static_cast<int>(c) > largest)
      largest = static_cast<int>(c);
  };

  if (h == nullptr || h->state == -1) {
    const char* m = "INTERNAL ERROR : catalog was closed, or catalog was not initialized.\n"
                    " sayMessage will not print the error message.\n";
    if (stderr_on()) {
      to_stderr(m);
      note(strlen(m));
    }
    if (log_on()) {
      fputs(m, log_stream);
      fflush(log_stream);
      note(strlen(m));
    }
    return largest;
  }

  const char* id = msg_identifier(h, n);
  try {
    if (h->found) {
      // Repeats the test made before locking, because the level may have changed while this thread
      // waited.
      if (severity < message_level)
        return 0;
      const char* text = catgets(h->catd, h->set, n, default_errstr);
      std::string body;
      // catgets returns the very pointer it was given when the message is missing, so comparing
      // addresses is enough. A text that doesn't fit the arguments is treated the same way, and
      // the identifier is printed in its place.
      if (text == default_errstr || !msg_format(text, args, nargs, body)) {
        body.clear();
        MsgArg a(id);
        msg_format(default_errstr, &a, 1, body);
      }
      std::string line = prefix_of(severity);
      line += body;
      line += '\n';
      if (stderr_on()) {
        to_stderr(line);
        note(line.size());
      }
      if (log_on()) {
        time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        char stamp[64];
        // asctime_r ends its text with a newline, so the time stands on a line of its own and the
        // message follows on the next, after one space.
        asctime_r(&local, stamp);
        fputs(stamp, log_stream);
        fputc(' ', log_stream);
        fputs(line.c_str(), log_stream);
        fflush(log_stream);
        note(strlen(stamp) + 1 + line.size());
      }
      if ((destinations & MSG_DEST_BUFFER) != 0) {
        bool cut;
        note(static_cast<size_t>(to_buffer(line, cut)));
        if (cut)
          buffer_notice(id);
      }
    } else {
      std::string m;
      const MsgArg a[] = {id, h->name, h->nlspath, h->tried};
      msg_format("Message catalog not found. Searching for message \"%s\".\n"
                 "Your NLSPATH is probably not set correctly. Message Catalog name = \"%s\".\n"
                 "current NLSPATH = \"%s\".\n"
                 "NLSPATH strings after expansion of variables = \"%s\"\n"
                 "If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES "
                 "variables\n",
                 a, 4, m);
      if ((destinations & MSG_DEST_BUFFER) != 0) {
        bool cut;
        note(static_cast<size_t>(to_buffer(m, cut)));
        if (cut)
          buffer_notice(id);
      }
      // Standard error and the log get a leading newline, the buffer doesn't.
      std::string nl = "\n" + m;
      if (stderr_on()) {
        to_stderr(nl);
        note(nl.size());
      }
      if (log_on()) {
        fputs(nl.c_str(), log_stream);
        fflush(log_stream);
        note(nl.size());
      }
    }
  } catch (const std::bad_alloc&) {
    alloc_failed(__LINE__, "tempstr");
  }
  return largest;
}

// Prints a debug line on standard error only and returns its length. With debug_level 5, mode 1
// shows level 4 but not level 2, as 5 has bits 4 and 1, while the other mode shows both. format
// goes straight to vsnprintf, so the caller must make the arguments match it.
int _sayDebug_noX(int level, const char* format, ...)
{
  // The level first, without the locks: a debug line that is off costs
  // nothing, and there is one per task on the launcher's paths.
  const bool show = debug_mode == 1 ? (level & debug_level) > 0 : level <= debug_level;
  if (!show)
    return 0;
  MsgLock lock;
  if (!stderr_on())
    return 0;
  char head[64];
  int hn = snprintf(head, sizeof head, "D%d<L%d>: ", level, debug_level);
  va_list ap;
  va_start(ap, format);
  char small[2048];
  va_list copy;
  // vsnprintf uses up the list it is given, so the first try works on a copy and ap stays fresh
  // for the second try with a larger string.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string line(head, static_cast<size_t>(hn));
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    line.append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, ap);
    line.append(big.data(), static_cast<size_t>(n));
  }
  va_end(ap);
  line += '\n';
  to_stderr(line);
  return static_cast<int>(line.size());
}

// Mode 0 adds flags, 1 removes them, 2 replaces the mask and 3 only asks. The previous mask is
// returned: adding 4 to mask 1 makes it 5 and returns 1. An unknown mode changes nothing and
// returns 0.
int setMessageDestination_noX(int flags, int mode)
{
  MsgLock lock;
  int old = destinations;
  switch (mode) {
  case 0:
    destinations |= flags;
    break;
  case 1:
    destinations &= ~flags;
    break;
  case 2:
    destinations = flags;
    break;
  case 3:
    break;
  default:
    return 0;
  }
  return old;
}

unsigned setMessageLevel_noX(unsigned level)
{
  MsgLock lock;
  unsigned old = message_level;
  if (level != user_message_level)
    message_level = level;
  if (message_level > 3)
    message_level = 3;
  return old;
}

int setDebugLevel_noX(int level)
{
  MsgLock lock;
  int old = debug_level;
  debug_level = level;
  return old;
}

int setDebugMode_noX(int mode)
{
  MsgLock lock;
  int old = debug_mode;
  debug_mode = mode == 1 ? 1 : 0;
  return old;
}

// Takes over the stream: a later call with another stream closes it. Passing null closes the
// current log and turns logging off.
void setMessageFILE_noX(FILE* stream)
{
  MsgLock lock;
  if (log_stream != nullptr && log_stream != stream)
    fclose(log_stream);
  log_stream = stream;
}

FILE* setMessageLog_noX(const char* path)
{
  MsgLock lock;
  if (log_stream != nullptr)
    fclose(log_stream);
  // The file is emptied on opening, and 'e' keeps its descriptor from programs started with exec.
  // If opening fails, null is stored and returned, so the log is off.
  log_stream = fopen(path, "w+e");
  return log_stream;
}

// Only the pointer is kept, so the buffer must stay valid until it is replaced. A null buffer or a
// length below 2 stops writes to it.
void setMessageBuffer(char* buffer, int length)
{
  MsgLock lock;
  user_buffer = buffer;
  user_buffer_len = length;
}

// Starts a run of messages that other threads can't break into. The owner is set only after the
// lock is held, and this thread's later MsgLock objects recognise it. Signals are blocked only
// during the call itself, not for the whole run.
void LockMsg()
{
  SignalBlock block;
  pm_spin_lock(&sayGlobeLock, 10);
  globe_owner = my_tid();
}

void UnlockMsg()
{
  SignalBlock block;
  // Cleared while the lock is still held; done after the release, it could wipe out the next
  // owner's id.
  globe_owner = 0;
  pm_spin_unlock(&sayGlobeLock);
}

// Maps one verbosity number to both levels: 0 asks for errors and worse, 1 adds ATTENTION, 2 adds
// INFO, and 3 to 6 raise the debug level from 1 to 4. A number outside 0 to 6 acts like 4.
void pm_set_msglevels(int info_level)
{
  static const struct {
    unsigned msg;
    int dbg;
  } table[] = {{2, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}};
  unsigned msg = 0;
  int dbg = 2;
  if (info_level >= 0 && info_level <= 6) {
    msg = table[info_level].msg;
    dbg = table[info_level].dbg;
  }
  setMessageLevel_noX(msg);
  setDebugLevel_noX(dbg);
}
