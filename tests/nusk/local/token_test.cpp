// The tokenizer of command lines and the tokens it throws.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token.h"
#include "message.h"

namespace {

TEST(CommandToken, CutsALineIntoTokens)
{
  // Token takes a pointer to writable characters, hence an array and not a pointer to a literal.
  char line[] = "  group a=0:2 _x9 ;";
  Token token(line);
  std::vector<std::string> seen;
  // Indexed by the TokenType value, so the names must stay in the order of the enumeration, with
  // END at 0.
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
  // The typed word may be a shortened form of the name. It may not be longer than the name, start
  // elsewhere in it or differ in case.
  struct Row {
    const char* word;
    bool matches;
  };
  for (const Row& row : {Row{"k", true}, Row{"kq", true}, Row{"kquit", true},
                         Row{"kquitx", false}, Row{"q", false}, Row{"K", false}}) {
    std::string text = row.word;
    Token token(text.data());
    token.Next();
    EXPECT_EQ(token == "kquit", row.matches) << row.word;
  }
}

// Throw throws the Token itself. Its cursor is at the start of the current token, so the rest of
// the line still includes "ls".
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
    EXPECT_STREQ(thrown.Cursor(), "ls -l");
  }
}

} // namespace

namespace {

// The cursor is at the start of the token last read, not behind it: after group, a and = it shows
// "= 1".
TEST(CommandToken, RetractStepsBackOneToken)
{
  char line[] = "group a = 1";
  Token token(line);
  token.Next();
  token.Next();
  token.Next();
  EXPECT_STREQ(token.Cursor(), "= 1");
  token.Retract();
  EXPECT_STREQ(token.Cursor(), "a = 1");
  EXPECT_EQ(token.Next(), SYMBOL); // the token after it comes again
  EXPECT_STREQ(token.Cursor(), "= 1");
}

// The third Next meets the end of the line, where a plain Throw would have no text left to show;
// ThrowPrev goes back to "nosuch" first.
TEST(CommandToken, ThrowPrevReportsFromThePreviousToken)
{
  char line[] = "group nosuch";
  Token token(line);
  token.Next();
  token.Next();
  token.Next(); // END
  try {
    token.ThrowPrev(511);
    FAIL() << "not thrown";
  } catch (Token& thrown) {
    EXPECT_STREQ(thrown.Error(), "2800-511  Group not found.");
    EXPECT_STREQ(thrown.Cursor(), "nosuch");
  }
}

// Digits are read as decimal even with leading zeros, and a value too large is held at the largest
// int. Text that is no number gives 0, so the number alone does not tell "abc" from "0".
TEST(CommandToken, ConvertsToItsTextAndItsNumber)
{
  struct Row {
    const char* line;
    std::string text;
    int value;
  };
  for (const Row& row : {Row{"42 x", "42", 42}, Row{"007", "007", 7},
                         // Too large for an int: never a valid client number.
                         Row{"99999999999999", "99999999999999", 2147483647},
                         Row{"abc", "abc", 0}, Row{":", ":", 0}}) {
    std::string text = row.line;
    Token token(text.data());
    token.Next();
    EXPECT_EQ(static_cast<std::string>(token), row.text) << row.line;
    EXPECT_EQ(static_cast<int>(token), row.value) << row.line;
  }
}

// The two symbols touch, yet each is a token of its own.
TEST(CommandToken, MatchesItsFirstCharacter)
{
  char line[] = "-= x";
  Token token(line);
  token.Next();
  EXPECT_TRUE(token == '-');
  EXPECT_FALSE(token == '=');
  token.Next();
  EXPECT_TRUE(token == '=');
}

} // namespace
