// The line editor driven by scripts of keys: the resulting lines, the
// cursor, the bytes drawn, the history.
#include "line.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "term.h"

namespace {

// Drives a Line from scripted keys held in memory and compares the text it returns, the cursor,
// the bytes drawn and the history left behind. Keys flattens text and key codes into one list of
// ints; Editor queues that list, hands it out through the LineIO callbacks and records drawing and
// echo switches. Table rows each run on a new Editor, so no history passes between them. The
// completion rows also share two file-level vectors with the match function, which must be set
// before the line is read.
constexpr int A = 1, B = 2, D = 4, E = 5, F = 6, TAB = 9, ENTER = 10, K = 11, N = 14, P = 16,
              R = 18, U = 21;

// Keys of a script: text is typed character by character.
struct Keys {
  std::vector<int> keys;
  Keys() = default;
  Keys(const char* text) { Add(text); }  // NOLINT: scripts read better without casts
  Keys(int key) { keys.push_back(key); }  // NOLINT
  // Flattens nested parts in order, so {"ab", A, "X"} becomes 97, 98, 1, 88. A part converts
  // through one of the constructors above or is a Keys already, such as the result of Repeat.
  Keys(std::initializer_list<Keys> parts) {
    for (const Keys& p : parts) keys.insert(keys.end(), p.keys.begin(), p.keys.end());
  }
  void Add(const std::string& text) {
    // Going through unsigned char keeps a high byte positive: 0xe9 stays 233, where a signed char
    // would give -23.
    for (unsigned char ch : text) keys.push_back(ch);
  }
};

Keys Repeat(int key, int n) {
  Keys k;
  k.keys.assign(n, key);
  return k;
}

// A Line on scripted keys that records what it draws and the echo switches.
struct Editor {
  std::deque<int> pending;
  std::string screen;
  std::vector<bool> echo;
  // Declared last, so the queue and the recordings its callbacks use are built before it and
  // destroyed after it. The callbacks hold this, so an Editor must not be copied or moved.
  Line line;

  explicit Editor(MatchFunc* match = nullptr, int maxLength = 1024, int maxLines = 200)
      : line(maxLength, maxLines, match,
             LineIO{[this] {
                      // A script that runs out ends the input instead of blocking, so Read comes
                      // back even without Enter. The int{} gives both returns the same type, which
                      // the lambda's deduced return type needs.
                      if (pending.empty()) return int{KEY_END_OF_INPUT};
                      int k = pending.front();
                      pending.pop_front();
                      return k;
                    },
                    [this](bool on) { echo.push_back(on); },
                    [this](std::string_view bytes) { screen.append(bytes); }}) {}

  // Feeds the keys and reads one line; "<null>" when Read returned null.
  std::string Read(const Keys& keys) {
    // Drops keys left over from the line before. The drawing is cleared as well, but echo is not:
    // it grows with each further Read, and the history stays in line.
    pending.assign(keys.keys.begin(), keys.keys.end());
    screen.clear();
    char* got = line.Read();
    return got ? std::string(got) : std::string("<null>");
  }
  // Enters each line in turn.
  void Enter(const std::vector<std::string>& lines) {
    for (const auto& l : lines) Read({l.c_str(), ENTER});
  }
};

struct EditCase {
  const char* name;
  std::vector<std::string> earlier;  // lines entered before
  Keys keys;                         // the script, Enter included
  std::string line;                  // what Read returns
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class Editing : public testing::TestWithParam<EditCase> {};

TEST_P(Editing, script_gives_line) {
  const EditCase& c = GetParam();
  Editor ed;
  ed.Enter(c.earlier);
  EXPECT_EQ(ed.Read(c.keys), c.line);
}

// In overwrite_past_the_end_appends Ctrl-B puts the cursor on b, X replaces it, and Y and Z are
// appended. In edit_kept_in_recalled_slot the x stays in the slot when N leaves it, so P finds lsx
// again. The search rows go up from the typed ls: ls -l, then ls, then the typed line itself, then
// ls -l again. In search_ends_on_other_key the first R finds ac; typing x ends that search, so the
// second R looks for acx and leaves the line alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, Editing,
    testing::Values(
        EditCase{"typing", {}, {"hello world", ENTER}, "hello world"},
        EditCase{"ctrl_a_then_insert", {}, {"abc", A, "X", ENTER}, "Xabc"},
        EditCase{"home_key_then_insert", {}, {"abc", KEY_HOME, "X", ENTER}, "Xabc"},
        EditCase{"overwrite_mode", {}, {"abc", A, KEY_INSERT, "X", ENTER}, "Xbc"},
        EditCase{"overwrite_past_the_end_appends", {}, {"ab", B, KEY_INSERT, "XYZ", ENTER}, "aXYZ"},
        EditCase{"insert_toggled_twice_inserts", {}, {"abc", A, KEY_INSERT, KEY_INSERT, "X", ENTER},
                 "Xabc"},
        EditCase{"ctrl_b_and_left_move_left", {}, {"acd", B, KEY_LEFT, "b", ENTER}, "abcd"},
        EditCase{"ctrl_f_and_right_move_right", {}, {"ad", A, F, KEY_RIGHT, "X", ENTER}, "adX"},
        EditCase{"ctrl_e_and_end_move_to_end", {}, {"ab", A, E, "X", A, KEY_END, "Y", ENTER},
                 "abXY"},
        EditCase{"kill_to_end_at_the_blank", {}, {"hello world", A, Repeat(F, 5), K, ENTER},
                 "hello"},
        EditCase{"ctrl_d_and_delete_remove_under_cursor", {}, {"abcd", A, D, KEY_DELETE, ENTER},
                 "cd"},
        EditCase{"delete_at_end_does_nothing", {}, {"ab", D, ENTER}, "ab"},
        EditCase{"backspace_removes_before_cursor", {}, {"abc", B, KEY_BACKSPACE, ENTER}, "ac"},
        EditCase{"backspace_at_start_does_nothing", {}, {"ab", A, KEY_BACKSPACE, ENTER}, "ab"},
        EditCase{"delete_byte_is_ignored", {}, {"ab", 127, ENTER}, "ab"},
        EditCase{"moving_past_either_end_stops", {}, {"ab", F, A, B, "X", ENTER}, "Xab"},
        EditCase{"ignored_keys", {}, {"a", 0, 3, 7, KEY_PAGE_UP, KEY_PAGE_DOWN, 27, "b", ENTER},
                 "ab"},
        EditCase{"high_bytes_are_characters", {}, {"a", 0xe9, ENTER}, "a\xe9"},
        EditCase{"blank_line_returned", {}, {"   ", ENTER}, "   "},
        // History recall.
        EditCase{"up_down_recall", {"ls", "pwd", "ls -l"}, {P, P, N, ENTER}, "ls -l"},
        EditCase{"arrow_keys_recall", {"ls", "pwd"}, {KEY_UP, KEY_UP, KEY_DOWN, ENTER}, "pwd"},
        EditCase{"up_at_oldest_stays", {"ls", "pwd"}, {P, P, P, P, ENTER}, "ls"},
        EditCase{"down_at_bottom_stays", {"ls"}, {"x", N, ENTER}, "x"},
        EditCase{"down_back_to_the_line_being_typed", {"ls"}, {"new", P, N, ENTER}, "new"},
        EditCase{"ctrl_u_restores_the_stored_slot", {"ls -l"}, {P, K, "xyz", U, ENTER}, "ls -l"},
        EditCase{"ctrl_u_on_a_new_line_clears_it", {}, {"abc", U, ENTER}, ""},
        EditCase{"edit_kept_in_recalled_slot", {"ls"}, {P, "x", N, P, ENTER}, "lsx"},
        // Search.
        EditCase{"search_once", {"ls", "pwd", "ls -l"}, {"ls", R, ENTER}, "ls -l"},
        EditCase{"search_twice", {"ls", "pwd", "ls -l"}, {"ls", R, R, ENTER}, "ls"},
        EditCase{"search_wraps_to_the_typed_text", {"ls", "pwd", "ls -l"}, {"ls", R, R, R, ENTER},
                 "ls"},
        EditCase{"search_cycles_again", {"ls", "pwd", "ls -l"}, {"ls", R, R, R, R, ENTER},
                 "ls -l"},
        EditCase{"search_without_hit_shows_the_key", {"ls"}, {"zz", R, ENTER}, "zz"},
        EditCase{"search_on_blank_line_does_nothing", {"ls"}, {" ", R, ENTER}, " "},
        EditCase{"search_ends_on_other_key", {"ab", "ac"}, {"a", R, "x", R, ENTER}, "acx"}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// Exact bytes drawn by each primitive.
struct DrawCase {
  const char* name;
  Keys before;  // keys whose drawing is not compared
  Keys keys;
  std::string drawn;
};
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class Drawing : public testing::TestWithParam<DrawCase> {};

// Runs before and keys as one line, and before alone on a second Editor, whose output length tells
// where the compared part starts. For left_is_backspace_byte the reference draws "ab\n", 3 bytes,
// so skip is 2; the full run draws "ab\b\b\n", 5 bytes, and substr(2, 2) leaves the two
// backspaces.
TEST_P(Drawing, draws_only_the_change) {
  const DrawCase& c = GetParam();
  Editor ed;
  ed.pending.assign(c.before.keys.begin(), c.before.keys.end());
  ed.pending.insert(ed.pending.end(), c.keys.keys.begin(), c.keys.keys.end());
  ed.pending.push_back(ENTER);
  // Count what the keys before draw by replaying them alone.
  Editor ref;
  Keys prefix = c.before;
  prefix.keys.push_back(ENTER);
  ref.Read(prefix);
  size_t skip = ref.screen.size() - 1;  // without the newline of Enter
  ed.line.Read();
  // Guards the next line: with a shorter screen the unsigned subtraction would wrap and substr
  // could throw.
  ASSERT_GE(ed.screen.size(), skip + 1);
  EXPECT_EQ(ed.screen.substr(skip, ed.screen.size() - skip - 1), c.drawn);
}

// After an insertion or deletion the tail is printed again and backspaces bring the cursor back.
// Deleting a from abcd prints bcd, a blank over the old d, then four backspaces. In
// recall_clears_then_prints the slot of a new line is empty, so nothing is printed once xy is
// wiped.
INSTANTIATE_TEST_SUITE_P(
    Rows, Drawing,
    testing::Values(
        DrawCase{"typing_echoes", {}, {"ab"}, "ab"},
        DrawCase{"left_is_backspace_byte", {"ab"}, {B, B, B}, "\b\b"},
        DrawCase{"right_reprints_the_character", {"ab", A}, {F}, "a"},
        DrawCase{"insert_redraws_the_tail", {"abc", A}, {"X"}, "Xabc\b\b\b"},
        DrawCase{"overwrite_prints_the_character", {"abc", A, KEY_INSERT}, {"X"}, "X"},
        DrawCase{"delete_redraws_the_tail_and_blanks", {"abcd", A}, {D}, "bcd \b\b\b\b"},
        DrawCase{"kill_blanks_the_rest", {"abcd", A, F}, {K}, "   \b\b\b"},
        DrawCase{"backspace_moves_then_deletes", {"abc"}, {KEY_BACKSPACE}, "\b \b"},
        DrawCase{"recall_clears_then_prints", {"xy"}, {U}, "\b\b  \b\b"},
        DrawCase{"moves_past_the_ends_draw_nothing", {"a"}, {F, KEY_END}, ""}),
    [](const testing::TestParamInfo<DrawCase>& info) { return std::string(info.param.name); });

TEST(Editing, enter_prints_newline_and_switches_echo_off_then_on) {
  Editor ed;
  EXPECT_EQ(ed.Read({"ab", ENTER}), "ab");
  EXPECT_EQ(ed.screen, "ab\n");
  EXPECT_EQ(ed.echo, (std::vector<bool>{false, true}));
  EXPECT_EQ(ed.line.GetCursor(), 2);
}

TEST(Editing, cursor_after_inserted_character) {
  Editor ed;
  ed.pending = {'a', 'b', 'c', A, 'X'};
  ed.pending.push_back(KEY_END_OF_INPUT);
  ed.line.Read();
  // Read returned at end of input; the buffer still holds what was typed.
  EXPECT_STREQ(ed.line.GetText(), "Xabc");
  EXPECT_EQ(ed.line.GetCursor(), 1);
}

TEST(Editing, line_holds_at_most_1023_characters) {
  Editor ed;
  std::string many(1024, 'a');
  std::string got = ed.Read({many.c_str(), ENTER});
  EXPECT_EQ(got, std::string(1023, 'a'));
  // The refused character drew nothing.
  EXPECT_EQ(ed.screen, std::string(1023, 'a') + "\n");
}

TEST(Editing, end_of_input_returns_null_and_enters_nothing) {
  Editor ed;
  ed.Enter({"ls"});
  for (int key : {int{KEY_END_OF_INPUT}, int{KEY_WOKEN}}) {
    ed.pending = {'p', 'w', 'd', key};
    ed.screen.clear();
    // The keys are queued by hand here, and echo would otherwise still hold the switches of
    // earlier reads.
    ed.echo.clear();
    EXPECT_EQ(ed.line.Read(), nullptr);
    EXPECT_EQ(ed.screen, "pwd\n");
    EXPECT_EQ(ed.echo, (std::vector<bool>{false, true}));
    // A line being edited takes a slot of its own, so the count is 1 only if that slot is removed
    // again.
    EXPECT_EQ(ed.line.GetHistory().GetNumLines(), 1);
  }
  // The next line recalls the one entered before.
  EXPECT_EQ(ed.Read({P, ENTER}), "ls");
}

TEST(History, blank_lines_are_not_added) {
  Editor ed;
  // The tab arrives as the TAB key, which does nothing without a match function, so the last entry
  // is in effect an empty line.
  ed.Enter({"ls", "", "   ", "\t"});
  EXPECT_EQ(ed.line.GetHistory().GetNumLines(), 1);
  EXPECT_EQ(ed.Read({P, ENTER}), "ls");
}

TEST(History, entered_text_goes_to_the_bottom_slot) {
  Editor ed;
  ed.Enter({"ls"});
  EXPECT_EQ(ed.Read({P, "x", ENTER}), "lsx");
  // The recalled line, left with Enter, is unchanged in its slot.
  History& h = ed.line.GetHistory();
  ASSERT_EQ(h.GetNumLines(), 2);
  h.MoveToBottom();
  EXPECT_EQ(h.GetLine(), "lsx");
  h.UpLine();
  EXPECT_EQ(h.GetLine(), "ls");
}

TEST(History, holds_200_lines_and_199_can_be_recalled) {
  Editor ed;
  std::vector<std::string> lines;
  for (int i = 0; i < 201; i++) lines.push_back("cmd" + std::to_string(i));
  ed.Enter(lines);
  EXPECT_EQ(ed.line.GetHistory().GetNumLines(), 200);
  // While a line is edited its slot is one of the 200.
  EXPECT_EQ(ed.Read({Repeat(P, 300), ENTER}), "cmd2");
  // The 201st line pushed out cmd0, and the slot of the read above pushed out cmd1; Enter then
  // stored cmd2 at the bottom. The slot of this read pushes out the old cmd2, so cmd3 is the
  // oldest, exactly 199 steps up.
  EXPECT_EQ(ed.Read({Repeat(P, 199), ENTER}), "cmd3");
}

// A search starts with the line above the current one, goes up, wraps to the bottom and tries the
// current line last. From ab at the top it passes cur and hits ab2. A miss such as zz leaves the
// position where it was.
TEST(History, search_tests_each_line_once_with_the_current_last) {
  History h(10);
  for (const char* l : {"ab", "x", "ab2", "cur"}) h.AddLine(l);
  h.MoveToBottom();
  EXPECT_TRUE(h.Search("ab"));
  EXPECT_EQ(h.GetLine(), "ab2");
  EXPECT_TRUE(h.Search("ab"));
  EXPECT_EQ(h.GetLine(), "ab");
  EXPECT_TRUE(h.Search("ab"));  // wraps past the bottom
  EXPECT_EQ(h.GetLine(), "ab2");
  EXPECT_FALSE(h.Search("zz"));
  EXPECT_EQ(h.GetLine(), "ab2");
  EXPECT_TRUE(h.Search("ab2"));  // the current line itself, last
  EXPECT_EQ(h.GetLine(), "ab2");
}

TEST(History, delete_of_the_last_line_moves_up) {
  History h(10);
  h.AddLine("a");
  h.AddLine("b");
  h.MoveToBottom();
  // No line follows b, so the position falls back to a, which is then top and bottom at once.
  h.DeleteLine();
  EXPECT_EQ(h.GetNumLines(), 1);
  EXPECT_EQ(h.GetLine(), "a");
  EXPECT_TRUE(h.IsAtTop());
  EXPECT_TRUE(h.IsAtBottom());
}

// Completion with a fixed list of candidates.
std::vector<std::string> candidates;
std::vector<std::pair<std::string, int>> match_calls;
// Returns candidate number state, or an empty string past the end, which tells the editor that the
// series is over. The prefix is recorded but does not filter, so a row may offer any text.
std::string FixedMatch(const std::string& prefix, int state) {
  match_calls.emplace_back(prefix, state);
  return state < static_cast<int>(candidates.size()) ? candidates[state] : std::string();
}

struct CompleteCase {
  const char* name;
  std::vector<std::string> candidates;
  Keys keys;
  std::string line;
  std::vector<std::pair<std::string, int>> calls;
};
void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

class Completion : public testing::TestWithParam<CompleteCase> {};

TEST_P(Completion, tab_replaces_the_word) {
  const CompleteCase& c = GetParam();
  candidates = c.candidates;
  match_calls.clear();
  Editor ed(FixedMatch);
  EXPECT_EQ(ed.Read(c.keys), c.line);
  EXPECT_EQ(match_calls, c.calls);
}

using Calls = std::vector<std::pair<std::string, int>>;
// A series keeps the prefix first typed, not the candidate now shown: al, TAB, TAB asks ("al", 0),
// then ("al", 1), and the empty answer brings al back; one more TAB starts again at 0. In
// other_key_ends_the_series typing x makes the word abx, which becomes the new prefix, and
// candidate ab replaces it. The candidate of 1100 characters exceeds the limit of 1023, so the
// word is removed with nothing in its place.
INSTANTIATE_TEST_SUITE_P(
    Rows, Completion,
    testing::Values(
        CompleteCase{"first_candidate", {"alpha"}, {"p al", TAB, ENTER}, "p alpha", Calls{{"al", 0}}},
        CompleteCase{"next_candidate", {"alpha", "also"}, {"al", TAB, TAB, ENTER}, "also",
                     Calls{{"al", 0}, {"al", 1}}},
        CompleteCase{"no_more_candidates_restores_the_prefix", {"alpha"}, {"al", TAB, TAB, ENTER},
                     "al", Calls{{"al", 0}, {"al", 1}}},
        CompleteCase{"series_starts_over", {"alpha"}, {"al", TAB, TAB, TAB, ENTER}, "alpha",
                     Calls{{"al", 0}, {"al", 1}, {"al", 0}}},
        CompleteCase{"other_key_ends_the_series", {"ab", "cd"}, {"a", TAB, "x", TAB, ENTER}, "ab",
                     Calls{{"a", 0}, {"abx", 0}}},
        CompleteCase{"before_a_delimiter", {"alpha"}, {"f(al)", B, TAB, ENTER}, "f(alpha)",
                     Calls{{"al", 0}}},
        CompleteCase{"mid_word_does_nothing", {"alpha"}, {"alx", B, TAB, ENTER}, "alx", Calls{}},
        CompleteCase{"start_of_line_does_nothing", {"alpha"}, {"al", A, TAB, ENTER}, "al", Calls{}},
        CompleteCase{"after_delimiter_does_nothing", {"alpha"}, {"f(", TAB, ENTER}, "f(", Calls{}},
        CompleteCase{"empty_line_does_nothing", {"alpha"}, {TAB, ENTER}, "", Calls{}},
        CompleteCase{"candidate_that_does_not_fit_erases_the_word",
                     {std::string(1100, 'q')},
                     {"x al", TAB, ENTER},
                     "x ",
                     Calls{{"al", 0}}}),
    [](const testing::TestParamInfo<CompleteCase>& info) { return std::string(info.param.name); });

TEST(Completion, without_match_function_tab_does_nothing) {
  Editor ed(nullptr);
  EXPECT_EQ(ed.Read({"al", TAB, ENTER}), "al");
}

}  // namespace
