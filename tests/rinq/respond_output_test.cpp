// Task output buffering and labels, fed as bytes: what comes out on each
// stream after the feed and after the end of the step, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "pm_respond_output.h"

namespace {

struct Capture final : OutputSink {
  std::string out, err;
  std::vector<size_t> writes; // sizes of the standard-output writes
  void write(int stream, const char* bytes, size_t length) override
  {
    (stream == 1 ? out : err).append(bytes, length);
    if (stream == 1)
      writes.push_back(length);
  }
};

struct Chunk {
  int task;
  int stream;
  std::string bytes;
};

std::string bytes_of(char c, size_t n) { return std::string(n, c); }

struct Case {
  const char* name;
  int mode;
  bool labels;
  int tasks;
  std::vector<Chunk> feed;
  std::string out_now;   // standard output right after the feed
  std::string out_end;   // ... and after the end of the step
  std::string err_end{}; // standard error after the end of the step
};

std::string run(const Case& c, Capture& cap, std::string* now)
{
  OutputBuffers b;
  b.init(c.tasks, c.labels, &cap);
  for (const Chunk& ch : c.feed)
    EXPECT_EQ(b.feed(ch.stream, ch.stream == 2 ? PM_IO_UNORDERED : c.mode, ch.task, ch.bytes.data(),
                     ch.bytes.size()),
              OutputBuffers::ok);
  *now = cap.out;
  b.flush_stream(1);
  b.flush_stream(2);
  b.release();
  return cap.out;
}

TEST(OutputBuffers, BytesByModeAndLabel)
{
  const std::string x10000 = bytes_of('x', 10000);
  const std::string nul("a\0b\n", 4);
  const Case cases[] = {
      {"unordered, labels: partial lines of two tasks come out whole, in completion order",
       PM_IO_UNORDERED, true, 2,
       {{0, 1, "ab"}, {1, 1, "12"}, {1, 1, "3\nx"}, {0, 1, "c\n"}},
       "   1:123\n   0:abc\n", "   1:123\n   0:abc\n   1:x"},
      {"unordered, no labels", PM_IO_UNORDERED, false, 2,
       {{0, 1, "ab"}, {1, 1, "12\n"}, {0, 1, "c\nd"}}, "12\nabc\n", "12\nabc\nd"},
      {"unordered: a line longer than the buffer is written at 8191 bytes, its rest unlabelled",
       PM_IO_UNORDERED, true, 1, {{0, 1, x10000}}, "   0:" + bytes_of('x', 8186),
       "   0:" + x10000},
      {"ordered: nothing before the end, then task order; the partial last line stays as it is",
       PM_IO_ORDERED, true, 3,
       {{2, 1, "c1\n"}, {0, 1, "a1\na2"}, {1, 1, "b1\n"}, {2, 1, "c2\n"}}, "",
       "   0:a1\n   0:a2   1:b1\n   2:c1\n   2:c2\n"},
      {"ordered: a full buffer writes every task out with a newline added and relabels",
       PM_IO_ORDERED, true, 2, {{1, 1, "b\n"}, {0, 1, x10000}},
       "   0:" + bytes_of('x', 8185) + "\n   1:b\n",
       "   0:" + bytes_of('x', 8185) + "\n   1:b\n   0:" + bytes_of('x', 1815)},
      {"single task 1: the others' standard output is dropped, all standard error shown", 1, true,
       3,
       {{0, 1, "a\n"}, {1, 1, "b\n"}, {2, 1, "c\n"}, {0, 2, "e0\n"}, {2, 2, "e2\n"}}, "   1:b\n",
       "   1:b\n", "   0:e0\n   2:e2\n"},
      {"labels of a job of 10000 tasks take four columns", PM_IO_UNORDERED, true, 10000,
       {{9999, 1, "z\n"}}, "9999:z\n", "9999:z\n"},
      {"labels of a job of 10001 tasks take five columns", PM_IO_UNORDERED, true, 10001,
       {{7, 1, "z\n"}}, "    7:z\n", "    7:z\n"},
      {"NUL bytes are kept", PM_IO_UNORDERED, false, 1, {{0, 1, nul}}, nul, nul},
      {"standard error is labelled and unordered too", PM_IO_ORDERED, true, 2,
       {{1, 2, "oops"}, {0, 2, "e\n"}}, "", "", "   0:e\n   1:oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    std::string now;
    EXPECT_EQ(run(c, cap, &now), c.out_end);
    EXPECT_EQ(now, c.out_now);
    EXPECT_EQ(cap.err, c.err_end);
  }
}

TEST(OutputBuffers, LongLineWithoutNewlineIsWrittenAtTheUnorderedLimit)
{
  Capture cap;
  OutputBuffers b;
  b.init(1, true, &cap);
  const std::string x = bytes_of('x', 10000);
  b.feed(1, PM_IO_UNORDERED, 0, x.data(), x.size());
  ASSERT_EQ(cap.writes, std::vector<size_t>{8191});
  b.flush_stream(1);
  EXPECT_EQ(cap.writes, (std::vector<size_t>{8191, 10005 - 8191}));
}

// Feeds every task's text in interleaved pieces of `piece` bytes, task t
// giving rate[t] pieces a round (so buffers fill at different times).
void feed_interleaved(OutputBuffers& b, int mode, const std::vector<std::string>& text,
                      size_t piece, const std::vector<int>& rate)
{
  std::vector<size_t> at(text.size(), 0);
  for (bool more = true; more;) {
    more = false;
    for (size_t t = 0; t < text.size(); ++t)
      for (int k = 0; k < rate[t] && at[t] < text[t].size(); ++k) {
        const size_t n = std::min(piece, text[t].size() - at[t]);
        const int task = static_cast<int>(t);
        EXPECT_EQ(b.feed(1, mode, task, text[t].data() + at[t], n), OutputBuffers::ok);
        at[t] += n;
        more = true;
      }
  }
}

// Each task's lines of labelled output (label taken off), in order; every
// line must begin with the label of a task below `tasks` and be whole.
std::vector<std::string> by_label(const std::string& out, size_t tasks)
{
  std::vector<std::string> got(tasks);
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "a last line without its end";
    if (nl == std::string::npos)
      break;
    const size_t t = static_cast<size_t>(out[pos + 3] - '0');
    EXPECT_LT(t, tasks) << out.substr(pos, nl - pos);
    EXPECT_EQ(out.substr(pos, 5), "   " + std::to_string(t) + ":") << out.substr(pos, nl - pos);
    if (t < tasks)
      got[t] += out.substr(pos + 5, nl + 1 - pos - 5);
    pos = nl + 1;
  }
  return got;
}

// Lines of several tasks fed in small interleaved pieces: every line comes
// out whole behind its own label, whatever the cut points.
TEST(OutputBuffers, LinesOfSeveralTasksAreNeverMixedInsideALine)
{
  for (size_t piece : {1, 3, 7, 64}) {
    SCOPED_TRACE(piece);
    Capture cap;
    OutputBuffers b;
    b.init(3, true, &cap);
    std::vector<std::string> text(3);
    for (int t = 0; t < 3; ++t)
      for (int l = 0; l < 20; ++l)
        text[static_cast<size_t>(t)] += "task" + std::to_string(t) + "-line" + std::to_string(l) +
                                         bytes_of('.', static_cast<size_t>(l * 7 + t)) + "\n";
    feed_interleaved(b, PM_IO_UNORDERED, text, piece, {1, 1, 1});
    b.flush_stream(1);
    EXPECT_EQ(by_label(cap.out, 3), text);
  }
}

// Ordered output written out because one task's buffer is full: every
// task's complete lines go, each task's unfinished line stays whole behind
// its one label, whatever the cut points of the pieces (the lines of 64
// bytes once crossed the point where a buffer is written out).
TEST(OutputBuffers, OrderedLinesAreNeverCutWhereTheBuffersAreWrittenOut)
{
  for (size_t piece : {1, 7, 64, 5000}) {
    SCOPED_TRACE(piece);
    Capture cap;
    OutputBuffers b;
    b.init(3, true, &cap);
    std::vector<std::string> text(3);
    for (int t = 0; t < 3; ++t)
      for (int l = 0; l < 400; ++l) {
        char line[80];
        snprintf(line, sizeof line, "%d%062d\n", t, l);
        text[static_cast<size_t>(t)] += line;
      }
    feed_interleaved(b, PM_IO_ORDERED, text, piece, {1, 1, 2});
    EXPECT_GT(cap.out.size(), 0u) << "full buffers were written out before the end";
    b.flush_stream(1);
    EXPECT_EQ(by_label(cap.out, 3), text);
  }
}

// A task's unfinished line without a newline anywhere in its buffer is left
// as it is when another task's full buffer is written out; only the buffer
// that passed the limit is cut when it holds no newline at all.
TEST(OutputBuffers, OrderedBufferWithoutANewlineIsCutOnlyWhenItIsTheFullOne)
{
  Capture cap;
  OutputBuffers b;
  b.init(2, true, &cap);
  const std::string part = bytes_of('p', 100);
  b.feed(1, PM_IO_ORDERED, 1, part.data(), part.size());
  const std::string lines = bytes_of('a', 99) + "\n";
  for (int i = 0; i < 78; ++i) // 78 labelled lines of 105 bytes pass 8189
    b.feed(1, PM_IO_ORDERED, 0, lines.data(), lines.size());
  std::string want;
  for (int i = 0; i < 78; ++i)
    want += "   0:" + lines;
  EXPECT_EQ(cap.out, want) << "task 1's unfinished line stays in its buffer";
  b.feed(1, PM_IO_ORDERED, 1, "q\n", 2);
  const std::string x = bytes_of('x', 9000);
  b.feed(1, PM_IO_ORDERED, 0, x.data(), x.size());
  b.flush_stream(1);
  EXPECT_EQ(cap.out, want + "   0:" + bytes_of('x', 8185) + "\n   1:" + part + "q\n   0:" +
                         bytes_of('x', 9000 - 8185));
}

// Standard input read mid-line marks every stream at line start: the next
// byte gets a label although its line had begun.
TEST(OutputBuffers, InputReadMidLineLabelsTheNextByte)
{
  Capture cap;
  OutputBuffers b;
  b.init(1, true, &cap);
  b.feed(1, PM_IO_UNORDERED, 0, "ab", 2);
  b.mark_line_start();
  b.feed(1, PM_IO_UNORDERED, 0, "cd\n", 3);
  EXPECT_EQ(cap.out, "   0:ab   0:cd\n");
}

// The label fits at every threshold: a buffer filled to just below each
// limit takes a label, its byte and an added newline (checked by the
// sanitizers), and the output stays as the thresholds give it.
TEST(OutputBuffers, LabelBufferHasRoomAtEveryThreshold)
{
  for (int mode : {PM_IO_UNORDERED, PM_IO_ORDERED}) {
    // (Ordered lines of more than 8189 bytes are cut, see above.)
    for (int fill = 8180; fill <= (mode == PM_IO_ORDERED ? 8189 : 8191); ++fill) {
      SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(fill));
      Capture cap;
      OutputBuffers b;
      b.init(10001, true, &cap); // the longer label
      const std::string x = bytes_of('x', static_cast<size_t>(fill - 6)) + "\n";
      b.feed(1, mode, 10000, x.data(), x.size());
      b.feed(1, mode, 10000, "yz", 2);
      b.flush_stream(1);
      const std::string want = "10000:" + bytes_of('x', static_cast<size_t>(fill - 6)) + "\n";
      ASSERT_TRUE(cap.out.compare(0, want.size(), want) == 0);
      // When the label and the bytes take an ordered buffer past its limit,
      // the complete line is written out and the unfinished one stays whole.
      const std::string tail = "10000:yz";
      EXPECT_EQ(cap.out.substr(cap.out.size() - tail.size()), tail);
      EXPECT_EQ(cap.out.size(), want.size() + tail.size());
    }
  }
}

TEST(OutputBuffers, AModeOfNoKindIsRefused)
{
  Capture cap;
  OutputBuffers b;
  b.init(2, false, &cap);
  EXPECT_EQ(b.feed(1, -1, 0, "a", 1), OutputBuffers::bad_mode);
  EXPECT_EQ(b.feed(1, 2, 0, "a", 1), OutputBuffers::bad_mode); // no such task
  EXPECT_EQ(b.feed(1, 1, 0, "a", 1), OutputBuffers::ok);       // dropped
  EXPECT_EQ(cap.out, "");
}

} // namespace
