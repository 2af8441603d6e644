// Stand-in of the network-services library, loaded by the daemon from the
// library's fixed path (tests put it there inside their namespace). It
// reserves windows that tell where they came from and records every call.
//
// The node number is the last byte of the local address of the daemon's
// connection (descriptor 0): node1 (127.0.0.1) is node 1, and so on. The
// windows of a reservation are node * 100 + 50 * (reservation - 1) +
// k * num_tasks + i for instance k of the i-th task; the device name is
// "wx" followed by the reservation's number from 0.
//
// Scripting, read on every call from WEXD_STANDIN: words separated by
// blanks or commas:
//   entry=code      every call of the entry point (open, get_adapter_type,
//                   get_devtype, reserve_any_window, load_ntbl, close)
//                   returns code, doing nothing
//   entry#k=code    only its k-th call (from 1) does
//   netid=N         the network id of every reservation (default 77)
//   netid.NODE=N    the network id on that node only
//   device=NAME     the device name of every reservation
// An open session holds a descriptor of /dev/null, opened without
// close-on-exec.
// Built without wexd_api_load_ntbl when WEXD_STANDIN_NO_LOAD_NTBL is
// defined.
// Call log: when WEXD_STANDIN_LOG names a file, every call appends one line
// "entry arguments -> result"; load_ntbl logs the table in hexadecimal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "pm_vaskd_wexd.h"
#include "standin_log.h"

namespace {

std::map<std::string, int> calls;
int reservations = 0;

std::string script_value(const std::string& key)
{
  const char* s = getenv("WEXD_STANDIN");
  if (s == nullptr)
    return "";
  const std::string text = s;
  size_t i = 0;
  std::string found;
  while (i < text.size()) {
    size_t j = text.find_first_of(" ,\t\n", i);
    if (j == std::string::npos)
      j = text.size();
    const std::string word = text.substr(i, j - i);
    i = j + 1;
    const size_t eq = word.find('=');
    if (eq != std::string::npos && word.substr(0, eq) == key)
      found = word.substr(eq + 1);
  }
  return found;
}

void log_call(const char* entry, int rc, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_call(const char* entry, int rc, const char* format, ...)
{
  const char* path = getenv("WEXD_STANDIN_LOG");
  if (path == nullptr || path[0] == '\0')
    return;
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string args(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
  vsnprintf(args.data(), args.size(), format, again);
  va_end(again);
  args.pop_back();
  standin::append_to_log(path, std::string(entry) + " " + args + " -> " + std::to_string(rc) + "\n");
}

// The scripted result of this call of entry, or -1 when it runs normally.
int scripted(const std::string& entry)
{
  const int call = ++calls[entry];
  std::string v = script_value(entry + "#" + std::to_string(call));
  if (v.empty())
    v = script_value(entry);
  return v.empty() ? -1 : atoi(v.c_str());
}

int node_number()
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(0, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
    return 0;
  return static_cast<int>(ntohl(a.sin_addr.s_addr) & 0xff);
}

int handle_word = 0;
// A descriptor of the session, as the real library keeps one for its
// device: opened without close-on-exec, so only the daemon keeps it from
// the tasks.
int session_fd = -1;

} // namespace

extern "C" {

int wexd_api_open(wexd_handle_t* handle, int flags)
{
  int rc = scripted("open");
  if (rc < 0) {
    *handle = &handle_word;
    session_fd = open("/dev/null", O_RDWR);
    rc = 0;
  }
  log_call("open", rc, "flags=0x%x", flags);
  return rc;
}

int wexd_api_get_adapter_type(const char* device_type, uint16_t* adapter_type)
{
  int rc = scripted("get_adapter_type");
  if (rc < 0) {
    *adapter_type = strcasecmp(device_type, "fenn") == 0 ? 7 : 8;
    rc = 0;
  }
  log_call("get_adapter_type", rc, "%s", device_type);
  return rc;
}

int wexd_api_get_devtype(uint16_t adapter_number, char* device_type)
{
  int rc = scripted("get_devtype");
  if (rc < 0) {
    snprintf(device_type, WEXD_DEVTYPE_SIZE, "%s", "FENN");
    rc = 0;
  }
  log_call("get_devtype", rc, "%d", adapter_number);
  return rc;
}

int wexd_api_reserve_any_window(wexd_handle_t handle, uint16_t adapter_type, int32_t user_id,
                                uint16_t job_id, uint16_t num_tasks, uint8_t per_task,
                                wexd_window_info* info, uint16_t* list)
{
  int rc = scripted("reserve_any_window");
  const int r = reservations++;
  if (rc < 0) {
    rc = handle == &handle_word ? 0 : 9;
    const int node = node_number();
    info->node_number = node;
    std::string id = script_value("netid." + std::to_string(node));
    if (id.empty())
      id = script_value("netid");
    info->netid = id.empty() ? 77 : strtoll(id.c_str(), nullptr, 10);
    const std::string device = script_value("device");
    snprintf(info->device_name, sizeof info->device_name, "%s",
             device.empty() ? ("wx" + std::to_string(r)).c_str() : device.c_str());
    for (int k = 0; k < per_task; ++k)
      for (int i = 0; i < num_tasks; ++i)
        list[k * num_tasks + i] = static_cast<uint16_t>(node * 100 + 50 * r + k * num_tasks + i);
  }
  log_call("reserve_any_window", rc, "adapter=%d user=%d job=%d tasks=%d per_task=%d",
           adapter_type, user_id, job_id, num_tasks, per_task);
  return rc;
}

#ifndef WEXD_STANDIN_NO_LOAD_NTBL
int wexd_api_load_ntbl(wexd_handle_t handle, const char* device, uint16_t adapter_type,
                       int reserved1, int reserved2, const void* table)
{
  int rc = scripted("load_ntbl");
  if (rc < 0)
    rc = handle == &handle_word ? 0 : 9;
  const auto* b = static_cast<const unsigned char*>(table);
  const int entries = b[0] | (b[1] << 8);
  std::string hex;
  char two[3];
  for (int i = 0; i < NTBL_HEADER_SIZE + NTBL_ENTRY_SIZE * entries; ++i) {
    snprintf(two, sizeof two, "%02x", b[i]);
    hex += two;
  }
  log_call("load_ntbl", rc, "%s %d %d %d %s", device, adapter_type, reserved1, reserved2,
           hex.c_str());
  return rc;
}
#endif

int wexd_api_close(wexd_handle_t handle)
{
  int rc = scripted("close");
  if (rc < 0)
    rc = handle == &handle_word ? 0 : 9;
  log_call("close", rc, "%s", handle == &handle_word ? "open handle" : "unknown handle");
  return rc;
}

} // extern "C"

// The entry points have exactly the types the daemon resolves them as.
static_assert(std::is_same_v<decltype(&wexd_api_open), wexd_api_open_t>);
static_assert(std::is_same_v<decltype(&wexd_api_get_adapter_type), wexd_api_get_adapter_type_t>);
static_assert(std::is_same_v<decltype(&wexd_api_get_devtype), wexd_api_get_devtype_t>);
static_assert(
    std::is_same_v<decltype(&wexd_api_reserve_any_window), wexd_api_reserve_any_window_t>);
#ifndef WEXD_STANDIN_NO_LOAD_NTBL
static_assert(std::is_same_v<decltype(&wexd_api_load_ntbl), wexd_api_load_ntbl_t>);
#endif
static_assert(std::is_same_v<decltype(&wexd_api_close), wexd_api_close_t>);
