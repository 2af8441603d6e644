/*
 * Checks sets of integers kept as sorted half-open ranges, from the arithmetic on one range up to
 * named sets and their form on the wire. Many cases are table rows: a set is built from literal
 * ranges, edited once, and compared as text such as [0,4)[5,7) with the expected set. A randomised
 * run repeats the edits against a std::set and checks the range invariant after each step.
 * Expected assertion failures run as death tests.
 */
#include "group.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "wire_fixture.h"

namespace {

// Broken invariants are assertions; a build without them has nothing to show.
#ifdef NDEBUG
#define SKIP_WITHOUT_ASSERTIONS() GTEST_SKIP() << "assertions are compiled out"
#else
// The empty form is still a statement that takes a semicolon. The other form returns from the test
// at once, so checks placed before it still run.
#define SKIP_WITHOUT_ASSERTIONS() (void)0
#endif

// Sorted, none empty, and a non-member between any two neighbours.
bool Normalised(const Group& g) {
  for (size_t i = 0; i < g.rangeList.size(); ++i) {
    if (g.rangeList[i].first >= g.rangeList[i].last)
      return false;
    // Using >= also rejects neighbours that merely touch: [0,2)[2,4) fails because 2 >= 2.
    if (i > 0 && g.rangeList[i - 1].last >= g.rangeList[i].first)
      return false;
  }
  return true;
}

template <class F> std::string Stdout(F f) {
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Each flag is the expected answer of a asked about b, so swapping the two is a different case.
// For example, splits means that a lies strictly inside b, as [3,5) does in [0,10).
struct PredicateCase {
  Range a, b;
  bool intersects, touches, isBefore, isAfter, contains, splits;
};

TEST(Range, PredicatesFollowTheirDefinitions) {
  // Adjacent ranges separate two ideas: [0,3) and [3,5) share no member, so they do not intersect,
  // yet they touch because the end 3 equals the start 3.
  const PredicateCase cases[] = {
      {{0, 3}, {3, 5}, false, true, true, false, false, false},   // adjacent
      {{3, 5}, {0, 3}, false, true, false, true, false, false},
      {{0, 3}, {4, 5}, false, false, true, false, false, false},  // gap
      {{0, 5}, {3, 8}, true, true, false, false, false, false},   // overlap
      {{0, 10}, {3, 5}, true, true, false, false, true, false},   // contains
      {{3, 5}, {0, 10}, true, true, false, false, false, true},   // strictly inside
      {{0, 5}, {0, 5}, true, true, false, false, true, false},    // equal
      {{0, 5}, {0, 3}, true, true, false, false, true, false},    // shared start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a.first) + "," + std::to_string(c.a.last) + " vs " +
                 std::to_string(c.b.first) + "," + std::to_string(c.b.last));
    EXPECT_EQ(c.a.Intersects(c.b), c.intersects);
    EXPECT_EQ(c.a.Touches(c.b), c.touches);
    EXPECT_EQ(c.a.IsBefore(c.b), c.isBefore);
    EXPECT_EQ(c.a.IsAfter(c.b), c.isAfter);
    EXPECT_EQ(c.a.Contains(c.b), c.contains);
    EXPECT_EQ(c.a.Splits(c.b), c.splits);
  }
}

TEST(Range, UnionAndDifference) {
  EXPECT_EQ(Range(0, 3).Union(Range(3, 5)), Range(0, 5));
  EXPECT_EQ(Range(4, 9).Union(Range(0, 5)), Range(0, 9));
  // Each difference here leaves a single range, since one Range cannot hold two pieces. [7,10)
  // minus [3,8) loses only 7 and becomes [8,10).
  struct {
    Range a, b, expected;
  } cases[] = {
      {{0, 5}, {7, 9}, {0, 5}},  // no intersection: unchanged
      {{0, 5}, {3, 8}, {0, 3}},  // cut at the end (the argument reaches past it)
      {{7, 10}, {3, 8}, {8, 10}}, // cut at the start
      {{0, 5}, {0, 2}, {2, 5}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a.Difference(c.b), c.expected);
  EXPECT_NE(Range(0, 1), Range(0, 2));
  EXPECT_EQ(Range(), Range(0, 0));
}

TEST(RangeDeathTest, BrokenInvariantsAbort) {
  SKIP_WITHOUT_ASSERTIONS();
  // The pattern is matched against the abort output, so it relies on the predicate's name
  // appearing there. The second case would leave two pieces, [0,3) and [5,10); the third would
  // leave nothing.
  EXPECT_DEATH(Range(0, 3).Union(Range(5, 7)), "Touches");
  EXPECT_DEATH(Range(0, 10).Difference(Range(3, 5)), "Splits");
  EXPECT_DEATH(Range(3, 5).Difference(Range(0, 10)), "Contains");
}

TEST(Range, ShowPrintsTheLastMember) {
  // The stored end is exclusive but the printed one is inclusive, and a single member is shown
  // without a colon.
  EXPECT_EQ(Stdout([] { Range(0, 4).Show(); }), "0:3");
  EXPECT_EQ(Stdout([] { Range(5, 6).Show(); }), "5");
}

struct EditCase {
  const char* what;
  std::vector<Range> start;
  Range r;
  std::vector<Range> expected;
};

TEST(Group, AddKeepsRangesMergedAndSorted) {
  const EditCase cases[] = {
      {"extend the first range", {{0, 3}, {5, 7}}, {3, 4}, {{0, 4}, {5, 7}}},
      {"close the gap", {{0, 4}, {5, 7}}, {4, 5}, {{0, 7}}},
      {"fast path appends", {{0, 4}}, {10, 12}, {{0, 4}, {10, 12}}},
      {"swallow every range", {{0, 4}, {5, 7}, {10, 12}}, {2, 20}, {{0, 20}}},
      {"into an empty group", {}, {3, 4}, {{3, 4}}},
      {"insert before", {{5, 7}}, {0, 2}, {{0, 2}, {5, 7}}},
      {"insert between", {{0, 2}, {8, 9}}, {4, 5}, {{0, 2}, {4, 5}, {8, 9}}},
      {"touch the last from before", {{0, 2}, {8, 9}}, {5, 8}, {{0, 2}, {5, 9}}},
      {"already a member", {{0, 5}}, {1, 3}, {{0, 5}}},
      {"empty range changes nothing", {{0, 2}}, {4, 4}, {{0, 2}}},
      {"reversed range changes nothing", {{0, 2}}, {6, 4}, {{0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Group g = Of(c.start);
    g.Add(c.r);
    EXPECT_EQ(Ranges(g), Ranges(Of(c.expected)));
  }
  Group g = Of({{0, 3}, {5, 7}});
  g.Add(3);
  EXPECT_EQ(Ranges(g), "[0,4)[5,7)");
  // 4 is the only number missing between [0,4) and [5,7), so adding it joins both.
  g.Add(4);
  EXPECT_EQ(Ranges(g), "[0,7)");
}

TEST(Group, AddReturnsThePositionOfTheGrownRange) {
  Group g = Of({{0, 2}, {5, 7}, {10, 12}});
  range_iterator at = g.Add(Range(7, 9));
  EXPECT_EQ(*at, Range(5, 9));
  // The returned position is passed to the next edit and then replaced, because joining [5,9),
  // [9,10) and [10,12) removes an entry from the list.
  at = g.Add(Range(9, 10), at);
  EXPECT_EQ(*at, Range(5, 12));
  EXPECT_EQ(Ranges(g), "[0,2)[5,12)");
}

TEST(Group, DeleteRemovesMembers) {
  // A delete can grow or shrink the list: removing [2,3) from [0,5) makes two entries out of one,
  // while [3,7) drops the entry [4,6) completely.
  const EditCase cases[] = {
      {"split one range", {{0, 5}}, {2, 3}, {{0, 2}, {3, 5}}},
      {"across two ranges", {{0, 5}, {7, 10}}, {3, 8}, {{0, 3}, {8, 10}}},
      {"everything", {{0, 5}, {7, 10}}, {0, 10}, {}},
      {"in the gap", {{0, 5}, {7, 10}}, {5, 7}, {{0, 5}, {7, 10}}},
      {"the front", {{0, 5}}, {0, 2}, {{2, 5}}},
      {"the end", {{0, 5}}, {3, 5}, {{0, 3}}},
      {"past the end", {{0, 5}}, {8, 9}, {{0, 5}}},
      {"a whole middle range", {{0, 2}, {4, 6}, {8, 9}}, {3, 7}, {{0, 2}, {8, 9}}},
      {"empty range changes nothing", {{0, 5}}, {2, 2}, {{0, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Group g = Of(c.start);
    g.Delete(c.r);
    EXPECT_EQ(Ranges(g), Ranges(Of(c.expected)));
  }
}

TEST(Group, GroupOperationsAcceptTheGroupItself) {
  Group g = Of({{0, 2}, {5, 7}});
  // Source and target are the same object here, so the operation has to cope with its argument
  // being the list it edits.
  g.Add(g);
  EXPECT_EQ(Ranges(g), "[0,2)[5,7)");
  Group other = Of({{1, 6}, {9, 10}});
  g.Add(other);
  EXPECT_EQ(Ranges(g), "[0,7)[9,10)");
  g.Delete(Of({{0, 1}, {3, 4}, {9, 10}}));
  EXPECT_EQ(Ranges(g), "[1,3)[4,7)");
  g.Delete(g);
  EXPECT_TRUE(g.empty());
}

// The strongest single check: random edits against a plain set of numbers.
TEST(Group, RandomEditsMatchASetModel) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    Group g;
    std::set<int> model;
    for (int step = 0; step < 40; ++step) {
      // b is at least a + 1, so the range is never empty. The highest values are a = 39, b = 47, c
      // = 52 and d = 57, so the largest member is 56 and the membership loop up to 59 covers them
      // all.
      int a = random() % 40, b = a + 1 + random() % 8;
      // 0 adds a range, 1 deletes one, 2 adds a group and 3 deletes a group.
      int kind = random() % 4;
      Group other;
      if (kind == 0) {
        g.Add(Range(a, b));
        for (int i = a; i < b; ++i)
          model.insert(i);
      } else if (kind == 1) {
        g.Delete(Range(a, b));
        for (int i = a; i < b; ++i)
          model.erase(i);
      } else {
        // A second group of two ranges, added or removed in one pass.
        int c = b + 1 + random() % 5, d = c + 1 + random() % 5;
        // c is at least b + 1, which leaves a gap that keeps the two ranges separate.
        other = Of({{a, b}, {c, d}});
        for (int i : {a, c})
          for (int j = i; j < (i == a ? b : d); ++j)
            kind == 2 ? (void)model.insert(j) : (void)model.erase(j);
        kind == 2 ? g.Add(other) : g.Delete(other);
      }
      ASSERT_TRUE(Normalised(g)) << Ranges(g);
      std::vector<int> members;
      for (Group::iterator i = g.begin(); i != g.end(); i++)
        members.push_back(*i);
      ASSERT_EQ(members, std::vector<int>(model.begin(), model.end())) << Ranges(g);
      for (int c = 0; c < 60; ++c)
        ASSERT_EQ(g.HasMember(c), model.count(c) == 1) << c;
    }
  }
}

TEST(Group, IndexCountsEarlierMembers) {
  Group g = Of({{0, 3}, {5, 9}});
  // Three members of [0,3) plus 5 and 6 come before 7, hence 5.
  EXPECT_EQ(g.Index(7), 5);
  EXPECT_EQ(g.Index(0), 0);
  EXPECT_EQ(g.Index(5), 3);
  // Placed after the plain checks so that those run without assertions too. Below, 4 lies in the
  // gap and 9 is one past the last member.
  SKIP_WITHOUT_ASSERTIONS();
  EXPECT_DEATH(g.Index(4), "Should have found index");
  EXPECT_DEATH(g.Index(9), "Should have found index");
}

TEST(Group, IteratorWalksMembersThenEnds) {
  Group g = Of({{0, 2}, {5, 6}});
  Group::iterator i = g.begin();
  std::vector<int> seen;
  for (; i != g.end(); i++)
    seen.push_back(*i);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 5}));
  EXPECT_EQ(*i, -1);
  // A loop has to read *i before stepping, because *(i++) would miss the first member.
  Group::iterator j = g.begin();
  EXPECT_EQ(*(j++), 1);  // the result is the advanced iterator
  Group empty;
  EXPECT_EQ(*empty.begin(), -1);
  EXPECT_TRUE(empty.begin() == empty.end());
}

TEST(Group, ConstructorsAndEquality) {
  EXPECT_EQ(Ranges(Group(4)), "[4,5)");
  EXPECT_EQ(Ranges(Group(Range(2, 6))), "[2,6)");
  EXPECT_TRUE(Group(Range(2, 3)) == Group(2));
  EXPECT_FALSE(Group(Range(2, 4)) == Group(2));
  Group g(Range(0, 4));
  g.Clear();
  EXPECT_TRUE(g.empty());
}

TEST(Group, ShowWithAndWithoutName) {
  Group g = Of({{0, 4}, {5, 6}});
  // The named form ends in a newline; the unnamed form leaves a blank after each range and no
  // newline.
  EXPECT_EQ(Stdout([&] { g.Show("g"); }), "g:  0:3 5\n");
  EXPECT_EQ(Stdout([&] { g.Show(); }), "0:3 5 ");
  EXPECT_EQ(Stdout([] { Group().Show("e"); }), "e: \n");
}

TEST(GroupList, FindGroupByNameOrNumber) {
  GroupList groups;
  // Numbers are checked against this entry: 3 is a member of [0,8), but 300 is not and yields
  // nullptr. Trailing text is ignored, so 3x finds 3 while 12x fails because 12 is not a member.
  groups["all"] = Group(Range(0, 8));
  groups["odd"] = Of({{1, 2}, {3, 4}});
  struct {
    const char* name;
    const char* expected;  // nullptr: not found
  } cases[] = {
      {"3", "[3,4)"},      {"300", nullptr}, {"12x", nullptr}, {"3x", "[3,4)"},
      {"all", "[0,8)"},    {"odd", "[1,2)[3,4)"}, {"nope", nullptr}, {"", nullptr},
      {"99999999999999999999", nullptr},  // too large for an int: no client
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group* g = groups.FindGroup(c.name);
    if (!c.expected) {
      EXPECT_EQ(g, nullptr);
      continue;
    }
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Ranges(*g), c.expected);
  }
  EXPECT_EQ(groups.FindGroup("all"), &groups.find("all")->second);
  // A number is handed out in the one shared group, overwritten by the next.
  Group* three = groups.FindGroup("3");
  groups.FindGroup("5");
  EXPECT_EQ(Ranges(*three), "[5,6)");
}

TEST(GroupList, IndexOperatorFindsOrCreates) {
  GroupList groups;
  EXPECT_EQ(Ranges(groups.singleClient), "[0,1)");
  groups["all"] = Group(Range(0, 4));
  // A number gives the shared group, which needs the "all" entry set above, whereas an unknown
  // name creates an empty entry.
  EXPECT_EQ(&groups["2"], &groups.singleClient);
  EXPECT_TRUE(groups["fresh"].empty());
  EXPECT_EQ(groups.count("fresh"), 1u);
}

TEST(GroupListDeathTest, NumberLookupNeedsAll) {
  SKIP_WITHOUT_ASSERTIONS();
  GroupList groups;
  EXPECT_DEATH(groups.FindGroup("1"), "allGroup != end");
}

TEST(GroupList, ShowAllAndShowGroup) {
  GroupList groups;
  groups["b"] = Group(Range(0, 2));
  groups["a"] = Group(3);
  EXPECT_EQ(Stdout([&] { groups.ShowAll(); }), "a:  3\nb:  0:1\n");
  EXPECT_EQ(Stdout([&] { groups.ShowGroup("b"); }), "b:  0:1\n");
  EXPECT_EQ(Stdout([&] { groups.ShowGroup("z"); }), "Group 'z' doesn't exist.\n");
}

TEST(GroupWire, CountThenRangesRoundTrip) {
  struct {
    std::vector<Range> ranges;
  } cases[] = {{{}}, {{{0, 8}}}, {{{0, 3}, {5, 9}, {100, 1000000}}}};
  for (auto& c : cases) {
    SCOPED_TRACE(Ranges(Of(c.ranges)));
    Connection wire;
    Group sent = Of(c.ranges);
    *wire.out << sent << endl;
    // The wire form is the number of ranges, then first and last of each with last still
    // exclusive: [0,8) is sent as 1, 0, 8.
    std::string expected = Int(static_cast<int>(c.ranges.size()));
    for (const Range& r : c.ranges)
      expected += Int(r.first) + Int(r.last);
    EXPECT_EQ(wire.Sent(), expected + "\n");
    Group received = Of({{40, 50}});  // the reader empties the group first
    *wire.in >> received >> endl;
    EXPECT_EQ(Ranges(received), Ranges(sent));
  }
  Connection wire;
  Range r(-3, 7);
  *wire.out << r << endl;
  EXPECT_EQ(wire.Sent(), Int(-3) + Int(7) + "\n");
  Range back;
  *wire.in >> back >> endl;
  EXPECT_EQ(back, r);
}

TEST(GroupWire, TouchingRangesStayApartUntilAnEditPassesThem) {
  Connection wire;
  // The reader stores ranges as they arrive, so touching ones are not joined on input.
  wire.Peer(Int(2) + Int(0) + Int(2) + Int(2) + Int(4) + "\n");
  Group g;
  *wire.in >> g >> endl;
  EXPECT_EQ(Ranges(g), "[0,2)[2,4)");
  // [1,2) is already a member, but the edit still joins the two ranges it passes.
  g.Add(Range(1, 2));
  EXPECT_EQ(Ranges(g), "[0,4)");
}

}  // namespace
