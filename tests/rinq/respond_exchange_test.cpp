// The answers of the address and information exchange, as bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pm_respond_exchange.h"

namespace {

// Bytes are appended one at a time so that zeros stay in the string; a C string literal would end
// at the first one.
std::string bin(std::initializer_list<int> bytes)
{
  std::string s;
  for (int b : bytes)
    s += static_cast<char>(b);
  return s;
}

TEST(GlobalTable, TextAndBinaryForms)
{
  Adapter a[4] = {};
  // The ids 7, -3 and 300 probe the single id byte of the binary form: 7 stays 7, -3 becomes 0x83
  // (top bit for the sign, 3 below it) and 300 keeps its low byte, 44.
  const struct {
    int window;
    const char* addr;
    int64_t netid;
  } v[4] = {{1, "10.0.0.1", 7}, {2, "10.0.1.1", -3}, {3, "10.0.0.2", 7}, {4, "10.0.1.2", 300}};
  for (int i = 0; i < 4; ++i) {
    a[i].window = v[i].window;
    snprintf(a[i].addr, sizeof a[i].addr, "%s", v[i].addr);
    a[i].netid = v[i].netid;
  }
  // Both hosts point into the one array, two adapters each. The leading 2 in either form is this
  // count per task, which is why the binary form needs no separators.
  TaskHost hosts[2] = {};
  hosts[0].mpi_count = 2;
  hosts[0].mpi = a;
  hosts[1].mpi_count = 2;
  hosts[1].mpi = a + 2;
  EXPECT_EQ(pm_global_table_text(hosts, 2, false),
            std::string("2;1,10.0.0.1,7:2,10.0.1.1,-3;3,10.0.0.2,7:4,10.0.1.2,300;") + '\0');
  EXPECT_EQ(pm_global_table_binary(hosts, 2, false),
            bin({2, 1, 10, 0, 0, 1, 7, 2, 10, 0, 1, 1, 0x83, 3, 10, 0, 0, 2, 7, 4, 10, 0, 1, 2,
                 300 & 0xff}));
  EXPECT_EQ(pm_global_table_text(hosts, 2, true), std::string("0;") + '\0') << "no KLEP adapters";
}

std::vector<Deposit> deposits(std::initializer_list<const char*> texts)
{
  std::vector<Deposit> d;
  // The index is the task number, so a null text must still take a place, as a task that made no
  // deposit.
  for (const char* t : texts)
    d.push_back(t == nullptr ? Deposit{} : Deposit{true, t});
  return d;
}

TEST(AddressAnswer, ByCase)
{
  const auto d = deposits({"a0", nullptr, "a2"});
  struct Row {
    const char* name;
    bool known;
    int task;
    std::string want;
  } rows[] = {
      {"unknown instance", false, -1, "5;0;"},
      {"one task that deposited", true, 2, "5;1;2:a2;"},
      {"one task that did not", true, 1, "5;0;"},
      {"a task outside the job", true, 9, "5;0;"},
      {"all tasks", true, -1, "5;2;0:a0;2:a2;"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(pm_address_answer(5, r.known, 2, d, r.task), r.want);
  }
}

TEST(InfoAnswer, EntriesAreTaskLengthBytes)
{
  // An information entry is the task and the length in two bytes each, low byte first, then the
  // data: {3, 0, 5, 0} precedes the five bytes of task 3.
  std::vector<Deposit> d(4);
  d[1] = {true, "abc"};
  d[3] = {true, "vwxyz"};
  const std::string all = pm_info_answer(8, true, 2, d, -1);
  ASSERT_EQ(all.substr(0, 4), "8;2;");
  EXPECT_EQ(all.size(), 4u + 4 + 3 + 4 + 5);
  EXPECT_EQ(all.substr(4), bin({1, 0, 3, 0}) + "abc" + bin({3, 0, 5, 0}) + "vwxyz");
  EXPECT_EQ(pm_info_answer(8, true, 2, d, 3), "8;1;" + bin({3, 0, 5, 0}) + "vwxyz");
  EXPECT_EQ(pm_info_answer(8, true, 2, d, 0), "8;0;");
  EXPECT_EQ(pm_info_answer(9, false, 0, {}, -1), "9;0;");
}

} // namespace
