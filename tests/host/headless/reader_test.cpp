// The headless host's request lines, read from a pipe a block at a time: a
// line over the cap is refused without being held, reading goes on with the
// next line, and a reader told to stop takes the line it has begun and
// leaves every later byte in the pipe.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"
#include "host/headless/line_reader.hpp"

namespace {

using host::headless::LineRead;
using host::headless::LineReader;

struct Got {
  LineRead kind;
  std::string line;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Got& g) {
  const char* kinds[] = {"line", "too_long", "end"};
  return out << kinds[static_cast<int>(g.kind)] << " \"" << g.line << "\"";
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // What is left in the pipe once its writer has closed.
  std::string rest() {
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
  int fds[2] = {-1, -1};
};

std::vector<Got> read_all(const std::string& input, std::size_t cap, std::size_t block) {
  Pipe pipe;
  // More than a pipe holds: written beside the reader.
  std::thread writer([&] {
    EXPECT_EQ(base::write_all(pipe.fds[1], input), 0);
    pipe.close_writer();
  });
  LineReader reader(pipe.fds[0], cap, block);
  std::vector<Got> out;
  for (int i = 0; i < 100; ++i) {
    std::string line = "stale";
    LineRead kind = reader.next(line);
    out.push_back({kind, line});
    if (kind == LineRead::end) break;
  }
  writer.join();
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
  // Blocks smaller than a line, cutting lines and line feeds anywhere, and
  // the host's own block.
  for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{7}, host::headless::kReadBlock}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
      EXPECT_EQ(read_all(c.input, cap, block), c.expected);
    }
  }
}

// What a restart sees: the reader has read a block, the host takes the
// lines in it and then only ends the line begun. The bytes after that line
// must still be in the pipe, for the program that reads it next.
TEST(RequestLines, AStoppedReaderEndsTheLineBegunAndLeavesTheRestInThePipe) {
  const std::size_t cap = 16;
  const std::string over(cap + 5, 'o');
  struct Case {
    const char* what;
    std::string first;   // in the pipe when the reader reads its block
    std::string second;  // written after the stop
    std::vector<Got> expected;
    std::string rest;
  };
  const Case cases[] = {
      {"the block ends with a whole line", "one\n", "two\nthree\n", {{LineRead::line, "one"}}, "two\nthree\n"},
      {"the block ends inside a line", "one\ntw", "o\nthree\n", {{LineRead::line, "one"}, {LineRead::line, "two"}},
       "three\n"},
      {"the block ends inside a line's carriage return and line feed", "one\r", "\ntwo\n",
       {{LineRead::line, "one\r"}}, "two\n"},
      {"the block ends inside a line over the cap", "one\n" + over.substr(0, 10), over.substr(10) + "\ntwo\n",
       {{LineRead::line, "one"}, {LineRead::too_long, ""}}, "two\n"},
      {"the input ends inside the line", "one\ntw", "o",
       {{LineRead::line, "one"}, {LineRead::line, "two"}, {LineRead::end, ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    ASSERT_EQ(base::write_all(pipe.fds[1], c.first), 0);
    LineReader reader(pipe.fds[0], cap);
    ASSERT_TRUE(reader.fill());
    ASSERT_EQ(base::write_all(pipe.fds[1], c.second), 0);
    pipe.close_writer();
    std::vector<Got> got;
    for (;;) {
      std::string line;
      if (auto kind = reader.take(line)) {
        got.push_back({*kind, line});
        if (*kind == LineRead::end) break;
        continue;
      }
      if (!reader.inside_line()) break;
      reader.fill(true);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(pipe.rest(), c.rest);
  }
}

}  // namespace
