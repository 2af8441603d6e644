// The instance file: its layouts, the clients it gives, and its errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_instance.h"
#include "message.h"
#include "nusk/common/helpers.h"

using testhelp::TempDir;

namespace {

// One client as the reader hands it over: "id host name=value ...".
std::string Describe(ClientId id, const std::string& host, const Config& variables)
{
  // The variables follow in name order, whatever the order in the file: the header "host dir"
  // gives dir, host and then id.
  std::string text = std::to_string(id) + " " + host;
  for (const auto& [name, value] : variables)
    text += " " + name + "=" + value;
  return text;
}

struct Case {
  const char* name;
  // Written as it stands, so a row controls blanks, tabs and empty lines exactly.
  std::string file;             // the instance file's content
  std::vector<std::string> defs; // global definitions before the file
  std::vector<std::string> clients; // Describe of each client, in order
  // When this is set, the clients column is not compared; the first @ stands for the path of the
  // file.
  std::string error;            // the error text instead, when there is one
};

class InstanceFile : public ::testing::TestWithParam<Case> {};

TEST_P(InstanceFile, GivesTheClientsOrTheError)
{
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir / "inst";
  FILE* f = fopen(path.c_str(), "w");
  fputs(c.file.c_str(), f);
  fclose(f);

  Config globals;
  // The first definition of a name stays, so the row's own come before the default command that is
  // added after them.
  for (const std::string& d : c.defs)
    globals.AddVariable(d.c_str());
  globals.AddVariable("client=run %host"); // unless a row defines it

  std::vector<std::string> fields;
  std::vector<std::string> clients;
  std::string error;
  // Stays at -1 if the reader throws, which no number of clients can equal.
  int count = -1;
  try {
    count = ReadInstanceFile(path, globals, fields,
                             [&](ClientId id, const std::string& host, const Config& v) {
                               // Described at once, inside the callback, so the test does not
                               // depend on how long the reader keeps its arguments.
                               clients.push_back(Describe(id, host, v));
                             });
  } catch (Error& e) {
    // Copied into a string because the error object is gone once the handler ends.
    error = e.message;
  }
  if (c.error.empty()) {
    EXPECT_EQ(error, "");
    // The returned count must agree with the number of clients handed over, not just with the
    // file.
    EXPECT_EQ(count, static_cast<int>(c.clients.size()));
    EXPECT_EQ(clients, c.clients);
  } else {
    std::string expected = c.error;
    // The directory is made anew for each run, so its path can be filled in only here.
    const size_t at = expected.find('@');
    if (at != std::string::npos)
      expected.replace(at, 1, path);
    EXPECT_EQ(error, expected);
  }
}

// Longer than the 255 characters the reader takes in one piece, so the line falls into pieces of
// 255 and 45, and each becomes a client of its own.
const std::string LONG_HOST(300, 'a');

// A header line names the fields unless instance_layout does, in which case the first line is
// already client 0. The id is the client's number in any case, so a 7 in an id column becomes 0.
// The variable dir taken from the globals satisfies the command but is not among the client's own
// variables. A file without any header gives message 112, while a header without clients counts as
// a line of 0 values and gives 113.
INSTANTIATE_TEST_SUITE_P(
  Layouts, InstanceFile,
  ::testing::Values(
    Case{"header_names_the_fields", "host dir\nalpha /a\nbeta /b\n", {},
         {"0 alpha dir=/a host=alpha id=0", "1 beta dir=/b host=beta id=1"}, ""},
    Case{"instance_layout_makes_the_first_line_client_0", "/a alpha\n/b beta\n",
         {"instance_layout=dir host"},
         {"0 alpha dir=/a host=alpha id=0", "1 beta dir=/b host=beta id=1"}, ""},
    Case{"blank_and_comment_lines_skipped_anywhere",
         "\n  # comment\nhost\n\n\t#x\n   alpha\n# end\n", {}, {"0 alpha host=alpha id=0"}, ""},
    Case{"runs_of_blanks_and_tabs_separate_fields", "  host \t dir\nalpha\t\t  /a  \n", {},
         {"0 alpha dir=/a host=alpha id=0"}, ""},
    Case{"field_id_is_replaced_by_the_client_number", "id host\n7 alpha\n9 beta\n", {},
         {"0 alpha host=alpha id=0", "1 beta host=beta id=1"}, ""},
    Case{"long_line_is_read_in_pieces", "host\n" + LONG_HOST + "\n", {},
         {"0 " + LONG_HOST.substr(0, 255) + " host=" + LONG_HOST.substr(0, 255) + " id=0",
          "1 " + LONG_HOST.substr(255) + " host=" + LONG_HOST.substr(255) + " id=1"},
         ""},
    Case{"client_command_uses_an_instance_field", "host\nalpha\n", {"client=run %host %id"},
         {"0 alpha host=alpha id=0"}, ""},
    Case{"client_command_uses_a_global", "host\nalpha\n", {"client=run %dir", "dir=/g"},
         {"0 alpha host=alpha id=0"}, ""},
    Case{"header_without_host", "name dir\nalpha /a\n", {}, {},
         "2800-112  A 'host' field must be defined in the instance file '@'.\n"},
    Case{"instance_layout_without_host", "alpha\n", {"instance_layout=dir"}, {},
         "2800-111  A 'host' field must be defined in the 'instance_layout' variable.\n"},
    Case{"wrong_number_of_values", "host dir\n   a b c\n", {}, {},
         "2800-113  Wrong number of fields in the instance file at the following line:\n"
         "   a b c\n2 fields required but 3 presented.\n"},
    Case{"client_command_with_an_undefined_variable", "host\nalpha\n", {"client=run %nosuch"}, {},
         "2800-114  Bad client command line: run %nosuch.\n"},
    Case{"empty_file", "\n# nothing\n", {}, {},
         "2800-112  A 'host' field must be defined in the instance file '@'.\n"},
    Case{"header_without_clients", "host dir\n", {}, {},
         "2800-113  Wrong number of fields in the instance file at the following line:\n"
         "2 fields required but 0 presented.\n"}),
  [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(InstanceFileErrors, MissingFileIsMessage110)
{
  Config globals;
  std::vector<std::string> fields;
  try {
    ReadInstanceFile("/nonexistent/inst", globals, fields,
                     [](ClientId, const std::string&, const Config&) {});
    // Without this the test would pass if the reader returned normally.
    FAIL() << "no error";
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "2800-110  Cannot find instance file '/nonexistent/inst'.\n");
  }
}

// The first client is handed over before its command is checked, and a
// later bad line stops the reading there.
TEST(InstanceFileErrors, ClientsBeforeTheBadLineAreHandedOver)
{
  TempDir dir;
  const std::string path = dir / "inst";
  FILE* f = fopen(path.c_str(), "w");
  // The header has one field, so "beta gamma" is one value too many and delta is never reached.
  fputs("host\nalpha\nbeta gamma\ndelta\n", f);
  fclose(f);
  Config globals;
  // The command uses no variable, so it cannot be the cause of the error.
  globals.AddVariable("client=run");
  std::vector<std::string> fields, hosts;
  EXPECT_THROW(ReadInstanceFile(path, globals, fields,
                                [&](ClientId, const std::string& host, const Config&) {
                                  hosts.push_back(host);
                                }),
               Error);
  // The callback ran for alpha before the throw, so a caller must expect to hold some clients even
  // when the reading fails.
  EXPECT_EQ(hosts, std::vector<std::string>{"alpha"});
}

} // namespace
