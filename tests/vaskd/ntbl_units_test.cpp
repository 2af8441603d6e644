// The daemon's network-table and socket-buffer rules, fed values in this
// process: the SSM_NTBL_INFO text, the network tables made from an
// SSM_GLOBAL_NTBL payload (and the payloads refused), and the socket buffer
// sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pm_vaskd.h"

namespace {

wexd_window_info info(int node, long long netid, const char* device)
{
  // The braces zero the fields that are not set below.
  wexd_window_info w{};
  w.node_number = node;
  w.netid = netid;
  snprintf(w.device_name, sizeof w.device_name, "%s", device);
  return w;
}

// The node number comes once, then for each kind its device, network id and windows, with a blank
// after every item including the last.
TEST(NtblInfo, TextOfEachKindReserved)
{
  // The second network id does not fit in 32 bits and is negative, so the text is right only if
  // the full signed 64-bit value is printed.
  const wexd_window_info m = info(5, 77, "wx0"), k = info(6, -9000000000LL, "kx");
  const uint16_t ml[] = {100, 101}, kl[] = {150, 151};
  EXPECT_EQ(vaskd_ntbl_info_text(&m, ml, 2, nullptr, nullptr, 0), "5 wx0 77 100 101 ");
  // The two reservations carry different node numbers, 5 and 6, and with both present the MPI one
  // is written.
  EXPECT_EQ(vaskd_ntbl_info_text(&m, ml, 2, &k, kl, 2), "5 wx0 77 100 101 kx -9000000000 150 151 ");
  // Without MPI windows the node number is the KLEP reservation's.
  EXPECT_EQ(vaskd_ntbl_info_text(nullptr, nullptr, 0, &k, kl, 2), "6 kx -9000000000 150 151 ");
}

// The low byte comes first, so 0x2345 gives 45 23. Building the string from a list of characters
// keeps zero bytes, which a C string would end at.
std::string le16(int v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
std::string le32(uint32_t v)
{
  return le16(static_cast<int>(v & 0xffff)) + le16(static_cast<int>(v >> 16));
}
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
// A name is one length byte and then its characters, with no zero at the end.
std::string name(const std::string& n) { return std::string(1, static_cast<char>(n.size())) + n; }

std::string entry(int task, int window, uint32_t node, const std::string& device)
{
  std::string e = le16(task) + le16(window) + le32(node) + device;
  // Task, window and node take 2 + 2 + 4 = 8 bytes, so the device name starts at offset 8. Zeros
  // fill the entry to its fixed 112 bytes.
  e.resize(112, '\0');
  return e;
}

// Two daemons: node 1 with tasks 0 and 2, node 2 with task 1; MPI windows
// 10 + task, KLEP windows 20 + task.
std::string payload(bool mpi, bool klep, const std::string& dev1 = "wx0")
{
  std::string p;
  const struct {
    uint32_t node;
    std::vector<int> tasks;
    std::string mpi, klep;
  } blocks[] = {{1, {0, 2}, dev1, "kx0"}, {2, {1}, "wx1", "kx1"}};
  for (auto& b : blocks) {
    // A kind that is left out adds neither a device name nor windows, so the reader must know from
    // the job which kinds to expect. With both kinds the first block has 4 + 4 + 4 + 2 + 2 * 6 =
    // 26 bytes and the second 20.
    p += le32(b.node) + (mpi ? name(b.mpi) : "") + (klep ? name(b.klep) : "") +
         le16(static_cast<int>(b.tasks.size()));
    for (int t : b.tasks)
      p += le16(t) + (mpi ? le16(10 + t) : "") + (klep ? le16(20 + t) : "");
  }
  return p;
}

// The result code goes out through rc because the return value carries the tables, one buffer for
// each kind in use, MPI first.
std::vector<std::vector<unsigned char>> tables_of(const std::string& p, const NtblJob& j, int* rc)
{
  std::vector<std::vector<unsigned char>> t;
  *rc = vaskd_ntbl_tables(reinterpret_cast<const unsigned char*>(p.data()), p.size(), j, t);
  return t;
}

std::string bytes(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// A table is a header of 24 bytes followed by one entry of 112 bytes for each task of the job.
TEST(NtblTables, HeaderAndEntriesInPayloadOrder)
{
  // The job id has more than 16 bits on purpose: 0x12345 must reach the header as 0x2345.
  const NtblJob both{3, 0x12345, 1001, 4242, 2, 1, 1, 77, -5};
  int rc = -9;
  auto t = tables_of(payload(true, true), both, &rc);
  ASSERT_EQ(rc, 0);
  // The count is asserted before the tables are indexed, since a missing table would be read out
  // of bounds.
  ASSERT_EQ(t.size(), 2u);
  // Task count, job id's low 16 bits, user id, the kind's network id, pid, 0.
  EXPECT_EQ(bytes(t[0]).substr(0, 24), le16(3) + le16(0x2345) + le32(1001) + le64(77) + le32(4242) + le32(0));
  // The network id of -5 must fill all eight bytes, sign included.
  EXPECT_EQ(bytes(t[1]).substr(0, 24),
            le16(3) + le16(0x2345) + le32(1001) + le64(static_cast<uint64_t>(-5)) + le32(4242) + le32(0));
  // Entries keep the payload's order, tasks 0, 2, 1, and are not sorted by task number.
  EXPECT_EQ(bytes(t[0]).substr(24), entry(0, 10, 1, "wx0") + entry(2, 12, 1, "wx0") + entry(1, 11, 2, "wx1"));
  EXPECT_EQ(bytes(t[1]).substr(24), entry(0, 20, 1, "kx0") + entry(2, 22, 1, "kx0") + entry(1, 21, 2, "kx1"));

  // One kind: one table, and no second length byte per block.
  t = tables_of(payload(true, false), {3, 9, 1001, 1, 2, 1, 0, 77, 0}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(bytes(t[0]).substr(24), entry(0, 10, 1, "wx0") + entry(2, 12, 1, "wx0") + entry(1, 11, 2, "wx1"));
  t = tables_of(payload(false, true), {3, 9, 1001, 1, 2, 0, 1, 0, 66}, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(t.size(), 1u);
  // The network id stands at offset 8, after the task count, the job id and the user id (2 + 2 + 4
  // bytes).
  EXPECT_EQ(bytes(t[0]).substr(8, 8), le64(66));
  EXPECT_EQ(bytes(t[0]).substr(24), entry(0, 20, 1, "kx0") + entry(2, 22, 1, "kx0") + entry(1, 21, 2, "kx1"));

  // Entries that no task of the payload fills stay zero.
  t = tables_of(payload(true, false), {4, 9, 1001, 1, 2, 1, 0, 77, 0}, &rc);
  ASSERT_EQ(rc, 0);
  // The job has four tasks and the payload three, so the fourth entry starts at 24 + 3 * 112 =
  // 360. Comparing through to the end also fixes the table's length at 472 bytes.
  EXPECT_EQ(bytes(t[0]).substr(24 + 3 * 112), std::string(112, '\0'));
}

TEST(NtblTables, LongDeviceNamesAreCutAndSkippedWhole)
{
  const std::string longer(40, 'd');
  int rc = -9;
  auto t = tables_of(payload(true, false, longer), {3, 9, 1001, 1, 2, 1, 0, 77, 0}, &rc);
  ASSERT_EQ(rc, 0);
  // Of the 40 characters, 31 are kept and a zero follows them.
  EXPECT_EQ(bytes(t[0]).substr(24, 112), entry(0, 10, 1, std::string(31, 'd')));
  // The second block is read correctly only if the reader moves on by the full 40 characters in
  // the payload, not by the 31 it kept.
  EXPECT_EQ(bytes(t[0]).substr(24 + 2 * 112), entry(1, 11, 2, "wx1"));
}

// Each row breaks one rule: the payload ends too early, a length or count points past its end, or
// its blocks and tasks do not match the job. The intact payload is also refused when the job names
// three daemons or only two tasks.
TEST(NtblTables, PayloadsThatDoNotFitTheJobAreRefused)
{
  const NtblJob j{3, 9, 1001, 1, 2, 1, 1, 77, 0};
  const std::string good = payload(true, true);
  struct Row {
    const char* name;
    std::string payload;
    NtblJob job;
  } rows[] = {
      {"empty", "", j},
      {"cut inside the first node number", good.substr(0, 3), j},
      {"cut inside a device name", good.substr(0, 6), j},
      {"cut inside a task", good.substr(0, good.size() - 1), j},
      {"a device length past the end", le32(1) + std::string(1, '\x7f') + "wx0", j},
      {"one block fewer than daemons", good, {3, 9, 1001, 1, 3, 1, 1, 77, 0}},
      {"a byte after the last block", good + "x", j},
      {"more tasks than the job has", good, {2, 9, 1001, 1, 2, 1, 1, 77, 0}},
      {"a task count past the payload", le32(1) + name("w") + name("k") + le16(65535), j},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting from 0 makes sure that the -1 comes from the call.
    int rc = 0;
    tables_of(row.payload, row.job, &rc);
    EXPECT_EQ(rc, -1);
  }
}

// Without a variable the send size is a number of segments that shrinks as daemons are added: 256
// for up to one, 128 for two, 64 up to four, then half again at each doubling, down to 4 at 33.
// For two daemons and a segment of 1448 that is 128 * 1448 = 185344.
TEST(SocketBuffers, SizesByTheVariablesAndTheDaemonCount)
{
  struct Send {
    const char *sndbuf, *vaskd_sndbuf;
    int mss, masters, size;
  } sends[] = {
      {nullptr, nullptr, 1448, 6, 46336},   // 32 segments for 5 to 8 daemons
      {nullptr, nullptr, 1000, 0, 256000},  {nullptr, nullptr, 1000, 1, 256000},
      {nullptr, nullptr, 1000, 2, 128000},  {nullptr, nullptr, 1000, 3, 64000},
      {nullptr, nullptr, 1000, 4, 64000},   {nullptr, nullptr, 1000, 8, 32000},
      {nullptr, nullptr, 1000, 9, 16000},   {nullptr, nullptr, 1000, 16, 16000},
      {nullptr, nullptr, 1000, 17, 8000},   {nullptr, nullptr, 1000, 32, 8000},
      {nullptr, nullptr, 1000, 33, 4000},
      {"0", nullptr, 1448, 6, 20000},       // MP_SNDBUF 0 is 20000
      {"65536", "1000", 1448, 6, 65536},    // MP_SNDBUF wins
      {"-1", "1000", 1448, 6, 1000},        // -1 counts as unset
      {nullptr, "0", 1448, 6, 0},           // MP_VASKD_SNDBUF 0 keeps the size
      {nullptr, "-1", 1448, 6, 46336},
      {"-1", "-1", 1448, 2, 185344},
  };
  for (const Send& s : sends) {
    SCOPED_TRACE(std::string(s.sndbuf ? s.sndbuf : "-") + " " + (s.vaskd_sndbuf ? s.vaskd_sndbuf : "-") +
                 " " + std::to_string(s.masters));
    EXPECT_EQ(vaskd_send_buffer_size(s.sndbuf, s.vaskd_sndbuf, s.mss, s.masters), s.size);
  }
  // The current size is kept within 4 and 256 segments, which for 1448 is 5792 to 370688. A
  // variable of 50000 replaces it, and -1 counts as unset.
  struct Receive {
    const char* rcvbuf;
    int mss, current, size;
  } receives[] = {
      {nullptr, 1448, 1024, 5792},         // raised to 4 segments
      {nullptr, 1448, 87380, 87380},       // between 4 and 256 segments: kept
      {nullptr, 1448, 1000000, 370688},    // lowered to 256 segments
      {"0", 1448, 1024, 0},                // keep the size
      {"50000", 1448, 1024, 50000},
      {"-1", 1448, 1024, 5792},
  };
  for (const Receive& r : receives) {
    SCOPED_TRACE(std::string(r.rcvbuf ? r.rcvbuf : "-") + " " + std::to_string(r.current));
    EXPECT_EQ(vaskd_receive_buffer_size(r.rcvbuf, r.mss, r.current), r.size);
  }
}

} // namespace
