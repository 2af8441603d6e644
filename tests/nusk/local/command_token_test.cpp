// The tokenizer of command lines and the tokens it throws.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_token.h"
#include "message.h"

namespace {

TEST(CommandToken, CutsALineIntoTokens)
{
  // The buffer is a writable array, and the blanks at its front and inside it are there to show
  // that no token comes out of them.
  char line[] = "  group a=0:2 _x9 ;";
  Token token(line);
  std::vector<std::string> seen;
  // Indexed by the TokenType value, so the order must follow the enumerators, with END at 0.
  const char* kinds[] = {"end", "identifier", "number", "symbol"};
  for (TokenType t; (t = token.Next()) != END;)
    seen.push_back(std::string(kinds[t]) + " " + std::string(token.begin, token.end));
  EXPECT_EQ(seen, (std::vector<std::string>{"identifier group", "identifier a", "symbol =",
                                            "number 0", "symbol :", "number 2", "identifier _x9",
                                            "symbol ;"}));
  EXPECT_EQ(token.Next(), END); // and stays there
  EXPECT_STREQ(token.Cursor(), "");
}

TEST(CommandToken, MatchesAPrefixOfAName)
{
  struct Row {
    const char* word;
    bool matches;
  };
  // The word must be a prefix of the name, case included: "kquitx" runs past its end and "K"
  // differs in case.
  for (const Row& row : {Row{"k", true}, Row{"kq", true}, Row{"kquit", true},
                         Row{"kquitx", false}, Row{"q", false}, Row{"K", false}}) {
    std::string text = row.word;
    Token token(text.data());
    token.Next();
    EXPECT_EQ(token == "kquit", row.matches) << row.word;
  }
}

TEST(CommandToken, ThrownTokenCarriesItsMessageAndTheRestOfTheLine)
{
  char line[] = "  ls -l";
  Token token(line);
  token.Next();
  try {
    token.Throw(500);
    FAIL() << "not thrown";
  } catch (Token& thrown) {
    EXPECT_STREQ(thrown.Error(), "2800-500  No client command in interrupt state.");
    // Next had already read "ls", yet the thrown token's cursor stands at the start of that word,
    // behind the leading blanks.
    EXPECT_STREQ(thrown.Cursor(), "ls -l");
  }
}

} // namespace
