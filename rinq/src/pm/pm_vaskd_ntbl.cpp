// The daemon's network-table exchange and the network-services library:
// the windows reserved for the node's tasks, reported to the launcher
// (SSM_NTBL_INFO); the job's table received back (SSM_GLOBAL_NTBL) and
// loaded into the adapter; the library's device-type call that task start
// uses for MP_DEVNUM; the library closed at the daemon's exit; and, for
// every job, the socket buffer sizes of the connection that carries the
// tasks' output.
//
// All of it runs before the signal handlers are installed, on the main
// flow; the exchange's read of descriptor 0 is the plain blocking one (the
// launcher closes the connection when its own budget ends). The library is
// loaded once per process: task start may load it after the exchange did.
// Its descriptors are root's and never reach a task: task start marks
// every descriptor from 3 up close-on-exec.
#include <dlfcn.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_paths.h"
#include "pm_vaskd.h"

// ---- Library state
void* libwexd_hdl = nullptr;
// Pointers into the loaded library. get_wexd_dlsyms fills them as a set, so once libwexd_hdl is
// set each slot can be called without a null check.
struct WexdSyms {
  wexd_api_open_t open;
  wexd_api_get_adapter_type_t get_adapter_type;
  wexd_api_get_devtype_t get_devtype;
  wexd_api_reserve_any_window_t reserve_any_window;
  wexd_api_load_ntbl_t load_ntbl;
  wexd_api_close_t close;
};
WexdSyms wexd_dlsyms{};
// Null until wexd_api_open has succeeded. The reserve and load calls need it, and vaskd_ntbl_close
// sets it back to null so that a second close does nothing.
wexd_handle_t wexd_hdl = nullptr;
int wexd_flags = 0;
const char* devtype = nullptr;
uint16_t adptr_type = 0;
// Stays zeroed when the job has no windows of this kind. Its netid is still copied into NtblJob
// then, but no table header takes it, because the count for that kind is 0.
wexd_window_info mpi_wininfo{};
wexd_window_info klep_wininfo{};
int ntbl_cnt = 0;

// Both lists stay null when their count is 0. Otherwise they hold num_tasks times the per-task
// count of window numbers, allocated by reserve.
uint16_t* mpi_winlist = nullptr;
uint16_t* klep_winlist = nullptr;
const char* mpi_device_name = nullptr;
const char* klep_device_name = nullptr;

namespace {

constexpr int WEXD_OPEN_FLAGS = 0x100;
constexpr int WEXD_FENN = 0x80000;
constexpr int WEXD_BRISN = 0x40000;
constexpr int MPI_SEND_DEFAULT = 20000; // MP_SNDBUF 0

// This node's own device names, as the tasks get them.
char mpi_device[sizeof mpi_wininfo.device_name];
char klep_device[sizeof klep_wininfo.device_name];

// A diagnostic of the library: an error report from the daemon itself, or
// plain on standard error in a task process (whose descriptor 2 is then the
// task's own standard error).
template <int N, class... A>
void wexd_report(const A&... a)
{
  if (my_index >= 0)
    sayMsg<N>(2, vaskd_cat, a...);
  else
    vaskdReport(2, N, a...);
}

// ---- Little-endian fields of the two layouts
void put16(unsigned char* p, uint16_t v)
{
  // Stores by shifting, so the result does not depend on the host's byte order: 0x1234 becomes 34
  // 12.
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v)
{
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p)
{
  // Each byte is widened to unsigned before the shift. As a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A reader that never passes the end of the payload.
struct Reader {
  // The two fields move together: p points at the next unread byte and left counts the bytes from
  // there to the end of the payload.
  const unsigned char* p;
  size_t left;
  bool take(size_t n, const unsigned char** out)
  {
    // Compares lengths rather than pointers, so an oversized n cannot form an address past the
    // buffer. A refused take leaves the reader and *out unchanged.
    if (n > left)
      return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
};

[[noreturn]] void wexd_failed(const char* call, int rc)
{
  vaskdFatal(220, call, rc);
}

void log_reservation(const char* kind, const wexd_window_info& info, const uint16_t* list, int n)
{
  std::string line = "wexd_api_reserve_any_window() returned node number=" +
                     std::to_string(info.node_number) + ", netid=" + std::to_string(info.netid) +
                     ", device name=" + info.device_name + ", " + kind + " window list=";
  for (int i = 0; i < n; ++i)
    line += std::to_string(list[i]) + " ";
  vaskd_log("%s\n", line.c_str());
}

// Reserves per_task windows of each task into info and a new list.
uint16_t* reserve(const char* kind, int per_task, wexd_window_info& info)
{
  // One flat list for the whole node: 4 tasks with 2 windows each give 8 entries. A product of 0
  // still allocates one entry, so the library gets a real array.
  const size_t n = static_cast<size_t>(num_tasks) * static_cast<size_t>(per_task);
  auto* list = static_cast<uint16_t*>(pm_calloc(n > 0 ? n : 1, sizeof(uint16_t)));
  const int rc = vaskd_wexd_retry([&] {
    return wexd_dlsyms.reserve_any_window(wexd_hdl, adptr_type, job.userid,
                                          static_cast<uint16_t>(jobid),
                                          static_cast<uint16_t>(num_tasks),
                                          static_cast<uint8_t>(per_task), &info, list);
  });
  if (rc != 0)
    wexd_failed("wexd_api_reserve_any_window", rc);
  // The name is read as a C string from here on, by the log line and by the copies in
  // vaskd_network_tables, so its end is forced first.
  info.device_name[sizeof info.device_name - 1] = '\0';
  log_reservation(kind, info, list, static_cast<int>(n));
  return list;
}

void log_tables(const std::vector<std::vector<unsigned char>>& tables)
{
  if (!vaskdlog || getenv("MP_S_NTBL_DEBUG") == nullptr)
    return;
  for (size_t t = 0; t < tables.size(); ++t) {
    const unsigned char* tb = tables[t].data();
    vaskd_log("TASK INFO FOR NTBL %d:\n", static_cast<int>(t));
    vaskd_log("Taskid\t Window\t Node#\t Device\n");
    vaskd_log("======\t ======\t =====\t ======\n");
    // The row count comes from the table's own header, where vaskd_ntbl_tables stored nprocs. The
    // offsets 0, 2, 4 and 8 below are the ones it writes: task, window, node, device name.
    for (int k = 0; k < get16(tb); ++k) {
      const unsigned char* e = tb + NTBL_HEADER_SIZE + NTBL_ENTRY_SIZE * k;
      vaskd_log("%d\t %d\t %d\t %s\n", get16(e), get16(e + 2), static_cast<int>(get32(e + 4)),
                reinterpret_cast<const char*>(e + 8));
    }
  }
}

} // namespace

// ---- The library

int vaskd_wexd_retry(const std::function<int()>& call)
{
  // Only WEXD_BUSY is tried again, with a second's sleep between calls. The call runs at most
  // WEXD_CALLS times, and a last WEXD_BUSY is returned like any other code, so callers need just
  // one test for nonzero.
  int rc = 0;
  for (int n = 1;; ++n) {
    rc = call();
    if (rc != WEXD_BUSY || n == WEXD_CALLS)
      return rc;
    sleep(1);
  }
}

int get_wexd_dlsyms()
{
  // A library that is already loaded is kept, which makes the call repeatable from the exchange
  // and from task start.
  if (libwexd_hdl != nullptr)
    return 0;
  // RTLD_NOW makes unresolved functions fail here, where it can be reported, and not at a first
  // call later. RTLD_GLOBAL offers the library's symbols to libraries loaded after it.
  void* h = dlopen(PM_WEXD_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) {
    wexd_report<223>();
    return -1;
  }
  // The symbols are collected in a local copy first. If one is absent, the library is closed again
  // and the globals still say that nothing is loaded.
  WexdSyms s{};
  struct Entry {
    const char* name;
    void** slot;
  } const entries[] = {
      {"wexd_api_open", reinterpret_cast<void**>(&s.open)},
      {"wexd_api_get_adapter_type", reinterpret_cast<void**>(&s.get_adapter_type)},
      {"wexd_api_get_devtype", reinterpret_cast<void**>(&s.get_devtype)},
      {"wexd_api_reserve_any_window", reinterpret_cast<void**>(&s.reserve_any_window)},
      {"wexd_api_load_ntbl", reinterpret_cast<void**>(&s.load_ntbl)},
      {"wexd_api_close", reinterpret_cast<void**>(&s.close)},
  };
  for (const Entry& e : entries) {
    *e.slot = dlsym(h, e.name);
    if (*e.slot == nullptr) {
      wexd_report<222>(e.name);
      dlclose(h);
      return -1;
    }
  }
  // Published after the loop has found each symbol; a non-null libwexd_hdl is what other functions
  // take as proof that the pointers are usable.
  wexd_dlsyms = s;
  libwexd_hdl = h;
  return 0;
}

int vaskd_wexd_devtype(uint16_t adapter, char* type, int size)
{
  // The library call is not told the buffer's size, so a buffer below WEXD_DEVTYPE_SIZE is refused
  // here. An open handle is not needed, just the loaded library.
  if (libwexd_hdl == nullptr || size < WEXD_DEVTYPE_SIZE)
    return -1;
  return wexd_dlsyms.get_devtype(adapter, type);
}

void vaskd_ntbl_close()
{
  // The handle can be null with the library loaded, for example when it was loaded just for the
  // device-type call. The library itself stays loaded.
  if (libwexd_hdl != nullptr && wexd_hdl != nullptr)
    wexd_dlsyms.close(wexd_hdl);
  wexd_hdl = nullptr;
}

// ---- The two layouts

std::string vaskd_ntbl_info_text(const wexd_window_info* mpi, const uint16_t* mpi_list,
                                 int mpi_count, const wexd_window_info* klep,
                                 const uint16_t* klep_list, int klep_count)
{
  // The node number is written once, from the mpi reservation if there is one, else from klep,
  // else 0. With node 3, device "sn0", netid 7 and windows 1 and 2 the text is "3 sn0 7 1 2 "; a
  // klep part would follow in the same form, without a node number.
  const wexd_window_info* first = mpi != nullptr ? mpi : klep;
  std::string text = std::to_string(first != nullptr ? first->node_number : 0) + " ";
  auto part = [&](const wexd_window_info* info, const uint16_t* list, int count) {
    if (info == nullptr)
      return;
    text += std::string(info->device_name) + " " + std::to_string(info->netid) + " ";
    for (int i = 0; i < count; ++i)
      text += std::to_string(list[i]) + " ";
  };
  part(mpi, mpi_list, mpi_count);
  part(klep, klep_list, klep_count);
  return text;
}

// Builds the headers from the job's values, then fills the rows from the payload. Each master's
// block holds a 4-byte node number, a length-prefixed device name for each kind in use, a 2-byte
// task count and the task records. Returns 0 on an exact fit and -1 otherwise; after -1 the tables
// may be partly filled and must not be loaded.
int vaskd_ntbl_tables(const unsigned char* payload, size_t length, const NtblJob& j,
                      std::vector<std::vector<unsigned char>>& tables)
{
  const int count = j.count_mpi + j.count_klep;
  const size_t size = NTBL_HEADER_SIZE + static_cast<size_t>(NTBL_ENTRY_SIZE) * j.nprocs;
  tables.assign(static_cast<size_t>(count), std::vector<unsigned char>(size, 0));
  for (int t = 0; t < count; ++t) {
    unsigned char* h = tables[static_cast<size_t>(t)].data();
    // Header offsets: 0 task count, 2 job id, 4 user id, 8 netid, 16 process id. The first two
    // keep just the low 16 bits.
    put16(h, static_cast<uint16_t>(j.nprocs));
    put16(h + 2, static_cast<uint16_t>(j.jobid));
    put32(h + 4, static_cast<uint32_t>(j.userid));
    put64(h + 8, static_cast<uint64_t>(t < j.count_mpi ? j.mpi_netid : j.klep_netid));
    put32(h + 16, static_cast<uint32_t>(j.pid));
  }
  Reader r{payload, length};
  // Runs on across the blocks and is not reset for each master: if the first block has 2 tasks,
  // the second one starts at row 2.
  int entry = 0;
  for (int d = 0; d < j.masters; ++d) {
    const unsigned char* f = nullptr;
    if (!r.take(4, &f))
      return -1;
    const uint32_t node = get32(f);
    // The device names of this block, each cut to its buffer; the reading
    // goes on after the whole name.
    char mpi_devbuf[32] = {}, klep_devbuf[32] = {};
    for (char* buf : {mpi_devbuf, klep_devbuf}) {
      // A kind without windows has no name field in the payload, so reading one would shift
      // everything that follows.
      if ((buf == mpi_devbuf ? j.count_mpi : j.count_klep) == 0)
        continue;
      const unsigned char* len = nullptr;
      const unsigned char* name = nullptr;
      // The order matters: the length byte may be read only after the first take has succeeded.
      if (!r.take(1, &len) || !r.take(*len, &name))
        return -1;
      // Copies at most 31 bytes, and the zeroed buffer supplies the terminator. A 40-byte name is
      // cut to 31, while the reader has already moved on by 40.
      memcpy(buf, name, std::min<size_t>(*len, sizeof mpi_devbuf - 1));
    }
    if (!r.take(2, &f))
      return -1;
    const int tasks = get16(f);
    for (int i = 0; i < tasks; ++i, ++entry) {
      // The row is checked before it is written, so task counts in the payload cannot run past the
      // nprocs rows allocated. A record is the task id plus one window per table: 8 bytes for 3
      // tables.
      if (entry >= j.nprocs || !r.take(2 + 2 * static_cast<size_t>(count), &f))
        return -1;
      for (int t = 0; t < count; ++t) {
        // One task record fills the same row in each table. The task id, node and position are
        // shared, while table t takes the window at f + 2 + 2 * t, so table 1 reads bytes 4 and 5.
        unsigned char* e = tables[static_cast<size_t>(t)].data() + NTBL_HEADER_SIZE +
                           static_cast<size_t>(NTBL_ENTRY_SIZE) * entry;
        // Copied as raw bytes, because these fields have the same width and byte order in the
        // payload and in the table.
        memcpy(e, f, 2);
        memcpy(e + 2, f + 2 + 2 * t, 2);
        put32(e + 4, node);
        memcpy(e + 8, t < j.count_mpi ? mpi_devbuf : klep_devbuf, sizeof mpi_devbuf);
      }
    }
  }
  // Bytes left over mean that the payload was laid out for other counts than this job's, so they
  // fail it just as a short payload does.
  return r.left == 0 ? 0 : -1;
}

// ---- The exchange

void vaskd_network_tables()
{
  if (get_wexd_dlsyms() != 0) {
    vaskdReport(2, 224);
    load_ntbl = 0;
    vaskd_exit(1);
  }
  wexd_flags = WEXD_OPEN_FLAGS;
  devtype = getenv("MP_DEVTYPE");
  if (devtype != nullptr && strcasecmp(devtype, "fenn") == 0)
    wexd_flags |= WEXD_FENN;
  if (devtype != nullptr && strcasecmp(devtype, "brisn") == 0)
    wexd_flags |= WEXD_BRISN;
  // Flags must be complete before this call. The handle it yields and the adapter type fetched
  // next are both arguments of the reservations and of the table loads below.
  int rc = vaskd_wexd_retry([] { return wexd_dlsyms.open(&wexd_hdl, wexd_flags); });
  if (rc != 0)
    wexd_failed("wexd_api_open", rc);
  rc = vaskd_wexd_retry(
      [] { return wexd_dlsyms.get_adapter_type(devtype != nullptr ? devtype : "", &adptr_type); });
  if (rc != 0)
    wexd_failed("wexd_get_adapter_type", rc);
  vaskd_log("wexd_api_get_adapter_type() returned %d\n", adptr_type);
  if (ntbl_count_mpi != 0) {
    mpi_winlist = reserve("mpi", ntbl_count_mpi, mpi_wininfo);
    snprintf(mpi_device, sizeof mpi_device, "%s", mpi_wininfo.device_name);
    mpi_device_name = mpi_device;
  }
  if (ntbl_count_klep != 0) {
    klep_winlist = reserve("klep", ntbl_count_klep, klep_wininfo);
    snprintf(klep_device, sizeof klep_device, "%s", klep_wininfo.device_name);
    klep_device_name = klep_device;
  }

  const bool mpi = ntbl_count_mpi != 0, klep = ntbl_count_klep != 0;
  // Must follow the reservations, which fill the window lists and infos. A kind with count 0 is
  // passed as null and leaves no trace in the text.
  const std::string text = vaskd_ntbl_info_text(
      mpi ? &mpi_wininfo : nullptr, mpi_winlist, num_tasks * ntbl_count_mpi,
      klep ? &klep_wininfo : nullptr, klep_winlist, num_tasks * ntbl_count_klep);
  const int windows = num_tasks * (ntbl_count_mpi + ntbl_count_klep);
  vaskd_log("%d bytes malloc'd for ntbl_buf\n", 6 * windows + (mpi && klep ? 120 : 66));
  // The length includes the terminating NUL, so the message carries a complete C string.
  if (pm_SSM_write(1, text.c_str(), static_cast<int>(text.size()) + 1, SSM_NTBL_INFO, my_taskid,
                   SSM_HOME) != 0)
    vaskdFatal(639, "ntbl info");

  char* payload = nullptr;
  int length = 0, type = 0, source = 0, dest = 0;
  rc = pm_SSM_read(0, &payload, &length, &type, &source, &dest);
  // A message of another type is as fatal as a failed read; payload starts as null, so the free is
  // valid even if nothing was stored in it.
  if (rc != 0 || type != SSM_GLOBAL_NTBL) {
    free(payload);
    vaskd_log("vaskd: error reading global ntbl info, SSM_type is %d, rc from SSM read is %d\n",
              type, rc);
    vaskdFatal(221, my_taskid);
  }
  ntbl_cnt = ntbl_count_mpi + ntbl_count_klep;
  const NtblJob j{nprocs,          jobid,           job.userid, static_cast<int>(getpid()),
                  num_masters,     ntbl_count_mpi,  ntbl_count_klep,
                  mpi_wininfo.netid, klep_wininfo.netid};
  std::vector<std::vector<unsigned char>> tables;
  const int parsed =
      vaskd_ntbl_tables(reinterpret_cast<const unsigned char*>(payload),
                        static_cast<size_t>(length), j, tables);
  // The tables hold their own copies of the payload's bytes, so it can go before the result is
  // tested, which covers both outcomes.
  free(payload);
  if (parsed != 0) {
    vaskd_log("vaskd: the global ntbl info does not fit the job (%d bytes)\n", length);
    vaskdFatal(221, my_taskid);
  }
  log_tables(tables);
  // Tables are ordered mpi first, then klep, as vaskd_ntbl_tables built them. With counts 2 and 1,
  // tables 0 and 1 go to the mpi device and table 2 to the klep device.
  for (int t = 0; t < ntbl_cnt; ++t) {
    const char* device = t < ntbl_count_mpi ? mpi_device : klep_device;
    const void* table = tables[static_cast<size_t>(t)].data();
    rc = vaskd_wexd_retry(
        [&] { return wexd_dlsyms.load_ntbl(wexd_hdl, device, adptr_type, 0, 0, table); });
    if (rc != 0)
      wexd_failed("wexd_api_load_ntbl", rc);
    // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
    // until the function ends.
    std::vector<unsigned char>().swap(tables[static_cast<size_t>(t)]);
  }
}

// ---- Socket buffers of descriptor 1

int vaskd_send_buffer_size(const char* mp_sndbuf, const char* mp_vaskd_sndbuf, int mss,
                           int masters)
{
  // MP_SNDBUF wins over MP_VASKD_SNDBUF, and -1 counts as not set in both. A 0 differs: here it
  // becomes the default, as does text that atoi cannot read, while from MP_VASKD_SNDBUF it is
  // returned as 0 and the caller leaves the buffer alone.
  if (mp_sndbuf != nullptr && atoi(mp_sndbuf) != -1) {
    const int v = atoi(mp_sndbuf);
    return v == 0 ? MPI_SEND_DEFAULT : v;
  }
  if (mp_vaskd_sndbuf != nullptr && atoi(mp_vaskd_sndbuf) != -1)
    return atoi(mp_vaskd_sndbuf);
  // The more masters there are, the smaller each connection's buffer. With a segment size of 1460,
  // 3 masters give 64 * 1460 = 93440 bytes, and from 33 masters on the factor stays at 4.
  const int factor = masters <= 1   ? 256
                     : masters == 2 ? 128
                     : masters <= 4 ? 64
                     : masters <= 8 ? 32
                     : masters <= 16 ? 16
                     : masters <= 32 ? 8
                                     : 4;
  return mss * factor;
}

int vaskd_receive_buffer_size(const char* mp_vaskd_rcvbuf, int mss, int current)
{
  if (mp_vaskd_rcvbuf != nullptr && atoi(mp_vaskd_rcvbuf) != -1)
    return atoi(mp_vaskd_rcvbuf);
  // Without a setting the present size is kept within 4 to 256 segments: for 1460 that is 5840 to
  // 373760, so 87380 stays and 4096 is raised to 5840.
  return std::clamp(current, 4 * mss, 256 * mss);
}

void vaskd_socket_buffers()
{
  int mss = 0, current = 0;
  socklen_t len = sizeof mss;
  // TCP_MAXSEG exists for TCP sockets, so a descriptor 1 that is a pipe or a file ends the daemon
  // here.
  if (getsockopt(1, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0)
    vaskdFatal(206, strerror(errno));
  // getsockopt writes the returned size into len, so it is set again before the next call.
  len = sizeof current;
  if (getsockopt(1, SOL_SOCKET, SO_RCVBUF, &current, &len) != 0)
    vaskdFatal(206, strerror(errno));
  const int send =
      vaskd_send_buffer_size(getenv("MP_SNDBUF"), getenv("MP_VASKD_SNDBUF"), mss, num_masters);
  // A size of 0 skips the call and keeps the system's own buffer size; the receive side below
  // follows the same rule.
  if (send != 0) {
    if (setsockopt(1, SOL_SOCKET, SO_SNDBUF, &send, sizeof send) != 0)
      vaskdFatal(205, strerror(errno));
    vaskd_log("STDOUT socket SO_SNDBUF set to %d\n", send);
  }
  const int receive = vaskd_receive_buffer_size(getenv("MP_VASKD_RCVBUF"), mss, current);
  if (receive != 0) {
    if (setsockopt(1, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive) != 0)
      vaskdFatal(205, strerror(errno));
    vaskd_log("STDOUT socket SO_RCVBUF set to %d\n", receive);
  }
}
