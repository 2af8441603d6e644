/*
 * Checks the messages between the console and its agents, first as exact bytes and then as values
 * that the matching readers return. A Connection supplies the streams: what a test writes to out
 * can be read from in, Peer feeds in raw bytes, and SentHex shows the bytes as hex. Reads must
 * follow the order of the writes, since nothing but the position in the stream ties them together.
 * Readers receive the clients of the agent concerned and answer malformed input with
 * BrokenConnection. CheckHello works later, on a decoded hello, and reports a refusal as an Error.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "wire_fixture.h"

namespace {

// Integers take four bytes, highest first: 4242 is 00 00 10 92. A string is its length, its
// characters and a null, and the length counts the null, so "all" is sent as 00 00 00 04 61 6C 6C
// 00. A message kind is a single byte, and each message ends in 0A.
TEST(ConsoleAgentMessages, BytesOnTheWire) {
  Config globals;
  globals["a"] = "1";
  // A group is a list of ranges whose end is exclusive, so {2, 4} means clients 2 and 3. On the
  // wire it is the number of ranges followed by both bounds of each.
  Group share = Of({{2, 4}});
  Group none;
  // One config for each client of the share, in the same order: index 0 belongs to client 2 and
  // index 1 to client 3.
  std::vector<Config> configs(2);
  configs[0]["id"] = "2";
  configs[1]["id"] = "3";
  // In the "data" row the line contains a newline itself. The length 3 covers 61 0A 00, so the
  // reader does not take that 0A for the end of the message.
  struct {
    const char* what;
    std::function<void(Stream&)> write;
    const char* bytes;
  } cases[] = {
      {"hello", [](Stream& s) { WriteHello(s, 1, 4242); }, "00 00 00 01 00 00 10 92 0A"},
      {"command", [](Stream& s) { WriteCommand(s, "all", MT_COMMAND_CLIENT, "ls"); },
       "00 00 00 04 61 6C 6C 00 3A 00 00 00 03 6C 73 00 0A"},
      {"help", [](Stream& s) { WriteCommand(s, "g", MT_COMMAND_HELP, "on"); },
       "00 00 00 02 67 00 48 00 00 00 03 6F 6E 00 0A"},
      {"quit", [](Stream& s) { WriteCommand(s, "all", MT_COMMAND_QUIT); },
       "00 00 00 04 61 6C 6C 00 51 0A"},
      {"interrupt", [](Stream& s) { WriteCommand(s, "g", MT_COMMAND_INTERRUPT); },
       "00 00 00 02 67 00 49 0A"},
      {"enter", [](Stream& s) { WriteCommand(s, "g", MT_COMMAND_ENTER); },
       "00 00 00 02 67 00 4E 0A"},
      {"global config", [&](Stream& s) { WriteGlobalConfig(s, globals); },
       "00 00 00 04 61 6C 6C 00 43 00 00 00 01 00 00 00 02 61 00 00 00 00 02 31 00 0A"},
      {"group", [&](Stream& s) { WriteGroup(s, "g", share); },
       "00 00 00 02 67 00 47 00 00 00 01 00 00 00 02 00 00 00 04 0A"},
      {"group emptied", [&](Stream& s) { WriteGroup(s, "g", none); },
       "00 00 00 02 67 00 47 00 00 00 00 0A"},
      {"ready", [](Stream& s) { WriteReady(s, 5); }, "52 00 00 00 05 0A"},
      {"data", [](Stream& s) { WriteData(s, 5, "a\n"); },
       "44 00 00 00 05 00 00 00 03 61 0A 00 0A"},
      {"setup", [&](Stream& s) { WriteSetup(s, share, configs, 1); },
       "00 00 00 01 00 00 00 02 00 00 00 04 "
       "00 00 00 02 "
       "00 00 00 01 00 00 00 03 69 64 00 00 00 00 02 32 00 "
       "00 00 00 01 00 00 00 03 69 64 00 00 00 00 02 33 00 "
       "00 00 00 01 0A"},
  };
  for (const auto& c : cases) {
    // The rows fail at the same source line, so the trace is what tells which message was wrong.
    SCOPED_TRACE(c.what);
    // A new connection for each row, because SentHex would otherwise also show the bytes of the
    // rows before.
    Connection connection;
    c.write(*connection.out);
    EXPECT_EQ(connection.SentHex(), c.bytes);
  }
}

TEST(ConsoleAgentMessages, ErrorCarriesTextAndErrno) {
  Connection connection;
  std::string text;
  try {
    errno = 111;
    // No throw is needed here: the constructor throws by itself, and the errno set just before
    // travels with the error.
    Error(130, 60);
  } catch (Error& e) {
    text = e.message;
    WriteError(*connection.out, e);
  }
  EXPECT_EQ(text, "2800-130  Connection time-out after 60 seconds.\n");
  // The expected bytes are put together by hand and passed through a second connection, so both
  // sides of the comparison have the same hex form. The layout is the kind E, the text and then
  // errno.
  Connection check;
  check.Peer("E" + Str(text) + Int(111) + "\n");
  EXPECT_EQ(connection.SentHex(), check.SentHex());

  Connection reading;
  reading.Peer("E" + Str("2800-142  gone\n") + Int(32) + "\n");
  Error received;
  Report report;
  // An error report fills the last argument and is returned normally, not thrown. The report
  // itself tells its kind.
  ReadReport(*reading.in, Of({{0, 2}}), report, received);
  EXPECT_EQ(report.kind, MT_CLIENT_ERROR);
  EXPECT_STREQ(received.message, "2800-142  gone\n");
  EXPECT_EQ(received.errorNo, 32);
}

TEST(ConsoleAgentMessages, CommandsRoundTrip) {
  // ReadCommand refuses a share outside these clients, 4 to 7. The ranges {4, 5} and {6, 8} used
  // below name 4, 6 and 7 and so are accepted.
  const Group clients = Of({{4, 8}});
  Connection connection;
  Stream& out = *connection.out;
  Config globals;
  globals["host"] = "alpha";
  Group share = Of({{4, 5}, {6, 8}});
  Group none;
  const std::string longCommand(2000, 'x');
  WriteCommand(out, "g", MT_COMMAND_CLIENT, longCommand);
  WriteCommand(out, "g", MT_COMMAND_HELP, "states");
  WriteGlobalConfig(out, globals);
  WriteGroup(out, "odd", share);
  WriteGroup(out, "odd", none);
  WriteCommand(out, "g", MT_COMMAND_INTERRUPT);
  WriteCommand(out, "g", MT_COMMAND_ENTER);
  WriteCommand(out, "all", MT_COMMAND_QUIT);

  // One Command serves all the reads, so ReadCommand must clear what the message before left
  // behind. The checks for an empty share and an empty text further down depend on that.
  Command c;
  ReadCommand(*connection.in, clients, c);
  EXPECT_EQ(c.group, "g");
  EXPECT_EQ(c.kind, MT_COMMAND_CLIENT);
  EXPECT_EQ(c.text, longCommand);  // length field 2001, received whole
  ReadCommand(*connection.in, clients, c);
  EXPECT_EQ(c.kind, MT_COMMAND_HELP);
  EXPECT_EQ(c.text, "states");
  ReadCommand(*connection.in, clients, c);
  // WriteGlobalConfig takes no group from its caller; it addresses the message to "all" itself.
  EXPECT_EQ(c.group, "all");
  EXPECT_EQ(c.kind, MT_GLOBAL_CONFIG);
  EXPECT_EQ(c.config, globals);
  ReadCommand(*connection.in, clients, c);
  EXPECT_EQ(c.group, "odd");
  EXPECT_EQ(c.kind, MT_COMMAND_GROUP);
  EXPECT_EQ(c.share, share);
  ReadCommand(*connection.in, clients, c);
  EXPECT_EQ(c.kind, MT_COMMAND_GROUP);
  EXPECT_TRUE(c.share.empty());  // the agent drops the group
  for (char kind : {MT_COMMAND_INTERRUPT, MT_COMMAND_ENTER, MT_COMMAND_QUIT}) {
    ReadCommand(*connection.in, clients, c);
    EXPECT_EQ(c.kind, kind);
    EXPECT_TRUE(c.text.empty());
  }
}

TEST(ConsoleAgentMessages, LongCommandHasLengthField2001) {
  Connection connection;
  WriteCommand(*connection.out, "g", MT_COMMAND_CLIENT, std::string(2000, 'x'));
  // Eleven bytes printed as two digits each with a space between make 32 characters. The last four
  // bytes are the length, 07 D1 or 2001: the 2000 characters and the null.
  EXPECT_EQ(connection.SentHex().substr(0, 32), "00 00 00 02 67 00 3A 00 00 07 D1");
}

// The negative session key shows that integers keep their sign, and "partial" that a line without
// a newline arrives as it was sent. Setup is written with a leading :: because testing::Test has a
// member of that name, which would hide the type inside a test body.
TEST(ConsoleAgentMessages, OpeningAndReportsRoundTrip) {
  Connection connection;
  Stream& out = *connection.out;
  Group clients = Of({{2, 4}});
  std::vector<Config> configs(2);
  configs[0]["id"] = "2";
  configs[1]["id"] = "3";
  WriteHello(out, 3, -7);
  WriteSetup(out, clients, configs, 2);
  WriteData(out, 3, "partial");
  WriteReady(out, 2);

  Hello hello;
  ReadHello(*connection.in, hello);
  EXPECT_EQ(hello.agentNo, 3);
  EXPECT_EQ(hello.sessionKey, -7);
  ::Setup setup;
  ReadSetup(*connection.in, setup);
  EXPECT_EQ(setup.clients, clients);
  EXPECT_EQ(setup.configs, configs);
  EXPECT_EQ(setup.infoLevel, 2);
  Report report;
  // ReadReport needs a place for an error report even where none is expected.
  Error unused;
  ReadReport(*connection.in, clients, report, unused);
  EXPECT_EQ(report.kind, MT_CLIENT_DATA);
  EXPECT_EQ(report.client, 3);
  EXPECT_EQ(report.line, "partial");
  ReadReport(*connection.in, clients, report, unused);
  EXPECT_EQ(report.kind, MT_CLIENT_READY);
  EXPECT_EQ(report.client, 2);
}

// Bytes no peer of ours sends end the connection; nothing aborts or hangs.
TEST(ConsoleAgentMessages, ReadersRefuseBadBytes) {
  // These are clients 0 and 1. Hence the range from 1 to 3 and the data for client 2 must be
  // refused, while the ready report for client 1 is valid up to its wrong end byte.
  const Group clients = Of({{0, 2}});
  // A valid group name in front lets the reader get as far as the byte that the row is about.
  // Length 0 is refused because the counted null makes 1 the smallest length.
  const std::string g = Str("g");
  enum Reader { COMMAND, REPORT, SETUP, HELLO };
  struct {
    const char* what;
    Reader reader;
    std::string bytes;
  } cases[] = {
      {"unknown command kind", COMMAND, g + "Z\n"},
      {"agent kind from the console", COMMAND, g + "D" + Int(0) + "\n"},
      {"bad end byte", COMMAND, g + "Q" + "x"},
      {"missing end byte", COMMAND, g + "Q"},
      {"string length -1", COMMAND, Int(-1)},
      {"string length 0", COMMAND, Int(0)},
      {"string longer than sent", COMMAND, Int(50) + "abc"},
      {"negative range count", COMMAND, g + "G" + Int(-1) + "\n"},
      {"empty range", COMMAND, g + "G" + Int(1) + Int(1) + Int(1) + "\n"},
      {"negative client", COMMAND, g + "G" + Int(1) + Int(-1) + Int(1) + "\n"},
      {"share outside the agent's clients", COMMAND, g + "G" + Int(1) + Int(1) + Int(3) + "\n"},
      {"negative config count", COMMAND, g + "C" + Int(-5) + "\n"},
      {"unknown report kind", REPORT, "Z\n"},
      {"console kind from an agent", REPORT, "Q\n"},
      {"data for another agent's client", REPORT, "D" + Int(2) + Str("x") + "\n"},
      {"ready for a negative client", REPORT, "R" + Int(-1) + "\n"},
      {"report bad end byte", REPORT, "R" + Int(1) + "R"},
      {"error length -1", REPORT, "E" + Int(-1)},
      {"setup with too few configs", SETUP, Int(1) + Int(0) + Int(2) + Int(1) + Int(0) + Int(0) + "\n"},
      {"setup negative config count", SETUP, Int(0) + Int(-1) + Int(0) + "\n"},
      {"hello bad end byte", HELLO, Int(0) + Int(1) + "!"},
      {"hello cut short", HELLO, Int(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection;
    // Some rows give fewer bytes than the reader asks for, so it must notice the end of the input
    // and not wait for more. The setup row with too few configs names clients 0 and 1 but brings a
    // single config.
    connection.Peer(c.bytes);
    Stream& in = *connection.in;
    Command command;
    Report report;
    ::Setup setup;
    Hello hello;
    Error error;
    switch (c.reader) {
    case COMMAND:
      // The exception type matters: a reader that threw a plain Error here would fail the test.
      EXPECT_THROW(ReadCommand(in, clients, command), BrokenConnection);
      break;
    case REPORT:
      EXPECT_THROW(ReadReport(in, clients, report, error), BrokenConnection);
      break;
    case SETUP:
      EXPECT_THROW(ReadSetup(in, setup), BrokenConnection);
      break;
    case HELLO:
      EXPECT_THROW(ReadHello(in, hello), BrokenConnection);
      break;
    }
  }
}

TEST(ConsoleAgentMessages, GroupFromTheWireKeepsItsOrder) {
  Connection connection;
  // The operator reads the bare group, so there is neither a kind byte nor an end byte. The ranges
  // come back as sent; sorting or merging them would break the comparison.
  connection.Peer(Int(2) + Int(5) + Int(6) + Int(0) + Int(2));
  Group g;
  *connection.in >> g;
  EXPECT_EQ(g, Of({{5, 6}, {0, 2}}));
}

// The row {2, -1} has both a wrong ID and a wrong key and must report the ID, which fixes the
// order of these two checks.
TEST(ConsoleAgentMessages, HelloChecksInOrder) {
  struct {
    Hello hello;
    const char* message;  // "" accepted
  } cases[] = {
      {{2, 99}, "2800-116  The new connection attempt has a wrong agent ID 2.\n"},
      {{-1, 99}, "2800-116  The new connection attempt has a wrong agent ID -1.\n"},
      {{2, -1}, "2800-116  The new connection attempt has a wrong agent ID 2.\n"},
      {{0, -1}, "2800-117  The new connection attempt has a wrong session key -1 from agent 0.\n"},
      {{1, 99}, "2800-101  Duplicated connection from agent 1.\n"},
      {{0, 99}, ""},
  };
  // Two agents are expected and agent 1 is already connected. IDs 2 and -1 have no element here,
  // so the range must be checked before the ID is used as an index.
  const std::vector<bool> connected{false, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string message;
    try {
      CheckHello(c.hello, 99, connected);
    } catch (Error& e) {
      message = e.message;
    }
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
