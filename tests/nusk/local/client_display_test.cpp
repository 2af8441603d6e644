// Client records: buffered output and its display behind the client
// number, and the ready state of groups of clients.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lclient.h"
#include "tools.h"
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
    // The client is ready: its unfinished line is shown, and ends its screen
    // line.
    DisplayCase{"unfinished_line_of_a_ready_client_ends_its_screen_line", 3, {"no-newline"},
                "3 | no-newline\n"},
    DisplayCase{"several_lines_in_one_piece", 0, {"a\nb\n"}, "0 | a\n0 | b\n"},
    // The buffer is shown early when it fills; nothing is lost or cut.
    DisplayCase{"many_lines_fill_the_buffer", 1, Split(Lines(20, 100)),
                Labelled("1", Split(Lines(20, 100)))},
    DisplayCase{"line_longer_than_the_buffer", 2, {"before\n", LONG_LINE, "after\n"},
                "2 | before\n2 | " + LONG_LINE + "2 | after\n"}),
  [](const ::testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

TEST(ClientDisplayLater, UnfinishedLineOfABusyClientWaitsForItsRest)
{
  Client client(4, nullptr, false);
  Capture out(1);
  client.Buffer("done\nfc");
  client.Dump();
  client.Buffer("x");
  client.Dump();
  client.Buffer("y\n");
  client.Dump();
  EXPECT_EQ(out.Text(), "4 | done\n4 | fcxy\n");
}

// An unfinished line is shown once it has waited long enough (a question
// without a newline), once its client turns ready, and at the end of a run;
// what follows it then starts a line of its own.
TEST(ClientDisplayLater, UnfinishedLineIsShownWhenDue)
{
  const auto shown = [](Client& client, bool everything = false) {
    Capture out(1);
    client.Dump(everything);
    return out.Text();
  };
  Client waited(1, nullptr, false);
  waited.Buffer("Continue? [y/n] ");
  EXPECT_EQ(shown(waited), "");
  waited.heldSince -= UNFINISHED_LINE_WAIT;
  EXPECT_EQ(shown(waited), "1 | Continue? [y/n] \n");
  waited.Buffer("y\n");
  EXPECT_EQ(shown(waited), "1 | y\n");

  Client turnsReady(2, nullptr, false);
  turnsReady.Buffer("in front of the prompt ");
  EXPECT_EQ(shown(turnsReady), "");
  turnsReady.SetReady(true);
  EXPECT_EQ(shown(turnsReady), "2 | in front of the prompt \n");

  Client atTheEnd(3, nullptr, false);
  atTheEnd.Buffer("last words");
  EXPECT_EQ(shown(atTheEnd), "");
  EXPECT_EQ(shown(atTheEnd, true), "3 | last words\n");
}

TEST(ClientDisplayLater, UnfinishedLineIsShownAtItsBound)
{
  Client client(5, nullptr, false);
  Capture out(1);
  const std::string piece(1023, 'z');
  size_t sent = 0;
  while (sent < static_cast<size_t>(UNFINISHED_LINE_LIMIT) + 2 * piece.size()) {
    client.Buffer(piece);
    sent += piece.size();
  }
  client.Buffer("\n");
  client.Dump();
  // Shown once it held the bound, with a newline; the rest is a line of
  // its own. No byte is lost.
  const std::string text = out.Text();
  const size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  const size_t held = (UNFINISHED_LINE_LIMIT + piece.size() - 1) / piece.size() * piece.size();
  EXPECT_EQ(text.substr(0, first), "5 | " + std::string(held, 'z'));
  EXPECT_EQ(text.substr(first + 1), "5 | " + std::string(sent - held, 'z') + "\n");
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

// Aggregated display over four clients: the n-th lines of all clients
// together, runs of equal lines behind one label.
struct AggregationCase {
  const char* name;
  std::vector<std::vector<std::string>> output; // per client, in order
  std::string shown;
};

class ClientAggregation : public ::testing::TestWithParam<AggregationCase> {
protected:
  ClientAggregation()
  {
    clientList.clear();
    for (ClientId id = 0; id < 4; ++id)
      clientList.push_back(Client(id, nullptr, true));
    toggle_aggregation = true;
  }
  ~ClientAggregation() override
  {
    toggle_aggregation = false;
    clientList.clear();
  }
};

TEST_P(ClientAggregation, MergesEqualLinesOfNeighbouringClients)
{
  const AggregationCase& c = GetParam();
  for (size_t id = 0; id < c.output.size(); ++id)
    for (const std::string& line : c.output[id])
      clientList[id].Buffer(line);
  Capture out(1);
  clientList.Dump();
  EXPECT_EQ(out.Text(), c.shown);
  for (Client& client : clientList)
    EXPECT_EQ(client.GetLine(), nullptr) << client.GetId();
}

INSTANTIATE_TEST_SUITE_P(
  Table, ClientAggregation,
  ::testing::Values(
    AggregationCase{"identical_output",
                    {{"x\n", "y\n"}, {"x\n", "y\n"}, {"x\n", "y\n"}, {"x\n", "y\n"}},
                    "0:3 | x\n0:3 | y\n"},
    // A different neighbour breaks the run even when a later client repeats it.
    AggregationCase{"a_different_line_breaks_the_run",
                    {{"a\n"}, {"a\n"}, {"b\n"}, {"a\n"}},
                    "0:1 | a\n2 | b\n3 | a\n"},
    // Clients without an n-th line are skipped and do not break a run.
    AggregationCase{"uneven_line_counts",
                    {{"x\n", "last\n", "more\n"}, {"x\n"}, {"x\n", "last\n"}, {}},
                    "0:2 | x\n0 2 | last\n0 | more\n"},
    // Equal means the same bytes: a partial line is not its complete form.
    AggregationCase{"partial_line_differs_from_the_whole_line",
                    {{"p"}, {"p\n"}, {"p\n"}, {"p"}},
                    "1:2 | p\n0 | p\n3 | p\n"}),
  [](const ::testing::TestParamInfo<AggregationCase>& info) {
    return std::string(info.param.name);
  });

// Long lines that arrive in pieces, the pieces of several clients in turn:
// each line is shown whole behind its own label.
TEST_F(ClientGroups, LongLinesInPiecesAreNotSplicedWithOtherClients)
{
  SetGroupReady(Group(Range(0, 5)), false);
  const std::string line = std::string(5002, 'L') + "\n";
  for (size_t at = 0; at < line.size(); at += 1023)
    for (size_t id = 0; id < 3; ++id) {
      clientList[id].Buffer(line.substr(at, 1023));
      Capture out(1);
      clientList.Dump();
      EXPECT_EQ(out.Text(), at + 1023 < line.size() ? "" : std::to_string(id) + " | " + line)
        << "client " << id << " at " << at;
    }
}

TEST_F(ClientGroups, ListShowsClientByClientWithoutAggregation)
{
  toggle_aggregation = false;
  clientList[0].Buffer("same\n");
  clientList[1].Buffer("same\n");
  Capture out(1);
  clientList.Dump();
  EXPECT_EQ(out.Text(), "0 | same\n1 | same\n");
}

} // namespace
