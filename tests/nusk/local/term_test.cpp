// The terminfo parser, the key map and the key decoder, over fed text and
// bytes written into a pipe.
#include "term.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A Term whose capability dump is `dump` (nullptr: none), whose keys come
// from a pipe and whose terminal writes are discarded.
struct FedTerm {
  // keys[0] is the read end the Term takes its keys from. keys[1] is the write end; Decode closes
  // it and sets it to -1 so that the destructor does not close it again.
  int keys[2];
  int devnull;
  std::unique_ptr<Term> term;

  // The stream reads from the local string, and both are gone when this constructor returns, so
  // Term has to take what it needs from the dump while it is being constructed. With an empty dump
  // fmemopen may return null on some C libraries; f is then the same as for no dump, and the tests
  // expect the same table for both.
  explicit FedTerm(const char* dump) {
    EXPECT_EQ(pipe(keys), 0);
    devnull = open("/dev/null", O_WRONLY);
    FILE* f = nullptr;
    std::string text = dump ? dump : "";
    if (dump) f = fmemopen(text.data(), text.size(), "r");
    term = std::make_unique<Term>(keys[0], devnull, f);
    if (f) fclose(f);
  }
  ~FedTerm() {
    // The Term goes first, so that its destructor still finds the descriptors it was given open.
    term.reset();
    close(keys[0]);
    if (keys[1] >= 0) close(keys[1]);
    close(devnull);
  }
  // Writes the bytes, ends the input and decodes every key until its end.
  std::vector<int> Decode(const std::string& bytes) {
    // Nothing reads the pipe until this write returns, so the bytes must fit into the pipe's
    // buffer; a longer input would block here for good.
    EXPECT_EQ(write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the write end closed, a read after the last byte reports the end of input. Left open,
    // the last GetKey would wait for more bytes.
    close(keys[1]);
    keys[1] = -1;
    std::vector<int> got;
    // The bound turns a decoder that never reports the end into a failed comparison instead of an
    // endless loop. The end code itself is part of the returned list.
    for (int i = 0; i < 64; i++) {
      int k = term->GetKey();
      got.push_back(k);
      if (k == KEY_END_OF_INPUT) break;
    }
    return got;
  }
};

// The eleven capabilities and the values expected when the dump yields no string capability. The
// row order is not that of the key codes: insert and delete come before the arrows there, as the
// every_xterm_key row shows.
const char* const XTERM_TABLE[][2] = {
    {"kbs", "\b"},          {"kcuu1", "\033OA"},   {"kcud1", "\033OB"},   {"kcuf1", "\033OC"},
    {"kcub1", "\033OD"},    {"kich1", "\033[2~"},  {"kdch1", "\033[3~"},  {"khome", "\033OH"},
    {"kend", "\033OF"},     {"kpp", "\033[5~"},    {"knp", "\033[6~"},
};

struct ParseCase {
  const char* name;
  const char* dump;
  const char* cap;       // the capability looked at
  const char* expected;  // its value; nullptr: not in the map
};
// GoogleTest finds this by argument type and prints the row's name in a failure, instead of the
// raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class TermInfoParse : public testing::TestWithParam<ParseCase> {};

// A null expected value means the name must be absent from the map, while "" means it must be
// present with an empty value. The two cases differ because known keys missing from a dump are
// still entered.
TEST_P(TermInfoParse, decodes_capability_lines) {
  const ParseCase& c = GetParam();
  FedTerm t(c.dump);
  const auto& caps = t.term->GetTermcap();
  auto it = caps.find(c.cap);
  if (!c.expected) {
    EXPECT_EQ(it, caps.end()) << "value \"" << (it == caps.end() ? "" : it->second) << "\"";
  } else {
    // It has to be fatal, because the next line dereferences the iterator.
    ASSERT_NE(it, caps.end());
    EXPECT_EQ(it->second, c.expected);
  }
}

// A doubled backslash here is one backslash in the dump. ^H and ^h both give 8, and ^? gives 127.
// An escape the parser does not take ends the value at that point, so \177 leaves "" and a\,b
// leaves "a". The kend line in the comment row keeps the xterm table from being used: with it an
// ignored kbs reads as "", without it the table would supply \b, the very value a wrongly parsed
// comment would give.
INSTANTIATE_TEST_SUITE_P(
    Rows, TermInfoParse,
    testing::Values(
        ParseCase{"backslash_E_is_escape", "\tkcuu1=\\EOA,\n", "kcuu1", "\033OA"},
        ParseCase{"caret_letter_is_control", "\tkbs=^H,\n", "kbs", "\b"},
        ParseCase{"caret_lower_case_letter", "\tkbs=^h,\n", "kbs", "\b"},
        ParseCase{"caret_question_mark_is_delete", "\tkbs=^?,\n", "kbs", "\177"},
        ParseCase{"octal_escape_ends_the_value", "\tkbs=\\177,\n", "kbs", ""},
        ParseCase{"escaped_comma_ends_the_value", "\tx1=a\\,b,\n", "x1", "a"},
        ParseCase{"backslash_letters_either_case", "\tx1=\\e\\B\\f\\N\\r\\T,\n", "x1",
                  "\033\b\f\n\r\t"},
        ParseCase{"caret_other_character_ends_the_value", "\tx1=a^[b,\n", "x1", "a"},
        ParseCase{"value_runs_to_the_end_of_the_line", "kend=\\E[4~\n", "kend", "\033[4~"},
        ParseCase{"keypad_transmit_sequence", "\tsmkx=\\E[?1h\\E=,\n", "smkx", "\033[?1h\033="},
        ParseCase{"later_duplicate_replaces", "\tkbs=^H,\n\tkbs=^?,\n", "kbs", "\177"},
        ParseCase{"comment_line_ignored", "#\tkbs=^H from somewhere,\n\tkend=\\EOF,\n", "kbs",
                  ""},
        ParseCase{"header_line_ignored", "screen|VT 100/ANSI X3.64 virtual terminal,\n"
                                         "\tkend=\\EOF,\n",
                  "screen", nullptr},
        ParseCase{"numeric_capability_ignored", "\tcols#80,\n\tkend=\\EOF,\n", "cols", nullptr},
        ParseCase{"boolean_capability_ignored", "\tam,\n\tkend=\\EOF,\n", "am", nullptr}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(TermInfo, empty_dump_uses_the_xterm_table) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile. The third dump has a comment, a header, a number and a flag but no string capability,
  // and so counts as empty.
  for (const char* dump : {static_cast<const char*>(nullptr), "",
                           "#\tcomment only\nxterm|header,\n\tcols#80,\n\tam,\n"}) {
    FedTerm t(dump);
    const auto& caps = t.term->GetTermcap();
    EXPECT_EQ(caps.size(), 11u) << (dump ? dump : "(none)");
    for (const auto& row : XTERM_TABLE) {
      auto it = caps.find(row[0]);
      ASSERT_NE(it, caps.end()) << row[0];
      EXPECT_EQ(it->second, row[1]) << row[0];
    }
  }
}

TEST(TermInfo, missing_capabilities_read_as_empty_sequences) {
  FedTerm t("\tkcuu1=\\EOA,\n");
  const auto& caps = t.term->GetTermcap();
  for (const auto& row : XTERM_TABLE) {
    ASSERT_TRUE(caps.count(row[0])) << row[0];
    if (std::string(row[0]) != "kcuu1") {
      EXPECT_EQ(caps.at(row[0]), "") << row[0];
    }
  }
  // Ten capabilities share the empty sequence; the last assigned keeps it.
  const auto& keys = t.term->GetKeymap();
  // Eleven assignments leave two entries, because the map is keyed by sequence: one for the up
  // arrow, one for the empty sequence.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("\033OA"), KEY_UP);
  EXPECT_EQ(keys.at(""), KEY_PAGE_DOWN);
}

TEST(TermInfo, equal_sequences_keep_the_code_assigned_last) {
  // kbs is assigned first, kcuu1 right after it.
  FedTerm t("\tkbs=\\EOA,\n\tkcuu1=\\EOA,\n");
  EXPECT_EQ(t.term->GetKeymap().at("\033OA"), KEY_UP);
}

struct KeyCase {
  const char* name;
  const char* dump;  // nullptr: the xterm table
  // A std::string rather than a C string, so that a row can hold a NUL byte.
  std::string bytes;
  std::vector<int> keys;  // KEY_END_OF_INPUT follows them
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyDecode : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecode, turns_bytes_into_keys) {
  const KeyCase& c = GetParam();
  FedTerm t(c.dump);
  std::vector<int> expected = c.keys;
  expected.push_back(KEY_END_OF_INPUT);
  EXPECT_EQ(t.Decode(c.bytes), expected);
}

// It differs from the xterm table where the rows below look: backspace is 127 instead of 8, and
// home and end are ESC [1~ and ESC [4~ instead of ESC O H and ESC O F.
const char* const SCREEN_DUMP =
    "#\tReconstructed via infocmp from file: /usr/share/terminfo/s/screen\n"
    "screen|VT 100/ANSI X3.64 virtual terminal,\n"
    "\tam,\n\tcols#80,\n\tkbs=^?,\n\tkcub1=\\EOD,\n\tkcud1=\\EOB,\n\tkcuf1=\\EOC,\n"
    "\tkcuu1=\\EOA,\n\tkdch1=\\E[3~,\n\tkend=\\E[4~,\n\tkhome=\\E[1~,\n\tkich1=\\E[2~,\n"
    "\tknp=\\E[6~,\n\tkpp=\\E[5~,\n\trmkx=\\E[?1l\\E>,\n\tsmkx=\\E[?1h\\E=,\n";

// Bytes are read while they are still the start of a known sequence; on a mismatch the first
// byte's value is returned and the others read so far are lost. For ESC [1;5C, ESC [ could still
// become a known key but ESC [1 cannot, so three bytes yield KEY_ESCAPE and ; 5 C follow as plain
// keys. The literal codes 300 to 310 pin the numbering. The NUL row needs its explicit length, or
// the string would be empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyDecode,
    testing::Values(
        KeyCase{"cursor_up", nullptr, "\033OA", {KEY_UP}},
        KeyCase{"delete", nullptr, "\033[3~", {KEY_DELETE}},
        KeyCase{"every_xterm_key", nullptr,
                "\b\033[2~\033[3~\033OA\033OB\033OC\033OD\033OH\033OF\033[5~\033[6~",
                {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310}},
        KeyCase{"unknown_sequence_drops_the_bytes_read",
                nullptr,
                "\033[1;5C",
                {KEY_ESCAPE, ';', '5', 'C'}},
        KeyCase{"escape_then_plain_byte_is_swallowed", nullptr, "\033x", {KEY_ESCAPE}},
        KeyCase{"lone_escape_at_end_of_input", nullptr, "\033", {KEY_ESCAPE}},
        KeyCase{"plain_byte", nullptr, "a", {'a'}},
        KeyCase{"nul_byte_matches_no_empty_sequence", "\tkcuu1=\\EOA,\n", std::string("\0", 1),
                {0}},
        KeyCase{"high_bytes_are_unsigned", nullptr, "\xc3\xa9", {0xc3, 0xa9}},
        KeyCase{"delete_byte_is_plain_with_the_xterm_table", nullptr, "\177", {127}},
        KeyCase{"screen_description_keys", SCREEN_DUMP, "\177\033[1~\033[4~\033OA",
                {KEY_BACKSPACE, KEY_HOME, KEY_END, KEY_UP}},
        KeyCase{"screen_description_lacks_normal_mode_arrows", SCREEN_DUMP, "\033[A",
                {KEY_ESCAPE}},
        // A 20-byte sequence: 16 matching bytes give the first one's value,
        // and the 17th starts the next key.
        KeyCase{"sixteen_bytes_at_most", "\tkbs=aaaaaaaaaaaaaaaaaaaa,\n",
                std::string(17, 'a'), {'a', 'a'}}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Three bytes make the arrow, one the q and four the page key. Reading a byte too many would lose
// the q or the second escape.
TEST(KeyDecode, complete_key_consumes_exactly_its_bytes) {
  FedTerm t(nullptr);
  EXPECT_EQ(t.Decode("\033OAq\033[5~"), (std::vector<int>{KEY_UP, 'q', KEY_PAGE_UP,
                                                         KEY_END_OF_INPUT}));
}

TEST(KeyDecode, end_of_input_is_reported_again) {
  FedTerm t(nullptr);
  t.Decode("");
  EXPECT_EQ(t.term->GetKey(), KEY_END_OF_INPUT);
}

// A signal handler gets no user argument, so the Term is reached through this global. It has to be
// set before the handler is installed.
Term* woken_term = nullptr;
void WakeOnAlarm(int) { woken_term->Wake(); }

TEST(KeyDecode, wake_from_a_signal_handler_ends_a_blocked_read) {
  FedTerm t(nullptr);
  woken_term = t.term.get();
  struct sigaction sa {}, old {};
  sa.sa_handler = WakeOnAlarm;
  // With this flag a plain read() resumes after the handler instead of failing with EINTR, so the
  // return of GetKey has to come from Wake and not from the interruption alone.
  sa.sa_flags = SA_RESTART;  // as the console installs its handlers
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

  // Should the wake fail, a key written after the bound ends the read.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread fallback([&] {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a wake-up without cause and the case that done is set before this
    // thread starts to wait. After 20 s the x makes GetKey return, and the comparison with
    // KEY_WOKEN fails instead of the test hanging.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
      EXPECT_EQ(write(t.keys[1], "x", 1), 1);
    }
  });
  // The interval stays zero, so the alarm fires once, after 50 ms. It is sent to the process, so
  // the handler may also run on the fallback thread.
  struct itimerval timer {};
  timer.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  int key = t.term->GetKey();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  // The thread uses t, m, cv and done by reference, so it must end before they go out of scope.
  fallback.join();
  sigaction(SIGALRM, &old, nullptr);

  EXPECT_EQ(key, KEY_WOKEN);
  // Pending bytes do not undo it.
  EXPECT_EQ(write(t.keys[1], "y", 1), 1);
  EXPECT_EQ(t.term->GetKey(), KEY_WOKEN);
}

}  // namespace
