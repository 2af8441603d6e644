// Every text of the launcher and daemon catalog against the argument kinds
// table that the call sites are checked against.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "msg_format.h"
#include "sayMessage.h"

namespace {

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
    EXPECT_EQ(text.rfind(std::string(msg_identifier(&h, n)) + "  ", 0), 0u) << text;
  }
#define KAVRINQ_CHECK_ROW(num, k) EXPECT_EQ(texts.count(num), 1u) << "no text for message " << num;
  KAVRINQ_MSG_KINDS(KAVRINQ_CHECK_ROW)
#undef KAVRINQ_CHECK_ROW
}

} // namespace
