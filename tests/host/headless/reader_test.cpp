// The headless host's request lines: a line over the cap is refused without
// being held, and reading goes on with the next line.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/headless/headless.hpp"

namespace {

using host::headless::LineRead;
using host::headless::read_request_line;

struct Got {
  LineRead kind;
  std::string line;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Got& g) {
  const char* kinds[] = {"line", "too_long", "end"};
  return out << kinds[static_cast<int>(g.kind)] << " \"" << g.line << "\"";
}

std::vector<Got> read_all(const std::string& input, std::size_t cap) {
  std::istringstream in(input);
  std::vector<Got> out;
  for (int i = 0; i < 100; ++i) {
    std::string line = "stale";
    LineRead kind = read_request_line(in, line, cap);
    out.push_back({kind, line});
    if (kind == LineRead::end) break;
  }
  return out;
}

TEST(RequestLines, ALineOverTheCapIsRefusedAndTheNextOneIsReadWhole) {
  const std::size_t cap = 16;
  const std::string under(cap - 1, 'u'), at(cap, 'a'), over(cap + 1, 'o'), far_over(100000, 'f');
  struct Case {
    const char* what;
    std::string input;
    std::vector<Got> expected;
  };
  const Case cases[] = {
      {"just under, at and over the cap, then a good line",
       under + "\n" + at + "\n" + over + "\n" + "{\"id\":1}\n",
       {{LineRead::line, under}, {LineRead::line, at}, {LineRead::too_long, ""}, {LineRead::line, "{\"id\":1}"},
        {LineRead::end, ""}}},
      {"far over the cap between two lines", "a\n" + far_over + "\nb\n",
       {{LineRead::line, "a"}, {LineRead::too_long, ""}, {LineRead::line, "b"}, {LineRead::end, ""}}},
      {"a last line without its line feed", "a\n" + at,
       {{LineRead::line, "a"}, {LineRead::line, at}, {LineRead::end, ""}}},
      {"a last line over the cap without its line feed", "a\n" + over,
       {{LineRead::line, "a"}, {LineRead::too_long, ""}, {LineRead::end, ""}}},
      {"empty lines and a carriage return kept for the request reader", "\n\r\n\n",
       {{LineRead::line, ""}, {LineRead::line, "\r"}, {LineRead::line, ""}, {LineRead::end, ""}}},
      {"nothing", "", {{LineRead::end, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.input, cap), c.expected);
  }
}

}  // namespace
