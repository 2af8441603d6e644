// The flag parser through the built launcher: a bad flag or variable ends
// the run with status 255 after every message, a fatal one with status 1,
// and a sole -v with status 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pm_common_args_harness.h"

namespace {

struct RinqCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::vector<int> msgs; // message numbers, in order
};

const RinqCase rinq_cases[] = {
    {"errors_end_with_255", {"prog", "-procs", "0", "-labelio", "y"}, {}, 255, {72, 136}},
    {"variable_error_ends_with_255", {"prog"}, {"MP_TIMEOUT=0"}, 255, {309}},
    {"fatal_flag_ends_with_1", {"prog", "-clock_source", "foo", "-procs", "0"}, {}, 1, {309}},
    {"fatal_variable_ends_with_1", {"prog"}, {"MP_COREFILE_FORMAT=x"}, 1, {20}},
    {"sole_v_ends_with_0", {"-v"}, {}, 0, {}},
};

void PrintTo(const RinqCase& c, std::ostream* os) { *os << c.name; }

class RinqFlags : public testing::TestWithParam<RinqCase> {};

TEST_P(RinqFlags, Row)
{
  const RinqCase& c = GetParam();
  std::vector<std::string> env = {"NLSPATH=" CATALOG_DIR "/%N", "LANG=C", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), c.env.begin(), c.env.end());
  const ChildResult r = run_program(RINQ_BIN, c.args, env);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::vector<int> got;
  for (const ParsedMsg& m : parse_harness::messages_of(r.err))
    if (m.number > 0)
      got.push_back(m.number);
  EXPECT_EQ(got, c.msgs) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Launcher, RinqFlags, testing::ValuesIn(rinq_cases),
                         [](const testing::TestParamInfo<RinqCase>& i) { return i.param.name; });

} // namespace
