// The job description's lines (see pm_contact_jobdesc.h for the layout and
// why one-line values are checked).
#include "pm_contact_jobdesc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_common.h"
#include "pm_common_args.h"
#include "pm_common_cipher.h"
#include "pm_common_paths.h"
#include "pm_rinq_state.h"

namespace {

// Appends text; a failure is message 547 with the line's keyword.
int add(JobText* t, const char* keyword, const char* text)
{
  // strappend may move and grow the buffer, so it gets the addresses of all three parts of the
  // text. Its own failure code goes into the message, while callers see only -1.
  const int rc = strappend(&t->text, &t->cap, &t->len, text);
  if (rc != 0) {
    sayMessage(2, rinq_cat, 547, keyword, rc);
    return -1;
  }
  return 0;
}

// The value always travels as a long long, so format must hold exactly one ll conversion such as
// "%lld" or "%llX"; "%d" would read the argument wrongly.
int add_number_line(JobText* t, const char* keyword, const char* format, long long value)
{
  char line[96];
  snprintf(line, sizeof line, "%s ", keyword);
  const size_t used = strlen(line);
  snprintf(line + used, sizeof line - used, format, value);
  strcat(line, "\n");
  return add(t, keyword, line);
}

// A value the daemon reads up to the next line end must hold none, and must
// not be empty (the daemon's tokenizer would take the next line as the
// value). The whole job is refused: nothing of it has been sent yet.
bool one_line(const char* keyword, const char* value)
{
  if (value[0] != '\0' && strchr(value, '\n') == nullptr)
    return true;
  // Line ends are shown as the two characters \n, so that the refused value stays on one line of
  // the message.
  std::string shown;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\n')
      shown += "\\n";
    else
      shown += *p;
  }
  std::string text = "The job is not started: the " + std::string(keyword) +
                     " value of the job description ";
  text += value[0] == '\0' ? std::string("is empty") : "holds a line end (\"" + shown + "\")";
  text += ", which would end its line early";
  sayMessage(2, rinq_cat, 551, text);
  return false;
}

int add_text_line(JobText* t, const char* keyword, const char* value)
{
  // The check comes before the first append, so a refused value leaves the text as it was. A
  // failed append further down can leave part of a line behind.
  if (!one_line(keyword, value))
    return -1;
  if (add(t, keyword, keyword) != 0 || add(t, keyword, " ") != 0 || add(t, keyword, value) != 0)
    return -1;
  return add(t, keyword, "\n");
}

// Two upper-case hexadecimal digits per byte.
std::string hex_bytes(const unsigned char* p, size_t n)
{
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    // Two digits for every byte, zero included (byte 5 gives "05"), so the text is exactly twice
    // as long as the input and holds neither a NUL nor a line end.
    snprintf(two, sizeof two, "%02X", p[i]);
    out += two;
  }
  return out;
}

bool known_mp_name(const std::string& name)
{
  // Only an exact match counts, so the caller must cut the "=value" part off first.
  for (const char* known : mpi_env_vars)
    if (name == known)
      return true;
  return false;
}

// The record of an interface whose tag is k: the first one in array order
// (the design does not settle repeated tags).
const Adapter* adapter_with_tag(const Adapter* recs, int count, int k)
{
  for (int i = 0; i < count; ++i)
    if (recs[i].tag == k)
      return &recs[i];
  return nullptr;
}

// "MP_CHILD_INET_ADDR=@n:addr,name..." (addresses) or "MP_MPI_NETWORK=@n:
// window,name..." (windows) for one interface.
std::string adapter_item(const char* addr_name, const char* window_name, const Adapter* recs,
                         int count, int mode)
{
  // The outer loop runs over tags, not array places, so the entries come out in tag order. With
  // mode 1 and two records tagged 1 (A1, en1) and 0 (A0, en0), the item is
  // "MP_CHILD_INET_ADDR=@2:A0,en0:A1,en1".
  std::string item = (mode == 1 ? addr_name : window_name) + std::string("=@") +
                     std::to_string(count);
  for (int k = 0; k < count; ++k) {
    const Adapter* a = adapter_with_tag(recs, count, k);
    if (a == nullptr)
      continue;
    // Mode 1 pairs the address with the adapter name. Other modes pair the window with the driver,
    // or with the adapter name when the driver is "none".
    if (mode == 1)
      item += ":" + std::string(a->addr) + "," + a->name;
    else
      item += ":" + std::to_string(a->window) + "," +
              (strcmp(a->driver, "none") != 0 ? a->driver : a->name);
  }
  return item;
}

} // namespace

void pm_jobtext_free(JobText* t)
{
  // Resetting the record after the free makes a second call harmless and lets the same record be
  // filled again, which pm_jobtext_copy relies on.
  free(t->text);
  *t = JobText{};
}

int pm_jobtext_copy(JobText* to, const JobText& from)
{
  // The old text of the target is released first, so to and from must not be the same record.
  pm_jobtext_free(to);
  return add(to, "TASKS", from.text != nullptr ? from.text : "");
}

int pm_jobdesc_common(JobText* t, const JobCommon& c)
{
  // The first failure ends the chain and leaves the lines appended so far in the text, so after -1
  // the text is incomplete and must not be sent.
  if (add_text_line(t, "HOMENAME", c.homename) != 0 ||
      add_number_line(t, "USERID", "%lld", c.uid) != 0)
    return -1;

  // The name's length is taken before enciphering: the cipher text may hold
  // NUL bytes.
  const size_t n = strlen(c.username);
  // pmb2b works in place on this copy, so the caller's name stays clear. An empty name gives empty
  // hex text, which add_text_line refuses.
  std::string name(c.username);
  pmb2b(name.data(), c.homename, c.uid, 1, static_cast<int>(n));
  if (add_text_line(t, "USERNAME",
                    hex_bytes(reinterpret_cast<const unsigned char*>(name.data()), n).c_str()) !=
      0)
    return -1;

  // The group id is laid out low byte first and put together again the same way, so the result
  // does not depend on the host's byte order: 0x1234 is enciphered as the bytes 34 12 00 00.
  const uint32_t g = static_cast<uint32_t>(c.gid);
  unsigned char gb[4] = {static_cast<unsigned char>(g), static_cast<unsigned char>(g >> 8),
                         static_cast<unsigned char>(g >> 16), static_cast<unsigned char>(g >> 24)};
  pmb2b(gb, c.homename, c.uid, 1, 4);
  const uint32_t enc = gb[0] | (gb[1] << 8) | (gb[2] << 16) | (static_cast<uint32_t>(gb[3]) << 24);
  if (add_number_line(t, "GROUPID", "%llX", enc) != 0 ||
      add_text_line(t, "GROUPNAME", c.groupname) != 0)
    return -1;

  // Tested ahead of add_text_line so that a bad working directory gets message 127 instead of the
  // general 551.
  if (c.cwd[0] == '\0' || strchr(c.cwd, '\n') != nullptr) {
    sayMessage(2, rinq_cat, 127);
    return -1;
  }
  if (add_text_line(t, "PWD", c.cwd) != 0 ||
      add_number_line(t, "PRIORITY", "%lld", c.priority) != 0 ||
      add_number_line(t, "NPROCS", "%lld", c.nprocs) != 0 ||
      add_number_line(t, "VASKDLOG", "%lld", c.vaskdlog) != 0 ||
      add_number_line(t, "NEWJOB", "%lld", c.newjob) != 0 ||
      add_number_line(t, "TRUG", "%lld", 0) != 0)
    return -1;

  // Null and empty both count as no path. With "/x" here and LIBPATH "/a" the line is "LIBPATH
  // /x:/a"; without it PM_DEFAULT_LIBPATH takes the place of "/x".
  const bool ozu = c.ozulibpath != nullptr && c.ozulibpath[0] != '\0';
  std::string libpath = ozu ? c.ozulibpath : PM_DEFAULT_LIBPATH;
  if (c.libpath != nullptr)
    libpath += std::string(":") + c.libpath;
  std::string ldpath;
  if (ozu) {
    ldpath = c.ozulibpath;
    if (c.ld_library_path != nullptr)
      ldpath += std::string(":") + c.ld_library_path;
  } else if (c.ld_library_path != nullptr) {
    ldpath = c.ld_library_path;
  }
  // Unset and empty alike: an empty value would swallow the next line.
  if (ldpath.empty())
    ldpath = "_EMPTY_PATH_";
  if (add_text_line(t, "LIBPATH", libpath.c_str()) != 0 ||
      add_text_line(t, "LD_LIBRARY_PATH", ldpath.c_str()) != 0 ||
      add_number_line(t, "VERSION", "%lld", RINQ_VERSION) != 0)
    return -1;
  if (c.load_ntbl) {
    char line[64];
    // One keyword with two lines: counts 1 and 2 give "LOAD_NTBL 1" and then a bare "2", so
    // nothing may be put between them.
    snprintf(line, sizeof line, "LOAD_NTBL %d\n%d\n", c.ntbl_mpi, c.ntbl_klep);
    if (add(t, "LOAD_NTBL", line) != 0)
      return -1;
  }
  return add_number_line(t, "JOBID", "%lld", c.jobid);
}

int pm_jobdesc_seconhome(JobText* t) { return add_number_line(t, "SECONHOME", "%lld", 1); }

int pm_jobdesc_environ(JobText* t, char* const* env)
{
  int n = 0;
  while (env != nullptr && env[n] != nullptr)
    ++n;
  // The count goes ahead of the entries, so they are counted in a pass of their own; a null env
  // gives "ENVC 0".
  if (add_number_line(t, "ENVC", "%lld", n) != 0)
    return -1;
  for (int i = 0; i < n; ++i) {
    const char* e = env[i];
    // Names starting with MP_S_ or MP_I_ are exempt from the warning. The name ends at the first
    // tab, blank or equals sign.
    if (strncmp(e, "MP_", 3) == 0 && strncmp(e, "MP_S_", 5) != 0 && strncmp(e, "MP_I_", 5) != 0) {
      const std::string name(e, strcspn(e, "\t ="));
      if (!known_mp_name(name))
        sayMessage(1, rinq_cat, 538, name);
    }
    // The length is one more than the entry's characters: "A=b" is sent as "4 A=b" and a line end.
    char len[24];
    snprintf(len, sizeof len, "%zu ", strlen(e) + 1);
    if (add(t, "ENVC", len) != 0 || add(t, "ENVC", e) != 0 || add(t, "ENVC", "\n") != 0)
      return -1;
  }
  return 0;
}

int pm_jobdesc_masters(JobText* t, int masters)
{
  return add_number_line(t, "MASTERS", "%lld", masters);
}

int pm_jobdesc_daemon(JobText* t, const MasterInfo& m, const TaskHost* hosts,
                      const JobTaskEnv& e)
{
  // Three tasks 0, 4 and 8 give "TASKS 3:0:4:8".
  std::string tasks = "TASKS " + std::to_string(m.task_count);
  for (int i = 0; i < m.task_count; ++i)
    tasks += ":" + std::to_string(m.tasks[i]);
  tasks += "\n";
  if (add(t, "TASKS", tasks.c_str()) != 0)
    return -1;

  // All tasks of the daemon share this one line, each as task:count followed by its items.
  std::string env = "TASK_ENV ";
  for (int i = 0; i < m.task_count; ++i) {
    const int task = m.tasks[i];
    const TaskHost& h = hosts[task];
    _sayDebug_noX(3, "devnum flag is %d", 1);
    std::string items;
    int count = 0;
    // Text and count grow together here, because the count is written ahead of the items; an item
    // added past this helper would make it wrong.
    auto item = [&](const std::string& s) {
      items += s + " ";
      ++count;
    };
    if (h.mpi_count > 0)
      item(adapter_item("MP_CHILD_INET_ADDR", "MP_MPI_NETWORK", h.mpi, h.mpi_count, h.mpi_mode));
    if (h.klep_count > 0)
      item(adapter_item("MP_KLEP_INET_ADDR", "MP_KLEP_NETWORK", h.klep, h.klep_count,
                        h.klep_mode));
    if (task == 0 && e.iotasklist != nullptr)
      item(std::string("MP_IOTASKLIST=") + e.iotasklist);
    // One device number item serves both interfaces, even when both are in mode 3.
    if (!e.devtype_set &&
        ((h.mpi_count > 0 && h.mpi_mode == 3) || (h.klep_count > 0 && h.klep_mode == 3)))
      item("MP_DEVNUM=" + std::to_string(e.devnum));
    // Task 4 with items X and Y adds "4:2 X Y "; a task without items still adds "4:0 ".
    env += std::to_string(task) + ":" + std::to_string(count) + " " + items;
  }
  // The items come from the host records (the scheduler's data): one line
  // end among them would start a keyword of its own.
  if (!one_line("TASK_ENV", env.c_str()))
    return -1;
  // Added only after the check, which would refuse the line's own end.
  env += "\n";
  return add(t, "TASK_ENV", env.c_str());
}
