// The headless host's request lines, read from a pipe a block at a time: a
// line over the cap is refused without being held, reading goes on with the
// next line, and a reader told to stop takes the line it has begun, in
// blocks, and leaves every later byte in its input (a pipe, a stream socket
// or a file).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"
#include "host/headless/line_reader.hpp"
#include "support/env.hpp"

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

// An input the way a client hands it over: a pipe, a stream socket (what
// Node's child processes get) or a file; bytes written at its one end are
// read at the other.
enum class Kind { pipe, socket, file };

struct Input {
  explicit Input(Kind kind) {
    if (kind == Kind::pipe) {
      EXPECT_EQ(::pipe(fds), 0);
    } else if (kind == Kind::socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      const auto file = kelvaro_test::fresh_dir("input") / "requests";
      fds[1] = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      fds[0] = ::open(file.c_str(), O_RDONLY);
      EXPECT_GE(fds[0], 0);
      EXPECT_GE(fds[1], 0);
    }
  }
  ~Input() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void write(const std::string& bytes) { ASSERT_EQ(base::write_all(fds[1], bytes), 0); }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // What is left in the input once its writer has closed.
  std::string rest() {
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }
  int fds[2] = {-1, -1};
};

const char* kind_name(Kind kind) { return kind == Kind::pipe ? "a pipe" : kind == Kind::socket ? "a socket" : "a file"; }

std::vector<Got> read_all(const std::string& input, std::size_t cap, std::size_t block) {
  Input pipe(Kind::pipe);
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

// Hands over what the reader gives until the line begun is taken (or the
// input ends), reading only up to line ends, as the host does once a
// restart is decided; counts the reads.
std::vector<Got> finish_line(LineReader& reader, int& reads) {
  std::vector<Got> got;
  for (;;) {
    std::string line;
    if (auto kind = reader.take(line)) {
      got.push_back({*kind, line});
      if (*kind == LineRead::end) break;
      continue;
    }
    if (!reader.inside_line()) break;
    ++reads;
    reader.fill(true);
  }
  return got;
}

// What a restart sees: the reader has read a block, the host takes the
// lines in it and then only ends the line begun. The bytes after that line
// must still be in the input, for the program that reads it next.
TEST(RequestLines, AStoppedReaderEndsTheLineBegunAndLeavesTheRestInItsInput) {
  const std::size_t cap = 16;
  const std::string over(cap + 5, 'o');
  struct Case {
    const char* what;
    std::string first;   // in the input when the reader reads its block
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
      {"the line's end is followed by an empty line", "one\ntw", "o\n\nthree\n",
       {{LineRead::line, "one"}, {LineRead::line, "two"}}, "\nthree\n"},
      {"the input ends inside the line", "one\ntw", "o",
       {{LineRead::line, "one"}, {LineRead::line, "two"}, {LineRead::end, ""}}, ""},
  };
  for (Kind kind : {Kind::pipe, Kind::socket, Kind::file}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", from " + kind_name(kind));
      Input input(kind);
      input.write(c.first);
      LineReader reader(input.fds[0], cap);
      ASSERT_TRUE(reader.fill());
      input.write(c.second);
      input.close_writer();
      int reads = 0;
      EXPECT_EQ(finish_line(reader, reads), c.expected);
      EXPECT_EQ(input.rest(), c.rest);
    }
  }
}

// The rest of a long line begun before the stop comes in blocks, not a byte
// a read: kept or refused over the cap, it is taken in about as many reads
// as it has blocks, and the next request stays in the input.
TEST(RequestLines, AStoppedReaderTakesTheRestOfALongLineInBlocks) {
  const std::size_t block = 1024;
  const std::size_t rest_of_line = 48 * block;  // held by a pipe, a socket and a file at once
  for (Kind kind : {Kind::pipe, Kind::socket, Kind::file}) {
    for (std::size_t cap : {std::size_t{1} << 20, std::size_t{1000}}) {
      SCOPED_TRACE(std::string("from ") + kind_name(kind) + (cap > rest_of_line ? ", kept" : ", over the cap"));
      Input input(kind);
      input.write("{\"id\":1,\"pad\":\"");
      LineReader reader(input.fds[0], cap, block);
      ASSERT_TRUE(reader.fill());
      input.write(std::string(rest_of_line, 'x') + "\"}\n{\"id\":2}\n");
      int reads = 0;
      auto got = finish_line(reader, reads);
      ASSERT_EQ(got.size(), 1u);
      if (cap > rest_of_line) {
        EXPECT_EQ(got[0], (Got{LineRead::line, "{\"id\":1,\"pad\":\"" + std::string(rest_of_line, 'x') + "\"}"}));
      } else {
        EXPECT_EQ(got[0], (Got{LineRead::too_long, ""}));
      }
      // A read takes a block unless the input holds less at that moment;
      // here all of it is there before the first.
      EXPECT_LE(reads, static_cast<int>(rest_of_line / block) + 2);
      input.close_writer();
      EXPECT_EQ(input.rest(), "{\"id\":2}\n");
    }
  }
}

}  // namespace
