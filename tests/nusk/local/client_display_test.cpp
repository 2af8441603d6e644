// Client records: buffered output and its display behind the client
// number, and the ready state of groups of clients.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lclient.h"
#include "nusk/common/helpers.h"

using testhelp::Capture;

namespace {

struct DisplayCase {
  const char* name;
  ClientId id;
  std::vector<std::string> lines; // buffered in this order
  std::string shown;
};

class ClientDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ClientDisplay, ShowsEveryLineBehindTheNumber)
{
  const DisplayCase& c = GetParam();
  Client client(c.id, nullptr, true);
  Capture out(1);
  for (const std::string& line : c.lines)
    client.Buffer(line);
  client.Dump();
  EXPECT_EQ(out.Text(), c.shown);
  EXPECT_EQ(client.GetLine(), nullptr);
}

std::string Lines(int count, int length)
{
  std::string all;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + " ";
    line.resize(static_cast<size_t>(length) - 1, 'x');
    all += line + "\n";
  }
  return all;
}

std::vector<std::string> Split(const std::string& text)
{
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::string Labelled(const std::string& label, const std::vector<std::string>& lines)
{
  std::string all;
  for (const std::string& line : lines)
    all += label + " | " + line;
  return all;
}

const std::string LONG_LINE = std::string(4000, 'y') + "\n";

INSTANTIATE_TEST_SUITE_P(
  Table, ClientDisplay,
  ::testing::Values(
    DisplayCase{"two_lines", 12, {"a\n", "b\n"}, "12 | a\n12 | b\n"},
    DisplayCase{"partial_line_keeps_no_newline", 3, {"no-newline"}, "3 | no-newline"},
    DisplayCase{"several_lines_in_one_piece", 0, {"a\nb\n"}, "0 | a\n0 | b\n"},
    // The buffer is shown early when it fills; nothing is lost or cut.
    DisplayCase{"many_lines_fill_the_buffer", 1, Split(Lines(20, 100)),
                Labelled("1", Split(Lines(20, 100)))},
    DisplayCase{"line_longer_than_the_buffer", 2, {"before\n", LONG_LINE, "after\n"},
                "2 | before\n2 | " + LONG_LINE + "2 | after\n"}),
  [](const ::testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

TEST(ClientDisplayLater, PartialLineIsContinuedByTheNextDisplay)
{
  Client client(4, nullptr, true);
  Capture out(1);
  client.Buffer("fc");
  client.Dump();
  client.Buffer("x\n");
  client.Dump();
  EXPECT_EQ(out.Text(), "4 | fc4 | x\n");
}

class ClientGroups : public ::testing::Test {
protected:
  ClientGroups()
  {
    clientList.clear();
    for (ClientId id = 0; id < 5; ++id)
      clientList.push_back(Client(id, nullptr, id % 2 == 0));
  }
  ~ClientGroups() override { clientList.clear(); }
};

TEST_F(ClientGroups, ReadyStateOfGroups)
{
  Group all(Range(0, 5));
  EXPECT_FALSE(IsGroupReady(all));
  EXPECT_TRUE(IsGroupReady(Group()));
  Group even;
  even.Add(0);
  even.Add(2);
  even.Add(4);
  EXPECT_TRUE(IsGroupReady(even));
  EXPECT_EQ(GetReadyGroup(all), even);

  SetGroupReady(Group(Range(1, 3)), true);
  Group expected(Range(0, 3));
  expected.Add(4);
  EXPECT_EQ(GetReadyGroup(all), expected);
  SetGroupReady(all, false);
  EXPECT_TRUE(GetReadyGroup(all).empty());
}

TEST_F(ClientGroups, ListShowsClientByClient)
{
  clientList[3].Buffer("three\n");
  clientList[1].Buffer("one\n");
  clientList[1].Buffer("again\n");
  Capture out(1);
  clientList.Dump();
  EXPECT_EQ(out.Text(), "1 | one\n1 | again\n3 | three\n");
}

} // namespace
