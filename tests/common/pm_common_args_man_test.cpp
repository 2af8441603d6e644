// The manual page and the flag table stay in step: every flag, alias and
// variable of the table has its line in the page, and the page lists no
// flag the launcher does not know.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "pm_common_args_table.h"

namespace {

std::string read_file(const char* path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Names as the page's source writes them at the start of a tagged line:
// ".B \-procs", ".B MP_PROCS".
std::set<std::string> tagged_names(const std::string& page)
{
  std::set<std::string> names;
  const std::regex tag(R"(^\.B (\\-[a-z_]+|[A-Z][A-Z_]+)\b)", std::regex::multiline);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    std::string n = (*it)[1];
    if (n.rfind("\\-", 0) == 0)
      n = n.substr(1);
    names.insert(n);
  }
  return names;
}

TEST(ManualPage, ListsEveryFlagAndVariableOfTheTable)
{
  const std::set<std::string> names = tagged_names(read_file(SOURCE_DIR "/rinq/man/rinq.1"));
  ASSERT_FALSE(names.empty());
  std::set<std::string> known = {"-h", "-v"};
  for (int i = 0; i < pm_arg_row_count; ++i) {
    const PmArgRow& r = pm_arg_rows[i];
    for (const char* n : {r.flag, r.alias, r.var}) {
      if (n == nullptr)
        continue;
      known.insert(n);
      EXPECT_EQ(names.count(n), 1u) << n << " has no line in the manual page";
    }
  }
  for (const char* n : {"MP_CHILD", "MP_NOARGLIST", "MP_FENCE"}) {
    known.insert(n);
    EXPECT_EQ(names.count(n), 1u) << n << " has no line in the manual page";
  }
  for (const std::string& n : names)
    if (n[0] == '-') {
      EXPECT_EQ(known.count(n), 1u) << "the manual page lists the unknown flag " << n;
    }
}

} // namespace
