// Every text of the launcher and daemon catalog against the argument kinds
// table that the call sites are checked against.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "msg_format.h"
#include "sayMessage.h"

namespace {

// Reads the catalog source into a map from message number to text and checks it both ways against
// the argument kinds table: a text must parse to the kinds listed for its number, and a row of the
// table must have a text. Both tests load their own map and look identifiers up through a
// MsgCatalog in which they set just idtbl. The second test pins the wording of three messages and
// formats them with sample arguments. A catalog that cannot be opened gives an empty map.
std::map<int, std::string> catalog_source()
{
  std::ifstream f(SOURCE_DIR "/common/msg/kavrinq.msg");
  std::map<int, std::string> texts;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '$')
      continue;
    size_t sp = line.find(' ');
    int n = std::stoi(line.substr(0, sp));
    EXPECT_EQ(texts.count(n), 0u) << "message " << n << " twice";
    texts[n] = line.substr(sp + 1);
  }
  return texts;
}

TEST(CatalogTexts, EveryTextMatchesItsArgumentKinds)
{
  auto texts = catalog_source();
  ASSERT_FALSE(texts.empty());
  MsgCatalog h{};
  h.idtbl = rinq_msgtbl;
  // Starting from 0 makes a message number of zero or below fail the first comparison.
  int prev = 0;
  for (auto& [n, text] : texts) {
    SCOPED_TRACE("message " + std::to_string(n));
    EXPECT_GT(n, prev);
    prev = n;
    const char* kinds = msg_kinds(n);
    ASSERT_NE(kinds, nullptr) << "no row in msg_kinds.h";
    std::string got;
    ASSERT_TRUE(msg_text_kinds(text.c_str(), got)) << text;
    EXPECT_EQ(got, kinds) << text;
    // With position 0, rfind can match at the start alone, so this is a prefix test: the text must
    // open with its identifier and two spaces.
    EXPECT_EQ(text.rfind(std::string(msg_identifier(&h, n)) + "  ", 0), 0u) << text;
  }
// The loop above finds texts without a row; this expands to one check per table row and finds rows
// without a text.
#define KAVRINQ_CHECK_ROW(num, k) EXPECT_EQ(texts.count(num), 1u) << "no text for message " << num;
  KAVRINQ_MSG_KINDS(KAVRINQ_CHECK_ROW)
#undef KAVRINQ_CHECK_ROW
}

// Texts reworded for what a user meets first: each keeps its identifier
// and argument kinds, and reads right with the arguments its call site
// passes (one host or many, the daemon's own host name).
TEST(CatalogTexts, RewordedTextsKeepTheirIdentifierAndKinds)
{
  auto texts = catalog_source();
  MsgCatalog h{};
  h.idtbl = rinq_msgtbl;
  // Number and identifier differ: message 126 carries 0031-125. A null text skips the wording
  // check, and a null formatted means the output must equal the catalog text.
  struct Row {
    int number;
    const char* identifier;
    const char* kinds;
    const char* text;
    std::vector<MsgArg> args;  // a call as its site makes it
    const char* formatted;
  } rows[] = {
      {126, "0031-125", "dsd",
       "0031-125  Too few hosts for the job: %d read from the host list %s, %d needed (one line "
       "per task).",
       {1, "./host.list", 2},
       "0031-125  Too few hosts for the job: 1 read from the host list ./host.list, 2 needed (one "
       "line per task)."},
      {126, "0031-125", "dsd", nullptr, {0, "hosts", 1},
       "0031-125  Too few hosts for the job: 0 read from the host list hosts, 1 needed (one line "
       "per task)."},
      {740, "0031-808", "",
       "0031-808  No host list was found (./host.list, unless -hostfile or MP_HOSTFILE names "
       "another or NULL); without one the job needs a scheduler pool (MP_RMPOOL) or job command "
       "file (MP_QBFILE).",
       {}, nullptr},
      {790, "0031-907", "s",
       "0031-907  The node daemon on %s (the name that host gives itself) had no answer from the "
       "home node to two heartbeats; it ends.",
       {"vm"},
       "0031-907  The node daemon on vm (the name that host gives itself) had no answer from the "
       "home node to two heartbeats; it ends."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("message " + std::to_string(row.number));
    // Checked before the lookup, since operator[] would add an empty text for a missing number.
    ASSERT_EQ(texts.count(row.number), 1u);
    const std::string& text = texts[row.number];
    EXPECT_STREQ(msg_identifier(&h, row.number), row.identifier);
    ASSERT_NE(msg_kinds(row.number), nullptr);
    EXPECT_STREQ(msg_kinds(row.number), row.kinds);
    if (row.text != nullptr) {
      EXPECT_EQ(text, row.text);
    }
    std::string out;
    ASSERT_TRUE(msg_format(text.c_str(), row.args.data(), static_cast<int>(row.args.size()), out));
    EXPECT_EQ(out, row.formatted != nullptr ? row.formatted : text);
  }
}

} // namespace
