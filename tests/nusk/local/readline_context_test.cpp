// The completion context from client output, its generator, and completion
// through the editor with it.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "readline.h"
#include "term.h"

namespace {

// Checks the store of client output lines that Readline keeps for completion, and the generator
// that finds words in it. AddContext drops the line number and queues the text, GenerateVariable
// answers one candidate for each state, and the last test joins it to a Line to show TAB using it.
// contextSet and contextQueue are static and outlive a test, so the fixture empties both before
// and after each one.
class Context : public testing::Test {
protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    Readline::contextSet.clear();
    Readline::contextQueue.clear();
  }
  static std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& t : Readline::contextQueue) texts.push_back(*t);
    return texts;
  }
  // Every candidate of one completion series.
  static std::vector<std::string> All(const std::string& prefix) {
    std::vector<std::string> got;
    // Asks for states 0, 1, 2 and so on until the empty answer; the bound of 100 ends the loop if
    // that answer does not come.
    for (int state = 0; state < 100; state++) {
      std::string c = Readline::GenerateVariable(prefix, state);
      if (c.empty()) break;
      got.push_back(c);
    }
    return got;
  }
};

struct AddCase {
  const char* name;
  const char* line;
  const char* text;  // nullptr: not added
};
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

// Context is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ContextAdd : public Context, public testing::WithParamInterface<AddCase> {};

TEST_P(ContextAdd, keeps_the_text_of_numbered_lines) {
  const AddCase& c = GetParam();
  Readline::AddContext(c.line);
  if (c.text)
    EXPECT_EQ(Texts(), std::vector<std::string>{c.text});
  else
    EXPECT_TRUE(Texts().empty());
}

// A line is kept when it has digits, then blanks or a tab, then some text; a newline at the end
// stays part of the text. In "12: x" the colon follows the digits directly, so the line is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ContextAdd,
    testing::Values(AddCase{"numbered_line_with_newline", "12   total = p->count + 1;\n",
                            "total = p->count + 1;\n"},
                    AddCase{"leading_blanks_and_tab", "  7\tx = 1;", "x = 1;"},
                    AddCase{"number_followed_by_colon", "12: x", nullptr},
                    AddCase{"no_number", "Done.\n", nullptr},
                    AddCase{"number_only", "12\n", nullptr},
                    AddCase{"number_and_blanks_only", "12   \n", nullptr},
                    AddCase{"empty_line", "", nullptr}),
    [](const testing::TestParamInfo<AddCase>& info) { return std::string(info.param.name); });

TEST_F(Context, repeated_text_is_not_added_twice) {
  Readline::AddContext("1 a = b;\n");
  Readline::AddContext("2 c = d;\n");
  Readline::AddContext("30 a = b;\n");  // the same text behind another number
  EXPECT_EQ(Texts(), (std::vector<std::string>{"a = b;\n", "c = d;\n"}));
}

TEST_F(Context, forty_first_distinct_line_drops_the_oldest) {
  // Texts v0 to v40 are 41 in number against a limit of 40, so v0 goes.
  for (int i = 0; i < 41; i++) Readline::AddContext(std::to_string(i) + " v" + std::to_string(i));
  std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 40u);
  EXPECT_EQ(texts.front(), "v1");
  EXPECT_EQ(texts.back(), "v40");
  // The dropped text can come back.
  Readline::AddContext("99 v0");
  // v0 must have left contextSet too, or it would count as a repeat. Adding it pushes out v1, so
  // the size stays 40.
  EXPECT_EQ(Texts().back(), "v0");
  EXPECT_EQ(Readline::contextSet.size(), 40u);
}

struct GenerateCase {
  const char* name;
  std::vector<std::string> lines;
  const char* prefix;
  std::vector<std::string> candidates;
};
void PrintTo(const GenerateCase& c, std::ostream* os) { *os << c.name; }

class Generate : public Context, public testing::WithParamInterface<GenerateCase> {};

TEST_P(Generate, finds_variable_like_words) {
  const GenerateCase& c = GetParam();
  for (const auto& l : c.lines) Readline::AddContext(l);
  EXPECT_EQ(All(c.prefix), c.candidates);
}

// The typed text may match inside a word, which is then extended both ways over letters,
// underscores, dots and arrows: ne gives ptr->next->val. After a hit the scan goes on behind the
// whole word, so a finds aa once. In a-b the dash is no arrow and ends the word.
INSTANTIATE_TEST_SUITE_P(
    Rows, Generate,
    testing::Values(
        GenerateCase{"extends_over_pointer_accesses", {"12   ptr->next->val = x;\n"}, "ne",
                     {"ptr->next->val"}},
        GenerateCase{"extends_over_members_and_underscores", {"3 s.in_fo.x = 1;"}, "fo",
                     {"s.in_fo.x"}},
        GenerateCase{"typed_text_inside_the_word", {"3 q = p->x.y;"}, "x", {"p->x.y"}},
        GenerateCase{"left_to_right_then_newer_lines",
                     {"1 aa + ab;", "2 ac;"},
                     "a",
                     {"aa", "ab", "ac"}},
        GenerateCase{"duplicates_included", {"1 n = n + 1;"}, "n", {"n", "n"}},
        GenerateCase{"lone_dash_or_arrow_head_is_no_access", {"1 a-b a>c"}, "a", {"a", "a"}},
        GenerateCase{"no_hit", {"1 x = y;"}, "zz", {}},
        GenerateCase{"empty_prefix", {"1 x = y;"}, "", {}},
        GenerateCase{"empty_context", {}, "x", {}}),
    [](const testing::TestParamInfo<GenerateCase>& info) { return std::string(info.param.name); });

TEST_F(Context, tab_completes_from_client_output) {
  Readline::AddContext("12   ptr->next->val = x;\n");
  std::deque<int> keys = {'n', 'e', '\t'};
  std::string screen;
  // keys and screen are captured by reference, so refilling keys below gives the same Line a new
  // script.
  Line line(1024, 200, Readline::GenerateVariable,
            LineIO{[&] {
                     if (keys.empty()) return int{KEY_END_OF_INPUT};
                     int k = keys.front();
                     keys.pop_front();
                     return k;
                   },
                   [](bool) {}, [&](std::string_view b) { screen.append(b); }});
  line.Read();
  EXPECT_STREQ(line.GetText(), "ptr->next->val");
  // A second TAB finds no other candidate and gives back what was typed.
  keys = {'n', 'e', '\t', '\t', '\n'};
  EXPECT_STREQ(line.Read(), "ne");
}

}  // namespace
